"""Converting a capture into another container, wire type or byte order.

``convert(src, dst, **options)`` is what ``wfm convert`` runs. Its promises:

* Same wire type in, same stored values out: when the output's wire type is
  the input's and no headroom is asked for, every stored value is copied bit
  for bit (integer codes, float NaN payloads, subnormals, -0.0), in any
  containers and either byte order; a CSV output of the same type prints
  the same text.
* Otherwise the samples are requantised by the writer's own rule from
  unit-scale complex64. Where that float path cannot hold the input (cf64,
  ci32) a ConversionWarning gives the count of changed components and the
  largest change.
* Metadata travels: every SigMF capture segment and annotation (cut and
  shifted to a selected range), the global keys the writer does not state
  itself, and BLUE keywords byte for byte into BLUE outputs or, for SigMF
  and sidecar outputs, under the declared extension namespace "blue".
  What a target cannot hold is named in a ConversionWarning.
* Nothing is written when the conversion cannot be done: a ConvertError
  (a ValueError) names the reason. The output is written under a hidden
  temporary name and renamed only when complete, so an interrupted
  conversion leaves the directory as it was.
* ``OUT.sigmf`` is a SigMF archive: the recording is written as above in a
  hidden folder beside it, then packed and renamed.
* The data file's SHA-512 is computed from what reaches the file while it
  is written, and stated as ``core:sha512`` when the source stated one or
  it is asked for.
"""

from __future__ import annotations

import calendar
import json
import math
import os
import re
import shutil
import tempfile
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

import numpy as np

from ..io import archive as _archive
from ..io import blue as _blue
from ..io import checksum as _checksum
from ..io import formats as _formats
from ..io.formats import decode
from ..io.sigmf import parse_datetime
from ..io.staging import Staging
from ..base.facts import (
    ARCHIVE_SUFFIX,
    CONTAINERS,
    DATA_SUFFIX,
    KEYWORD_TYPES,
    KEYWORDS_FIELD,
    META_SUFFIX,
    WIRE_TYPES,
    headroom_gain,
    is_container,
    is_endian,
    is_wire_type,
    sidecar_path,
)
from ..io.reader import DEFAULT_BLOCK, Capture, read

__all__ = ["convert", "ConversionResult", "ConversionWarning", "ConvertError", "container_for"]

# Keys of "global" that the writer states itself, and keys that describe the
# source's data file rather than the samples.
_WRITER_GLOBAL = ("core:datatype", "core:sample_rate", "core:version")
_WRITER_DEFAULTS = ("core:description", "core:author")
_WRITER_TEXT = "kestrix synvox"  # what the writer states for both
_NOT_CARRIED = {
    "core:dataset": "names the source's data file",
    "core:metadata_only": "the output holds data",
    "core:trailing_bytes": "the output has none",
}
# BLUE keywords in SigMF metadata: {"tag", "type", "source", "value"} objects.
BLUE_NAMESPACE = {"name": "blue", "version": "1.0.0", "optional": True}
BLUE_KEYWORDS_KEY = "blue:keywords"

# The first and the last start times a four-digit year can write.
_T0_MIN = calendar.timegm((1000, 1, 1, 0, 0, 0))
_T0_END = calendar.timegm((9999, 12, 31, 23, 59, 59)) + 1


class ConversionWarning(UserWarning):
    """Something a conversion could not carry, or precision it lost."""


class ConvertError(ValueError):
    """A conversion that cannot be done as asked; nothing was written."""


@dataclass
class ConversionResult:
    path: str  # the data file written
    meta_path: str | None  # its metadata file, if any
    container: str
    sample_type: str
    endian: str
    samples: int
    exact: bool  # stored values copied bit for bit
    headroom: float
    peak_dbfs: float
    clipped: bool
    clip_fraction: float
    changed: int = 0  # components the float path changed (cf64, ci32 inputs)
    largest_change: float = 0.0  # at unit scale for cf64, in LSB for ci32
    warnings: list[str] = field(default_factory=list)


def container_for(path: str) -> str | None:
    """The container an output name implies, or None."""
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


# -- options and guards ----------------------------------------------------------

_POSITION = re.compile(r"\s*(\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)\s*(s|ms|us|ns)?\s*")
_UNITS = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}


def parse_position(value: int | str, fs: float | None, what: str) -> int:
    """A sample count or index: an int, a digit string, or a time with a
    unit (s, ms, us, ns), which needs the rate and is rounded to the nearest
    sample."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        if value < 0:
            raise ConvertError(f"{what} {value} is negative")
        return int(value)
    m = _POSITION.fullmatch(str(value))
    if not m:
        raise ConvertError(f"{what} {value!r} is not a sample count or a time such as 1.5s, 20ms, 100us")
    number, unit = m.groups()
    if unit is None:
        if not number.isdigit():
            raise ConvertError(f"{what} {value!r}: a sample count is a whole number (or give a unit: s, ms, us, ns)")
        return int(number)
    if not fs:
        raise ConvertError(f"{what} {value!r} is a time, but the sample rate is not known")
    samples = Fraction(number) * Fraction(fs) / _UNITS[unit]
    return int(math.floor(samples + Fraction(1, 2)))


def _guard_number(name: str, value: float, origin: str, *, positive: bool = False) -> None:
    if not math.isfinite(value):
        raise ConvertError(f"{name} {value} ({origin}) is not a finite number")
    if positive and value < 0:
        raise ConvertError(f"{name} {value:g} Hz ({origin}) is negative")


def _guard_t0(t0: float, origin: str) -> None:
    if not math.isfinite(t0):
        raise ConvertError(f"start time {t0} ({origin}) is not a finite number")
    if not _T0_MIN <= t0 < _T0_END:
        hint = " (milliseconds given as seconds?)" if abs(t0) >= _T0_END else ""
        raise ConvertError(f"start time {t0:.17g} ({origin}) is outside the years 1000 to 9999{hint}")


def _output_name(out: str, container: str) -> str:
    if container != "sigmf":
        return out
    if out.endswith(META_SUFFIX):
        return out[: -len(META_SUFFIX)] + DATA_SUFFIX
    return out if out.endswith(DATA_SUFFIX) else out + DATA_SUFFIX


# -- time text ----------------------------------------------------------------------


def _exact_time(text: str) -> Fraction:
    """A SigMF datetime as exact UNIX seconds."""
    whole = int(parse_datetime("core:datetime", re.sub(r"\.\d+", "", text, count=1)))
    m = re.search(r"\.(\d+)", text)
    frac = Fraction(int(m.group(1)), 10 ** len(m.group(1))) if m else Fraction(0)
    return Fraction(whole) + frac


def _time_text(t: Fraction) -> str:
    """Exact UNIX seconds as SigMF datetime text, truncated to nanoseconds
    (six digits when they are enough, as the writer writes)."""
    whole = math.floor(t)
    ns = math.floor((t - whole) * 10**9)
    y, mo, d, h, mi, s = time.gmtime(whole)[:6]
    frac = f"{ns // 1000:06d}" if ns % 1000 == 0 else f"{ns:09d}"
    return f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.{frac}Z"


# -- metadata ----------------------------------------------------------------------------


def _is_index(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def cut_captures(captures: list[dict[str, Any]], first: int, end: int, fs: float) -> list[dict[str, Any]]:
    """Capture segments of the samples [first, end), renumbered from 0; the
    segment the range starts in has its datetime and global index moved to
    the first sample."""
    starts = [c.get("core:sample_start", 0) for c in captures]
    valid = [i for i, s0 in enumerate(starts) if _is_index(s0)]
    out: list[dict[str, Any]] = []
    for j, i in enumerate(valid):
        c, s0 = captures[i], starts[i]
        s1 = starts[valid[j + 1]] if j + 1 < len(valid) else math.inf
        if s0 >= end and not (s0 == first == end) or s1 <= first:
            continue
        new = dict(c)
        skip = max(0, first - s0)
        new["core:sample_start"] = max(0, s0 - first)
        if skip:
            if isinstance(c.get("core:datetime"), str):
                new["core:datetime"] = _time_text(_exact_time(c["core:datetime"]) + Fraction(skip) / Fraction(fs))
            if _is_index(c.get("core:global_index")):
                new["core:global_index"] = c["core:global_index"] + skip
        out.append(new)
    return out


def cut_annotations(annotations: list[dict[str, Any]], first: int, end: int, whole: bool) -> tuple[list[dict[str, Any]], int]:
    """Annotations of the samples [first, end), renumbered and clipped to
    the range; also the count of those without a usable sample_start that a
    cut had to leave out."""
    if whole:
        return [dict(a) for a in annotations], 0
    out, unusable = [], 0
    for a in annotations:
        s, c = a.get("core:sample_start"), a.get("core:sample_count")
        if not _is_index(s) or (c is not None and not _is_index(c)):
            unusable += 1
            continue
        assert isinstance(s, int)
        a_end = s + int(c) if c is not None else None
        inside = first <= s < end or (s < first and (a_end is None or a_end > first))
        if not inside:
            continue
        new = dict(a)
        lo = max(s, first)
        new["core:sample_start"] = lo - first
        if a_end is not None:
            new["core:sample_count"] = min(a_end, end) - lo
        out.append(new)
    return out, unusable


def _bytes_field(d: dict[str, Any], name: str, b: bytes) -> None:
    try:
        d[name] = b.decode("utf-8")
    except UnicodeDecodeError:
        d[name + "_hex"] = b.hex()


def _field_bytes(d: dict[str, Any], name: str) -> bytes:
    if isinstance(d.get(name + "_hex"), str):
        return bytes.fromhex(d[name + "_hex"])
    v = d.get(name)
    if not isinstance(v, str):
        raise ValueError(f"no {name}")
    return v.encode("utf-8")


@dataclass
class _Keywords:
    """BLUE keywords as stored: the main-header text and the extended-header
    records with values in byte order ``order`` ("<" or ">")."""

    main: bytes = b""
    records: list[_blue.RawRecord] = field(default_factory=list)
    order: Any = "<"  # "<" or ">"

    def __bool__(self) -> bool:
        return bool(self.main or self.records)


def _main_entries(text: bytes) -> list[bytes]:
    return [e for e in text.split(b"\0") if e]


def _keywords_of(cap: Capture) -> tuple[_Keywords, list[str]]:
    """The source's keywords: a BLUE file's stores, or those a previous
    conversion carried into SigMF metadata; and what could not be read."""
    if cap.container == "blue":
        return _Keywords(cap.main_keyword_text, list(cap.ext_records), "<" if cap.endian == "le" else ">"), []
    carried = cap.global_meta.get(BLUE_KEYWORDS_KEY)
    kw = _Keywords()
    bad: list[str] = []
    if not isinstance(carried, list):
        return kw, bad
    for k in carried:
        try:
            tag = _field_bytes(k, "tag")
            code = str(k["type"])
            if k.get("source") == "main":
                kw.main += tag + b"=" + _field_bytes(k, "value") + b"\0"
                continue
            if code == "A" or "value_hex" in k:
                value = _field_bytes(k, "value")
            else:
                items = k["value"] if isinstance(k["value"], list) else [k["value"]]
                value = np.asarray(items, dtype=np.dtype("<" + KEYWORD_TYPES[code])).tobytes()
            kw.records.append(_blue.RawRecord(tag, code, value))
        except (KeyError, TypeError, ValueError, OverflowError):
            bad.append(f"a malformed {BLUE_KEYWORDS_KEY} entry is not carried: {k!r}")
    return kw, bad


def _reorder(rec: _blue.RawRecord, src: Any, dst: Any) -> _blue.RawRecord | None:
    """A record with its elements in byte order dst; None for a record whose
    element size is unknown when the orders differ."""
    if src == dst:
        return rec
    kind = KEYWORD_TYPES.get(rec.type)
    if kind is None:
        return None
    dt = np.dtype(kind)
    if dt.itemsize == 1 or len(rec.value) % dt.itemsize:
        return rec if dt.itemsize == 1 else None
    return rec._replace(value=np.frombuffer(rec.value, dt.newbyteorder(src)).astype(dt.newbyteorder(dst)).tobytes())


def _keywords_json(kw: _Keywords) -> tuple[list[dict[str, Any]], list[str]]:
    """Keywords as the objects of "blue:keywords"; also the tags that JSON
    cannot carry (records of unknown type)."""
    out: list[dict[str, Any]] = []
    lost: list[str] = []
    for entry in _main_entries(kw.main):
        tag, _, value = entry.partition(b"=")
        d: dict[str, Any] = {"type": "A", "source": "main"}
        _bytes_field(d, "tag", tag)
        _bytes_field(d, "value", value)
        out.append(d)
    for rec in kw.records:
        d = {"type": rec.type, "source": "ext"}
        _bytes_field(d, "tag", rec.tag)
        kind = KEYWORD_TYPES.get(rec.type)
        if kind is None or (kind != "S1" and len(rec.value) % np.dtype(kind).itemsize):
            lost.append(rec.tag.decode("utf-8", "replace"))
            continue
        if rec.type == "A":
            _bytes_field(d, "value", rec.value)
        else:
            arr = np.frombuffer(rec.value, np.dtype(kind).newbyteorder(kw.order))
            if arr.dtype.kind == "f" and not np.all(np.isfinite(arr)):
                d["value_hex"] = arr.astype(arr.dtype.newbyteorder("<")).tobytes().hex()
            else:
                items = arr.tolist()
                d["value"] = items[0] if len(items) == 1 else items
        out.append(d)
    return out, lost


def _merge_global(writer: dict[str, Any], source: dict[str, Any], first: int) -> tuple[dict[str, Any], list[str]]:
    """The writer's own keys, then every source key it does not state; the
    source's author and description replace the writer's. Returns the
    object and the keys left out, with why."""
    out = {k: writer[k] for k in _WRITER_GLOBAL if k in writer}
    dropped = []
    for k, v in source.items():
        if k in _WRITER_GLOBAL:
            continue
        if k in _NOT_CARRIED:
            dropped.append(f"{k} ({_NOT_CARRIED[k]})")
            continue
        if k == "core:offset" and _is_index(v):
            v = v + first
        if k == "core:sha512":
            v = None  # filled in with the hash of the new data file
        out[k] = v
    for k in _WRITER_DEFAULTS:
        if k not in out and k in writer:
            out[k] = writer[k]
    return out, dropped


def _declare(glob: dict[str, Any], extension: dict[str, Any]) -> None:
    exts = glob.get("core:extensions")
    if not isinstance(exts, list):
        exts = []
    if not any(isinstance(e, dict) and e.get("name") == extension["name"] for e in exts):
        exts = [*exts, dict(extension)]
    glob["core:extensions"] = exts


# -- the conversion -----------------------------------------------------------------------

Progress = Callable[[str, int, int], None]


def _warn(result: ConversionResult, msg: str) -> None:
    result.warnings.append(msg)  # convert() names them at its caller


def headroom_auto(cap: Capture, block: int = DEFAULT_BLOCK, start: int = 0, count: int | None = None,
                  progress: Progress | None = None) -> float:
    """Smallest backoff (dB, >= 0) that brings the finite peak to full scale."""
    peak = np.float32(0)
    done = 0
    total = cap.sample_count - start if count is None else count
    for b in cap.blocks(block, start, count):
        a = np.abs(b.view(np.float32))
        a = np.where(np.isfinite(a), a, np.float32(0))
        if a.size:
            peak = max(peak, a.max())
        done += len(b)
        if progress:
            progress("finding peak", done, total)
    if peak <= 1:
        return 0.0
    h = 20.0 * math.log10(float(peak))
    step = 1e-9
    # the writer rounds its gain to float32 and multiplies in float32: check that
    while np.float32(peak) * headroom_gain(h) > np.float32(1.0):
        h += step
        step *= 2
    return h


class _LossMeter:
    """Components of an input wider than float32 (cf64, ci32 and the like)
    that the complex64 step changes: float64 values that are not floats,
    32-bit codes that the float no longer gives back when rounded at full
    scale."""

    def __init__(self, fmt: _formats.Format):
        self.wire = fmt
        self.changed = 0
        self.largest = 0.0

    @staticmethod
    def wanted(fmt: _formats.Format) -> bool:
        return fmt.component_bytes >= (4 if fmt.is_integer else 8)

    def add(self, raw: np.ndarray, unit: np.ndarray) -> None:
        back = unit.view(np.float32).reshape(-1, 2)[:, : raw.shape[1]].astype(np.float64)
        exact = raw.astype(np.float64)
        if self.wire.is_integer:
            back *= self.wire.full_scale
            if isinstance(self.wire, _formats.SampleFormat) and self.wire.kind == "u":
                exact -= self.wire.full_scale  # offset binary: codes about the middle
        with np.errstate(invalid="ignore"):
            diff = np.abs(exact - back)
        diff[np.isnan(exact) & np.isnan(back)] = 0.0
        # a code is held while rounding the float at full scale gives it back
        moved = diff >= 0.5 if self.wire.is_integer else diff != 0
        self.changed += int(np.count_nonzero(moved))
        if moved.any():
            self.largest = max(self.largest, float(np.max(diff[moved])))


def convert(
    src: str | os.PathLike[str] | Capture,
    dst: str | os.PathLike[str],
    *,
    file_type: str | None = None,
    sample_type: str | None = None,
    endian: str | None = None,
    fs: float | None = None,
    fc: float | None = None,
    t0: float | None = None,
    headroom: float | str = 0.0,
    start: int | str = 0,
    count: int | str | None = None,
    sidecar: bool = True,
    force: bool = False,
    block: int = DEFAULT_BLOCK,
    progress: Progress | None = None,
    sha512: bool = False,
    in_type: str | None = None,
    in_endian: str | None = None,
    recording: str | None = None,
) -> ConversionResult:
    """Convert a capture; see the module docstring.

    Parameters
    ----------
    src : path or Capture
        Anything ``read()`` opens.
    dst : path
        The output; a SigMF output is named ``<base>.sigmf-data``, and
        ``<base>.sigmf`` is a SigMF archive holding the recording ``<base>``.
    file_type, sample_type, endian : str, optional
        Container (default: from the output's name), wire type and byte
        order (default: the input's; cf32 for an input type the writer does
        not produce, which holds its unit-scale values exactly).
    fs, fc, t0 : float, optional
        Restate the sample rate, centre frequency or start time (UNIX
        seconds); fc and t0 restate the first capture segment.
    headroom : float or "auto"
        dB of backoff; any headroom requantises. "auto" backs off just
        enough for the finite peak to fit full scale.
    start, count : int or str
        The piece to convert: sample numbers, or times with a unit ("1.5s",
        "20ms", "100us", "250ns") rounded to the nearest sample. The start
        time, capture segments and annotations move with it.
    sidecar : bool
        A metadata sidecar beside a raw or CSV output.
    force : bool
        Replace an existing output.
    progress : callable, optional
        Called as progress(phase, done, total) after each block.
    sha512 : bool
        State the output data's ``core:sha512`` (needs SigMF metadata); it
        is stated anyway when the source states one.
    in_type, in_endian, recording : str, optional
        For a path ``src``: what a headerless input holds and which recording
        of a ``.sigmf`` archive to read, as ``read(sample_type=, endian=,
        recording=)``.

    Raises
    ------
    ConvertError
        The conversion cannot be done as asked (nothing is written).
    FileExistsError
        The output exists and force is false.
    OSError, FormatError
        Reading the input or writing the output failed.
    """
    if isinstance(src, Capture):
        if (in_type, in_endian, recording) != (None, None, None):
            raise ConvertError("in_type, in_endian and recording describe a path, not an opened Capture")
        cap = src
    else:
        cap = read(src, sample_type=in_type, endian=in_endian, recording=recording)
    name = os.fspath(src) if not isinstance(src, Capture) else cap.path
    options: dict[str, Any] = dict(
        file_type=file_type, sample_type=sample_type, endian=endian, fs=fs, fc=fc, t0=t0, headroom=headroom,
        start=start, count=count, sidecar=sidecar, force=force, block=block, progress=progress, sha512=sha512,
    )
    out = os.fspath(dst)
    if out.endswith(ARCHIVE_SUFFIX) and file_type in (None, "sigmf"):
        result = _convert_to_archive(cap, name, out, options)
    else:
        result = _convert(cap, name, out, **options)
    for msg in result.warnings:
        warnings.warn(msg, ConversionWarning, stacklevel=2)
    return result


def _convert_to_archive(cap: Capture, name: str, out: str, options: dict[str, Any]) -> ConversionResult:
    """Writes the recording in a hidden folder beside ``out``, packs it into
    an archive under a temporary name and renames that to ``out``."""
    rec = os.path.basename(out)[: -len(ARCHIVE_SUFFIX)]
    if not rec or rec.startswith("."):
        raise ConvertError(f"{out!r}: an archive needs a name before {ARCHIVE_SUFFIX}")
    if os.path.isdir(out):
        raise ConvertError(f"{out} is a directory")
    if os.path.lexists(out) and not options["force"]:
        raise FileExistsError(f"{out} exists (use --force to replace it)")
    outdir = os.path.dirname(out) or "."
    if not os.path.isdir(outdir):
        raise FileNotFoundError(f"{outdir}: no such directory")
    work = tempfile.mkdtemp(prefix=f".{rec}.", suffix=".part", dir=outdir)
    try:
        data = os.path.join(work, rec + DATA_SUFFIX)
        result = _convert(cap, name, data, **{**options, "file_type": "sigmf", "force": False})
        packed = os.path.join(work, rec + ARCHIVE_SUFFIX)
        _archive.write(packed, rec, sidecar_path(data), data)
        os.replace(packed, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result.path, result.meta_path = out, None
    return result


def _convert(
    cap: Capture, name: str, out: str, *, file_type: str | None, sample_type: str | None, endian: str | None,
    fs: float | None, fc: float | None, t0: float | None, headroom: float | str, start: int | str,
    count: int | str | None, sidecar: bool, force: bool, block: int, progress: Progress | None, sha512: bool,
) -> ConversionResult:
    import wfm_writer  # the extension; looked up at call time

    container = file_type or container_for(out)
    if not is_container(container):
        if container is None:
            raise ConvertError(f"cannot tell the container from {out!r}; give --file-type ({', '.join(CONTAINERS)})")
        raise ConvertError(f"unknown container {container!r} (one of {', '.join(CONTAINERS)})")
    out = _output_name(out, container)
    # a type the writer cannot produce goes to cf32, which holds its unit-scale values exactly
    sample_type = sample_type or (cap.sample_type if cap.sample_type in WIRE_TYPES else "cf32")
    if not is_wire_type(sample_type):
        raise ConvertError(f"unknown wire type {sample_type!r} (one of {', '.join(WIRE_TYPES)})")
    endian = endian or cap.endian or "le"
    if not is_endian(endian):
        raise ConvertError(f"unknown byte order {endian!r} (le or be)")

    rate = fs if fs is not None else cap.fs
    if not rate:
        raise ConvertError(f"{name} states no sample rate; give --fs")
    _guard_number("sample rate", rate, "--fs" if fs is not None else name, positive=True)
    first = parse_position(start, rate, "--start")
    if first > cap.sample_count:
        raise ConvertError(f"--start {start} is past the end of {name} ({cap.sample_count} samples)")
    n = cap.sample_count - first if count is None else parse_position(count, rate, "--count")
    if first + n > cap.sample_count:
        raise ConvertError(
            f"--count {count} from sample {first} runs past the end of {name} ({cap.sample_count} samples)"
        )
    end = first + n
    whole = first == 0 and end == cap.sample_count

    # capture segments of the piece; the first one states fc and t0
    captures = cut_captures(cap.captures, first, end, rate) if cap.captures else []
    head = captures[0] if captures else {}
    src_fc = head.get("core:frequency") if captures else cap.fc
    out_fc = fc if fc is not None else src_fc
    if out_fc is not None:
        if isinstance(out_fc, bool) or not isinstance(out_fc, (int, float)):
            raise ConvertError(f"centre frequency {out_fc!r} ({name}) is not a number")
        _guard_number("centre frequency", float(out_fc), "--fc" if fc is not None else name)
    exact_t0: Fraction | None = None
    if t0 is None:
        if captures and isinstance(head.get("core:datetime"), str):
            exact_t0 = _exact_time(head["core:datetime"])
        elif not captures and cap.t0 is not None:
            exact_t0 = Fraction(cap.t0) + Fraction(first) / Fraction(rate)
    out_t0 = float(t0) if t0 is not None else (float(exact_t0) if exact_t0 is not None else None)
    if out_t0 is not None:
        _guard_t0(out_t0, "--t0" if t0 is not None else name)

    writes_meta = container == "sigmf" or (container in ("raw", "csv") and sidecar)
    if sha512 and not writes_meta:
        raise ConvertError("--sha512 is stated in SigMF metadata: write sigmf, or raw/csv with their sidecar")
    # one digest, of what reaches the data file as it is written
    hashed = writes_meta and (sha512 or "core:sha512" in cap.global_meta)
    meta_final = sidecar_path(out) if container in ("raw", "csv", "sigmf") else None
    if os.path.isdir(out):
        raise ConvertError(f"{out} is a directory")
    outdir = os.path.dirname(out) or "."
    if not os.path.isdir(outdir):
        raise FileNotFoundError(f"{outdir}: no such directory")
    targets = [out] + ([meta_final] if writes_meta and meta_final else [])
    existing = [p for p in targets if os.path.lexists(p)]
    if existing and not force:
        raise FileExistsError(f"{existing[0]} exists (use --force to replace it)")
    if not writes_meta and meta_final and container in ("raw", "csv") and os.path.lexists(meta_final):
        # it would be read as the new data's metadata, and is not ours to replace
        raise ConvertError(f"{meta_final} exists and would describe {out}; remove it, or write the sidecar")

    # the measuring pass only once nothing else stands in the way
    if headroom == "auto":
        headroom = headroom_auto(cap, block, first, n, progress)
    if isinstance(headroom, str) or not math.isfinite(headroom):
        raise ConvertError(f"headroom {headroom!r} is not a finite number of dB or 'auto'")
    exact = sample_type == cap.sample_type and headroom == 0

    result = ConversionResult(
        path=out, meta_path=meta_final if writes_meta else None, container=container,
        sample_type=sample_type, endian=endian, samples=0, exact=exact, headroom=float(headroom),
        peak_dbfs=-math.inf, clipped=False, clip_fraction=0.0,
    )
    keywords, bad = _keywords_of(cap)
    for msg in bad:
        _warn(result, msg)
    annotations, unusable = cut_annotations(cap.annotations, first, end, whole)
    _warn_dropped(result, cap, container, writes_meta, captures, annotations, keywords, unusable)

    # write under a hidden temporary name in the target directory; rename on success
    stage = Staging(out, writes_meta)
    tmp, tmp_meta = stage.path, stage.tmp_meta
    loss = _LossMeter(cap.wire) if not exact and _LossMeter.wanted(cap.wire) else None

    w = None
    follow = None
    try:
        w = wfm_writer.Writer(
            tmp, rate, file_type=container, sample_type=sample_type, endian=endian,
            fc=float(out_fc or 0.0), total=n, headroom=headroom, t0=out_t0 or 0.0, sidecar=writes_meta,
        )
        w.track_clipping(1)
        follow = _checksum.Follower(tmp) if hashed else None
        for raw in cap.raw_blocks(block, first, n):
            if exact:
                got = w.write_stored(raw)
            else:
                unit = decode(raw, cap.wire)
                if loss:
                    loss.add(raw, unit)
                got = w.write(unit)
            result.samples += got
            if got != len(raw):
                raise OSError(f"{out}: short write after {result.samples} samples (disk full?)")
            if follow:  # hash what reached the file, as it goes
                w.flush()
                follow.update()
            if progress:
                progress("converting", result.samples, n)
        result.peak_dbfs, result.clipped, result.clip_fraction = w.peak_dbfs, w.clipped, w.clip_fraction
        w.close()
        w = None
        digest = follow.finish() if follow else None
        notes: list[str] = []
        if container == "blue" and keywords:
            notes = _write_blue_keywords(tmp, keywords, endian,
                                         restate_fc=out_fc != _blue.blue_fc(_decoded(keywords)))
        if tmp_meta:
            notes += _rewrite_meta(tmp_meta, cap, captures, annotations, keywords, first,
                                   fc is not None, None if t0 is None else Fraction(t0), digest)
        stage.commit()
    except BaseException:
        if follow:
            follow.close()
        stage.discard(w)
        raise
    for msg in notes:
        _warn(result, msg)
    if loss and loss.changed:
        result.changed, result.largest_change = loss.changed, loss.largest
        scale = "LSB" if cap.wire.is_integer else "at unit scale"
        _warn(result, f"{cap.sample_type} values pass through complex64 here: {loss.changed} of"
                      f" {cap._width * n} components changed, by up to {loss.largest:.3g} {scale}")
    return result


def _decoded(kw: _Keywords) -> list[_blue.Keyword]:
    """Keywords decoded as the reader decodes them (for their FREQ)."""
    ext = b"".join(_blue.encode_record(r, kw.order) for r in kw.records)
    return _blue.main_keywords(kw.main) + _blue.ext_keywords("keywords", ext, "le" if kw.order == "<" else "be")


def _warn_dropped(result: ConversionResult, cap: Capture, container: str, writes_meta: bool,
                  captures: list[dict[str, Any]], annotations: list[dict[str, Any]], keywords: _Keywords,
                  unusable: int) -> None:
    """Names what the target cannot hold."""
    lost = []
    if unusable:
        lost.append(f"{unusable} annotations without a usable sample_start/sample_count (a range was cut)")
    if container == "blue" or not writes_meta:
        what = "a BLUE file" if container == "blue" else "an output without metadata"
        if len(captures) > 1:
            starts = ", ".join(str(c.get("core:sample_start")) for c in captures[1:])
            lost.append(f"{len(captures) - 1} later capture segments (from samples {starts})")
        if annotations:
            lost.append(f"{len(annotations)} annotations")
        glob = {k for k, v in cap.global_meta.items() if k not in _WRITER_GLOBAL and k not in _NOT_CARRIED
                and k not in (BLUE_KEYWORDS_KEY, "core:extensions", "core:num_channels", "core:sha512")
                and not (k in _WRITER_DEFAULTS and v == _WRITER_TEXT)}
        if glob:
            lost.append("global keys " + ", ".join(sorted(glob)))
        extra = [k for k in (captures[0] if captures else {}) if k not in
                 ("core:sample_start", "core:frequency", "core:datetime")]
        if extra:
            lost.append("capture keys " + ", ".join(extra))
        if container != "blue" and keywords:
            lost.append("BLUE keywords")
        if lost:
            _warn(result, f"{what} cannot hold: " + "; ".join(lost))
    elif unusable:
        _warn(result, "not carried: " + "; ".join(lost))


def _write_blue_keywords(path: str, kw: _Keywords, endian: str, restate_fc: bool) -> list[str]:
    """Puts the source's keywords into a BLUE file the writer just closed,
    byte for byte (values in the file's byte order). When the centre
    frequency was restated, the writer's own FREQ entries replace the
    source's."""
    order = "<" if endian == "le" else ">"
    records, unordered = [], []
    for r in kw.records:
        moved = _reorder(r, kw.order, order)
        if moved is None:
            unordered.append(r.tag.decode("utf-8", "replace"))
        else:
            records.append(moved)
    main = kw.main
    if restate_fc:
        own_main, own_records = _blue.read_keywords(path)
        main = b"".join(e + b"\0" for e in _main_entries(main) if not e.startswith(b"FREQ="))
        main = b"".join(e + b"\0" for e in _main_entries(own_main) if e.startswith(b"FREQ=")) + main
        records = [r for r in own_records if r.tag == b"FREQ"] + [r for r in records if r.tag != b"FREQ"]
    if len(main) > KEYWORDS_FIELD:
        main = kw.main
    _blue.write_keywords(path, main, records)
    if unordered:
        return [f"keyword records of unknown type cannot change byte order and are not carried: "
                f"{', '.join(unordered)}"]
    return []


def _rewrite_meta(meta: str, cap: Capture, captures: list[dict[str, Any]], annotations: list[dict[str, Any]],
                  kw: _Keywords, first: int, fc_restated: bool, t0_restated: Fraction | None,
                  digest: str | None) -> list[str]:
    """Replaces the writer's metadata file with one that carries the
    source's metadata as well, and the data's digest when it was taken.
    A restated start time moves every later capture segment's start time
    by the same amount, so the segments keep their spacing."""
    with open(meta, "rb") as f:
        doc = json.load(f)
    glob, dropped = _merge_global(doc["global"], cap.global_meta, first)
    if digest:
        glob["core:sha512"] = digest
    else:
        glob.pop("core:sha512", None)
    notes = ["not carried: " + "; ".join(dropped)] if dropped else []
    if kw:
        objs, lost = _keywords_json(kw)
        glob[BLUE_KEYWORDS_KEY] = objs
        _declare(glob, BLUE_NAMESPACE)
        if lost:
            notes.append("BLUE keyword records of unknown type are not carried into JSON: " + ", ".join(lost))
    own = doc["captures"][0] if doc.get("captures") else {"core:sample_start": 0}
    if captures:
        caps = [dict(c) for c in captures]
        later = [c for c in caps[1:] if isinstance(c.get("core:datetime"), str)]
        if t0_restated is not None and later:
            head, stated = caps[0].get("core:datetime"), own.get("core:datetime")
            if isinstance(head, str):
                # by what the output states for the first segment, so the
                # spacing of the datetime texts is kept exactly
                new = _exact_time(stated) if isinstance(stated, str) else t0_restated
                shift = new - _exact_time(head)
                for c in later:
                    c["core:datetime"] = _time_text(_exact_time(c["core:datetime"]) + shift)
            else:
                notes.append("--t0 restates the first capture segment only: the source states no start time"
                             " for it, so later segments keep theirs")
        for key, restated in (("core:frequency", fc_restated), ("core:datetime", t0_restated is not None)):
            if restated:
                caps[0].pop(key, None)
                if key in own:
                    caps[0][key] = own[key]
    else:
        caps = [own]
    doc = {"global": glob, "captures": caps, "annotations": annotations}
    text = json.dumps(doc, separators=(",", ":"), allow_nan=False)
    with open(meta, "w", encoding="ascii") as f:
        f.write(text)
    return notes
