"""The reader's exception and warning, importable by every reader module."""

from __future__ import annotations

import os
import sys
import warnings
from typing import Any


def short_repr(v: Any) -> str:
    """A value for a message: its repr, shortened when long."""
    text = repr(v) if not isinstance(v, int) or v.bit_length() < 64 else f"an integer of {len(str(v))} digits"
    return text if len(text) <= 80 else text[:60] + f"... ({len(text)} characters)"


class FormatError(ValueError):
    """A file that is not a capture this package can read, or a damaged one."""

    def __init__(self, path: str, what: str):
        super().__init__(f"{path}: {what}")
        self.path = path
        self.what = what


class CaptureWarning(UserWarning):
    """A capture that is readable but not as its header declares (unfinished)."""


_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def warn(msg: str) -> None:
    """Warns CaptureWarning at the caller of read(), outside this package."""
    level, frame = 2, sys._getframe(1)  # stacklevel 2 is the frame above this one
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(msg, CaptureWarning, stacklevel=level)
