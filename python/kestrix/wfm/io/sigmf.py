"""SigMF metadata: datatype strings, start times and the metadata document."""

from __future__ import annotations

import calendar
import datetime
import json
import math
import re
import time
from typing import Any, NamedTuple

from ..base.errors import FormatError
from .files import read_limited
from .formats import DATATYPE_RULE, lookup

# Start times the reader accepts: the years 1 to 9999 (UNIX seconds).
T0_RANGE = (-62135596800.0, 253402300800.0)

_DATETIME = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]00:?00)?$"
)

# a year of any width, as strftime's %Y writes years outside 1000..9999
_WIDE_YEAR = re.compile(r"^(-?\d{1,11})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?Z$")


class SigmfMeta(NamedTuple):
    sample_type: str
    endian: str | None
    fs: float | None
    fc: float | None
    t0: float | None
    annotations: list[dict[str, Any]]
    captures: list[dict[str, Any]]
    global_: dict[str, Any]
    dataset: str | None  # core:dataset, a data file named by the metadata
    notes: tuple[str, ...] = ()  # what was read other than as stated


def parse_datatype(path: str, datatype: Any) -> tuple[str, str | None]:
    if not isinstance(datatype, str):
        raise FormatError(path, "metadata has no core:datatype string")
    name, _, order = datatype.partition("_")
    wire = lookup(name)
    if wire is None:
        raise FormatError(path, f"unsupported datatype {_short(datatype)} (supported: {DATATYPE_RULE})")
    if wire.component_bytes == 1:
        if order not in ("", "le", "be"):
            raise FormatError(path, f"unsupported datatype {_short(datatype)}")
        return name, None
    if order not in ("le", "be"):
        raise FormatError(path, f"datatype {_short(datatype)} does not state its byte order")
    return name, order


def parse_datetime(path: str, text: Any) -> float:
    """ISO-8601 UTC text -> UNIX seconds, the fraction kept to the digit."""
    m = _DATETIME.match(text) if isinstance(text, str) else None
    if not m:
        raise FormatError(path, f"core:datetime {_short(text)} is not an ISO-8601 UTC time")
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    try:
        datetime.datetime(y, mo, d, h, mi, s)
        whole = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    except (ValueError, OverflowError) as e:
        raise FormatError(path, f"core:datetime {_short(text)} is out of range") from e
    frac = (m.group(7) or "")[:18]  # further digits cannot change the double
    return whole + (int(frac) / 10 ** len(frac) if frac else 0.0)


def format_datetime(t0: float) -> str:
    """UNIX seconds -> the writer's "YYYY-MM-DDTHH:MM:SS.ffffffZ" (truncated)."""
    s = math.floor(t0)
    us = int((t0 - s) * 1e6)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{us:06d}Z"


def _start_time(path: str, text: Any, notes: list[str]) -> float:
    """core:datetime; a year outside 1000..9999 in the form the writer's C
    library gives it ("702-06-15T...", "10000-01-01T...") reads as stated,
    with a note."""
    m = _WIDE_YEAR.match(text) if isinstance(text, str) else None
    if m is None or (len(m[1]) == 4 and m[1][0] != "-"):
        return parse_datetime(path, text)
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    try:
        datetime.datetime(2000, mo, d if (mo, d) != (2, 29) or _leap(y) else 0, h, mi, s)
    except ValueError as e:
        raise FormatError(path, f"core:datetime {_short(text)} is out of range") from e
    frac = (m[7] or "")[:18]
    notes.append(f"core:datetime {_short(text)} has a year outside 1000 to 9999; read as stated")
    whole = (_days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s)
    return whole + (int(frac) / 10 ** len(frac) if frac else 0.0)


def _leap(y: int) -> bool:
    return y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)


def _days_from_civil(y: int, m: int, d: int) -> int:
    """Days from 1970-01-01 to a proleptic Gregorian date, any year."""
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _number(path: str, obj: dict[str, Any], key: str, notes: list[str]) -> float | None:
    if key not in obj:
        return None
    v = obj[key]
    if v is None:  # the writer prints a NaN or infinite value as null
        notes.append(f"{key} is null; read as not stated")
        return None
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise FormatError(path, f"{key} is not a number ({_short(v)})")
    try:
        f = float(v)
    except OverflowError:
        f = math.inf
    if not math.isfinite(f):
        raise FormatError(path, f"{key} is not a finite number ({_short(v)})")
    return f if f != 0 else None


def _short(v: Any) -> str:
    text = repr(v) if not isinstance(v, int) or v.bit_length() < 64 else f"an integer of {len(str(v))} digits"
    return text if len(text) <= 80 else text[:60] + f"... ({len(text)} characters)"


def _dataset(path: str, value: Any) -> str | None:
    """core:dataset may only name a file beside the metadata file."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise FormatError(path, f"core:dataset is not a file name ({_short(value)})")
    if value in ("", ".", "..") or any(c in value for c in "/\\\0"):
        raise FormatError(path, f"core:dataset {_short(value)} must name a file in the metadata file's own folder")
    return value


def load_meta(path: str) -> SigmfMeta:
    try:
        text = read_limited(path, "metadata file")
    except FormatError:
        raise
    except OSError as e:
        raise FormatError(path, f"cannot read the metadata file ({e.strerror or e})") from e
    return meta_from_text(path, text)


def meta_from_text(path: str, text: bytes) -> SigmfMeta:
    """The metadata document ``text``; ``path`` names it in errors."""
    try:
        doc = json.loads(text)
    except (ValueError, UnicodeDecodeError) as e:
        raise FormatError(path, f"metadata is not valid JSON ({e})") from e
    except RecursionError:
        raise FormatError(path, "metadata is nested too deeply to read") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("global"), dict):
        raise FormatError(path, 'metadata has no "global" object')
    glob = doc["global"]
    captures = doc.get("captures", [])
    annotations = doc.get("annotations", [])
    if not isinstance(captures, list) or not all(isinstance(c, dict) for c in captures):
        raise FormatError(path, '"captures" is not an array of objects')
    if not isinstance(annotations, list) or not all(isinstance(a, dict) for a in annotations):
        raise FormatError(path, '"annotations" is not an array of objects')
    notes: list[str] = []
    sample_type, endian = parse_datatype(path, glob.get("core:datatype"))
    channels = glob.get("core:num_channels", 1)
    if channels != 1:
        raise FormatError(path, f"core:num_channels: {_short(channels)} interleaved channels are not supported")
    if any(c.get("core:header_bytes") for c in captures):
        raise FormatError(path, "captures with core:header_bytes are not supported")
    first = captures[0] if captures else {}
    dt = first.get("core:datetime")
    sha = glob.get("core:sha512")
    if sha is not None and not isinstance(sha, str):
        raise FormatError(path, f"core:sha512 {_short(sha)} is not a string of hex digits")
    return SigmfMeta(
        sample_type=sample_type,
        endian=endian,
        fs=_number(path, glob, "core:sample_rate", notes),
        fc=_number(path, first, "core:frequency", notes),
        t0=_start_time(path, dt, notes) if dt is not None else None,
        annotations=annotations,
        captures=captures,
        global_=glob,
        dataset=_dataset(path, glob.get("core:dataset")),
        notes=tuple(notes),
    )
