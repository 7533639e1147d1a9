"""Start times: SigMF datetime text read and written, exact to the digit
where a conversion needs it, and the ranges of years read and written."""

from __future__ import annotations

import calendar
import datetime
import math
import re
import time
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, TypeGuard

from .errors import FormatError, short_repr

_DATETIME = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]00:?00)?$"
)


@dataclass(frozen=True)
class Years:
    """The start times from January 1st of ``first`` to the end of ``last``."""

    first: int
    last: int

    @property
    def start(self) -> int:
        return calendar.timegm((self.first, 1, 1, 0, 0, 0))

    @property
    def end(self) -> int:
        return calendar.timegm((self.last, 12, 31, 23, 59, 59)) + 1

    def __contains__(self, t0: float) -> bool:
        return self.start <= t0 < self.end

    def __str__(self) -> str:
        return f"the years {self.first} to {self.last}"


# What is read: any year four digits of date text can state. What is
# written: four-digit years, so every container and every peer's date
# parser holds the start time as it is.
READ_YEARS = Years(1, 9999)
WRITE_YEARS = Years(1000, 9999)


def parse_datetime(path: str, text: Any) -> float:
    """ISO-8601 UTC text -> UNIX seconds, the fraction kept to the digit."""
    m = _DATETIME.match(text) if isinstance(text, str) else None
    if not m:
        raise FormatError(path, f"core:datetime {short_repr(text)} is not an ISO-8601 UTC time")
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    try:
        datetime.datetime(y, mo, d, h, mi, s)
        whole = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    except (ValueError, OverflowError) as e:
        raise FormatError(path, f"core:datetime {short_repr(text)} is out of range") from e
    frac = (m.group(7) or "")[:18]  # further digits cannot change the double
    return whole + (int(frac) / 10 ** len(frac) if frac else 0.0)


def is_datetime(v: Any) -> TypeGuard[str]:
    """Whether v is datetime text the reader takes as it stands."""
    try:
        return isinstance(v, str) and math.isfinite(parse_datetime("core:datetime", v))
    except ValueError:
        return False


# a year of any width, as strftime's %Y writes years outside 1000..9999
_WIDE_YEAR = re.compile(r"^(-?\d{1,11})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?Z$")


def parse_start_time(path: str, text: Any, notes: list[str]) -> float:
    """A stated core:datetime; a year outside 1000..9999 in the form the
    writer's C library gives it ("702-06-15T...", "10000-01-01T...") reads
    as stated, with a note."""
    m = _WIDE_YEAR.match(text) if isinstance(text, str) else None
    if m is None or (len(m[1]) == 4 and m[1][0] != "-"):
        return parse_datetime(path, text)
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    try:  # the date checked in a year with the same February
        datetime.datetime(2000 if calendar.isleap(y) else 2001, mo, d, h, mi, s)
    except ValueError as e:
        raise FormatError(path, f"core:datetime {short_repr(text)} is out of range") from e
    frac = (m[7] or "")[:18]
    notes.append(f"core:datetime {short_repr(text)} has a year outside 1000 to 9999; read as stated")
    whole = _days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s
    return whole + (int(frac) / 10 ** len(frac) if frac else 0.0)


def _days_from_civil(y: int, m: int, d: int) -> int:
    """Days from 1970-01-01 to a proleptic Gregorian date, any year."""
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def format_datetime(t0: float) -> str:
    """UNIX seconds -> the writer's "YYYY-MM-DDTHH:MM:SS.ffffffZ" (truncated)."""
    s = math.floor(t0)
    us = int((t0 - s) * 1e6)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{us:06d}Z"


def exact_time(text: str) -> Fraction:
    """A SigMF datetime as exact UNIX seconds."""
    whole = int(parse_datetime("core:datetime", re.sub(r"\.\d+", "", text, count=1)))
    m = re.search(r"\.(\d+)", text)
    frac = Fraction(int(m.group(1)), 10 ** len(m.group(1))) if m else Fraction(0)
    return Fraction(whole) + frac


def time_text(t: Fraction) -> str:
    """Exact UNIX seconds as SigMF datetime text, truncated to nanoseconds
    (six digits when they are enough, as the writer writes)."""
    whole = math.floor(t)
    ns = math.floor((t - whole) * 10**9)
    y, mo, d, h, mi, s = time.gmtime(whole)[:6]
    frac = f"{ns // 1000:06d}" if ns % 1000 == 0 else f"{ns:09d}"
    return f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.{frac}Z"
