"""What the caller asks of a conversion, and the checks on single options."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from ..base.facts import ARCHIVE_SUFFIX, DATA_SUFFIX, META_SUFFIX
from ..base.times import WRITE_YEARS
from ..io.reader import DEFAULT_BLOCK
from .result import ConvertError, Progress

@dataclass(frozen=True)
class Options:
    """convert()'s keyword arguments, as given (see convert())."""

    file_type: str | None = None
    sample_type: str | None = None
    endian: str | None = None
    fs: float | None = None
    fc: float | None = None
    t0: float | None = None
    headroom: float | str = 0.0
    start: int | str = 0
    count: int | str | None = None
    sidecar: bool = True
    force: bool = False
    block: int = DEFAULT_BLOCK
    progress: Progress | None = None
    sha512: bool = False
    strict: bool = False


def container_for(path: str) -> str | None:
    """The container an output name implies.

    Parameters
    ----------
    path : str
        The output's name.

    Returns
    -------
    str or None
        "sigmf", "csv", "blue" or "raw"; None when the name does not say.
    """
    low = path.lower()
    if low.endswith((DATA_SUFFIX, META_SUFFIX, ARCHIVE_SUFFIX)):
        return "sigmf"
    if low.endswith(".csv"):
        return "csv"
    if low.endswith((".blue", ".tmp", ".prm", ".cdif")):
        return "blue"
    if low.endswith((".raw", ".iq", ".bin", ".dat", ".cf32", ".cfile", ".cs16", ".cs8", ".sc16", ".sc8", ".det")):
        return "raw"
    return None


_POSITION = re.compile(r"\s*(\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)\s*(s|ms|us|ns)?\s*")
_UNITS = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
MAX_POSITION_TEXT = 64  # characters of a --start/--count value
MAX_EXPONENT = 30  # |e| of a time's decimal exponent: 1e30 s is past any capture


def parse_position(value: int | str, fs: float | None, what: str) -> int:
    """A sample count or index from what a user gives.

    Parameters
    ----------
    value : int or str
        An int, a digit string, or a time with a unit (s, ms, us, ns).
    fs : float, optional
        The sample rate, which a time needs.
    what : str
        The option's name in messages.

    Returns
    -------
    int
        The samples; a time is rounded to the nearest sample.

    Raises
    ------
    ConvertError
        A negative or malformed value, or a time without a rate.
    """
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        if value < 0:
            raise ConvertError(f"{what}={value} is negative")
        return int(value)
    text = str(value)
    m = _POSITION.fullmatch(text) if len(text) <= MAX_POSITION_TEXT else None
    if not m:
        raise ConvertError(f"{what}={value!r} is not a sample count or a time such as 1.5s, 20ms, 100us")
    number, unit = m.groups()
    exponent = number.lower().partition("e")[2]
    if exponent and abs(int(exponent)) > MAX_EXPONENT:
        raise ConvertError(f"{what} {value!r}: an exponent beyond ±{MAX_EXPONENT} is out of range")
    if unit is None:
        if not number.isdigit():
            raise ConvertError(f"{what}={value!r}: a sample count is a whole number (or give a unit: s, ms, us, ns)")
        return int(number)
    if not fs:
        raise ConvertError(f"{what}={value!r} is a time, but the sample rate is not known")
    samples = Fraction(number) * Fraction(fs) / _UNITS[unit]
    return int(math.floor(samples + Fraction(1, 2)))


def guard_number(name: str, value: float, origin: str, *, positive: bool = False) -> None:
    if not math.isfinite(value):
        raise ConvertError(f"{name} {value} ({origin}) is not a finite number")
    if positive and value < 0:
        raise ConvertError(f"{name} {value:g} Hz ({origin}) is negative")


def guard_t0(t0: float, origin: str) -> None:
    if not math.isfinite(t0):
        raise ConvertError(f"start time {t0} ({origin}) is not a finite number")
    if t0 not in WRITE_YEARS:
        hint = " (milliseconds given as seconds?)" if abs(t0) >= WRITE_YEARS.end else ""
        raise ConvertError(f"start time {t0:.17g} ({origin}) is outside {WRITE_YEARS}{hint}")
