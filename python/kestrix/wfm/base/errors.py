"""The reader's exception and warning, importable by every reader module."""

from __future__ import annotations

import os
import sys
import warnings


class FormatError(ValueError):
    """A file that is not a capture this package can read, or a damaged one."""

    def __init__(self, path: str, what: str):
        super().__init__(f"{path}: {what}")
        self.path = path
        self.what = what


class CaptureWarning(UserWarning):
    """A capture that is readable but not as its header declares (unfinished)."""


def warn(msg: str) -> None:
    """Warns CaptureWarning at the caller of read(), outside this package."""
    level, frame = 1, sys._getframe(1)
    here = os.path.dirname(__file__)
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == here:
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(msg, CaptureWarning, stacklevel=level)
