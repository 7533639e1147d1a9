"""SigMF metadata: datatype strings and the metadata document."""

from __future__ import annotations

import json
import math
from typing import Any, NamedTuple

from ..base.errors import FormatError, short_repr
from ..base.jsontext import is_finite_number
from ..base.times import parse_start_time
from .files import read_limited
from .formats import DATATYPE_RULE, lookup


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
        raise FormatError(path, f"unsupported datatype {short_repr(datatype)} (supported: {DATATYPE_RULE})")
    if wire.component_bytes == 1:
        if order not in ("", "le", "be"):
            raise FormatError(path, f"unsupported datatype {short_repr(datatype)}")
        return name, None
    if order not in ("le", "be"):
        raise FormatError(path, f"datatype {short_repr(datatype)} does not state its byte order")
    return name, order


class Segment(NamedTuple):
    """One capture segment: where it starts in the file and in the sample
    stream (the difference counts the samples lost before it), its centre
    frequency, its start time and that time's text as stored; None where
    not stated."""

    start: int
    global_index: int
    fc: float | None
    t0: float | None
    datetime: str | None = None


def _index(v: Any) -> int | None:
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else None


def capture_segments(captures: list[dict[str, Any]]) -> list[Segment]:
    """The capture segments of a metadata document; a segment without a
    usable ``core:global_index`` keeps the loss counted before it."""
    out: list[Segment] = []
    for c in captures:
        start = _index(c.get("core:sample_start")) or 0
        lost = out[-1].global_index - out[-1].start if out else 0
        given = _index(c.get("core:global_index"))
        fc = c.get("core:frequency")
        fc = float(fc) if is_finite_number(fc) else None
        text = c.get("core:datetime")
        try:
            t0 = parse_start_time("", text, []) if text is not None else None  # the first one's note is given
        except FormatError:
            t0 = None
        stored = text if t0 is not None else None
        out.append(Segment(start, given if given is not None else start + lost, fc, t0, stored))
    return out


def format_datatype(name: str, endian: str | None) -> str:
    """The core:datatype of a sample type: ``cu8``, ``ri16_le``, ...; the
    reverse of parse_datatype."""
    fmt = lookup(name)
    if fmt is None:
        raise ValueError(f"no SigMF datatype {name!r}")
    return name if fmt.component_bytes == 1 else f"{name}_{endian or 'le'}"


def _number(path: str, obj: dict[str, Any], key: str, notes: list[str]) -> float | None:
    if key not in obj:
        return None
    v = obj[key]
    if v is None:  # the writer prints a NaN or infinite value as null
        notes.append(f"{key} is null; read as not stated")
        return None
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise FormatError(path, f"{key} is not a number ({short_repr(v)})")
    try:
        f = float(v)
    except OverflowError:
        f = math.inf
    if not math.isfinite(f):
        raise FormatError(path, f"{key} is not a finite number ({short_repr(v)})")
    return f if f != 0 else None


def _dataset(path: str, value: Any) -> str | None:
    """core:dataset may only name a file beside the metadata file."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise FormatError(path, f"core:dataset is not a file name ({short_repr(value)})")
    if value in ("", ".", "..") or any(c in value for c in "/\\\0"):
        raise FormatError(path, f"core:dataset {short_repr(value)} must name a file in the metadata file's own folder")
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
        raise FormatError(path, f"core:num_channels: {short_repr(channels)} interleaved channels are not supported")
    if any(c.get("core:header_bytes") for c in captures):
        raise FormatError(path, "captures with core:header_bytes are not supported")
    first = captures[0] if captures else {}
    dt = first.get("core:datetime")
    sha = glob.get("core:sha512")
    if sha is not None and not isinstance(sha, str):
        raise FormatError(path, f"core:sha512 {short_repr(sha)} is not a string of hex digits")
    return SigmfMeta(
        sample_type=sample_type,
        endian=endian,
        fs=_number(path, glob, "core:sample_rate", notes),
        fc=_number(path, first, "core:frequency", notes),
        t0=parse_start_time(path, dt, notes) if dt is not None else None,
        annotations=annotations,
        captures=captures,
        global_=glob,
        dataset=_dataset(path, glob.get("core:dataset")),
        notes=tuple(notes),
    )
