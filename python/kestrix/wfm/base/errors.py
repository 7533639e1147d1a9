"""The package's exception and warning families, and the error a missing
extra raises."""

from __future__ import annotations

import os
import sys
import warnings
from typing import Any


def short_repr(v: Any) -> str:
    """A value for a message: its repr, shortened when long."""
    text = repr(v) if not isinstance(v, int) or v.bit_length() < 64 else f"an integer of {len(str(v))} digits"
    return text if len(text) <= 80 else text[:60] + f"... ({len(text)} characters)"


class WfmError(Exception):
    """Base of this package's errors: what it cannot do with the input given."""


class WfmWarning(UserWarning):
    """Base of this package's warnings: what it did other than as asked."""


class MissingExtra(ImportError, RuntimeError):
    """An optional dependency that is not installed; the message names the
    extra that brings it."""

    def __init__(self, what: str, extra: str):
        super().__init__(f"{what} needs the {extra} extra: pip install 'kestrix-wfm[{extra}]'", name=extra)


class FormatError(WfmError, ValueError):
    """A file that is not a capture this package can read, or a damaged one."""

    def __init__(self, path: str, what: str):
        super().__init__(f"{path}: {what}")
        self.path = path
        self.what = what


class CaptureWarning(WfmWarning):
    """A capture that is readable but not as its header declares (unfinished)."""


class PlanError(WfmError, ValueError):
    """A plan that cannot be rendered; the message names the file and the key."""

    def __init__(self, source: str, key: str, message: str):
        self.source = source
        self.key = key
        super().__init__(f"{source}: {key}: {message}" if key else f"{source}: {message}")


class SynthWarning(WfmWarning):
    """Something the container cannot hold (annotations in a BLUE file)."""


class ConvertError(WfmError, ValueError):
    """A conversion that cannot be done as asked; nothing was written."""


class ConversionWarning(WfmWarning):
    """Something a conversion could not carry, or precision it lost."""


_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def warn(msg: str) -> None:
    """Warns CaptureWarning at the caller of read(), outside this package."""
    level, frame = 2, sys._getframe(1)  # stacklevel 2 is the frame above this one
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(msg, CaptureWarning, stacklevel=level)
