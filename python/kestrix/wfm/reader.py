"""Read back the captures this package writes.

``read(path)`` recognises, by content and by name:

* BLUE type-1000 files (the header starts with ``BLUE``), attached, or a
  detached ``.hdr`` header beside its ``.det`` body (either may be given);
* SigMF recordings, given by the ``.sigmf-meta`` or ``.sigmf-data`` half or
  by the base name;
* raw and CSV captures with their metadata sidecar, named by appending
  ``.sigmf-meta`` to the data path (``cap.raw`` -> ``cap.raw.sigmf-meta``)
  except that a trailing ``.sigmf-data`` is replaced;
* bare complex64 files: ``.cf32`` / ``.cfile`` (little-endian interleaved
  float32 I/Q) and ``.npy`` arrays of complex64 or complex128;
* SigMF archives (``.sigmf``, an uncompressed tar), read in place;
* any other headerless file or CSV text in a type the caller states (see
  ``_formats`` for the types and their unit scale), or that its extension
  names (``.cu8``, ``.cs8``, ``.cs16``).

Integer samples are returned at unit scale by dividing by the writer's full
scale, 2^(n-1) - 1 (127, 32767, 2147483647), so a value q reads back as
exactly float32(q / full_scale) and +-1.0 maps to +-full scale.
"""

from __future__ import annotations

import math
import os
import re
import sys
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

from . import _archive, _blue, _checksum, _formats
from ._blue import FormatError, Keyword
from ._files import EXT_HEADER_LIMIT, open_regular, pread_into, read_head, read_upto, regular_size, shrank
from ._formats import Format, decode
from ._sigmf import T0_RANGE, SigmfMeta, format_datetime, load_meta, meta_from_text
from ._types import DATA_SUFFIX, META_SUFFIX, WIRE_TYPES, sidecar_path

__all__ = ["read", "Capture", "Keyword", "FormatError", "CaptureWarning", "sidecar_path"]

DEFAULT_BLOCK = 1 << 18  # samples per streamed block
_CSV_CHUNK = 1 << 22  # bytes of CSV text parsed at a time
_CSV_FIELD = 127  # longest CSV field; a line holds at most 2 * 127 + 2 bytes


class CaptureWarning(UserWarning):
    """A capture that is readable but not as its header declares (unfinished)."""


def _warn(msg: str) -> None:
    # point the warning at the caller of read(), outside this package
    level, frame = 1, sys._getframe(1)
    here = os.path.dirname(__file__)
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == here:
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(msg, CaptureWarning, stacklevel=level)


class Capture:
    """One capture opened for reading.

    Attributes
    ----------
    path : str
        The file holding the samples.
    meta_path, header_path : str or None
        The SigMF metadata / sidecar file, the detached BLUE header.
    container : {"raw", "csv", "blue", "sigmf", "npy"}
    detached : bool
        A BLUE header in a file of its own.
    sample_type : {"cf32", "cf64", "ci32", "ci16", "ci8"} or another SigMF datatype base
    endian : {"le", "be"} or None
        None where the container does not state it (one-byte types in SigMF).
    fs, fc, t0 : float or None
        Sample rate (Hz), centre frequency (Hz), start (UNIX seconds); None
        where not stated.
    keywords : list of Keyword
        BLUE main-header text (source "main") and extended-header records
        (source "ext") as (tag, type code, value, source).
    annotations : list of dict
        SigMF annotations.
    captures : list of dict
        SigMF capture segments, in order.
    global_meta : dict
        The SigMF "global" object as stored (empty for other containers).
    main_keyword_text : bytes
        BLUE: the main-header keyword area as stored ("TAG=value" entries
        each ended by a NUL, not necessarily UTF-8).
    ext_records : list of RawRecord
        BLUE: the extended-header records as stored, (tag, type code, value
        bytes in the file's byte order), unknown types included.
    sample_count : int
        Whole samples in the file.
    declared_count : int or None
        BLUE: the samples the header declares.
    complete : bool
        False for a capture whose header and data disagree (close never ran).
    recording : str or None
        The recording's name inside a SigMF archive.
    sha512, verified : str or None, bool or None
        The stated ``core:sha512``; whether the data matched it, None when
        not checked.
    """

    def __init__(self) -> None:
        self.path = ""
        self.meta_path: str | None = None
        self.header_path: str | None = None
        self.container = "raw"
        self.detached = False
        self.sample_type = "cf32"
        self.endian: str | None = "le"
        self.fs: float | None = None
        self.fc: float | None = None
        self.t0: float | None = None
        self.keywords: list[Keyword] = []
        self.annotations: list[dict[str, Any]] = []
        self.captures: list[dict[str, Any]] = []
        self.global_meta: dict[str, Any] = {}
        self.main_keyword_text = b""
        self.ext_records: list[_blue.RawRecord] = []
        self.sample_count = 0
        self.declared_count: int | None = None
        self.complete = True
        self.data_offset = 0
        self.recording: str | None = None  # the recording's name inside a .sigmf archive
        self.sha512: str | None = None  # core:sha512 of the data, as the metadata states it
        self.data_extent: tuple[int, int] | None = None  # (offset, bytes) the checksum covers; None: whole file
        self.verified: bool | None = None  # core:sha512 checked: True matched, False did not
        self._csv: np.ndarray | None = None

    # -- description --------------------------------------------------------

    @property
    def wire(self) -> Format:
        fmt = _formats.lookup(self.sample_type)
        assert fmt is not None
        return fmt

    @property
    def _width(self) -> int:
        """Stored components per sample: 2 (I, Q), or 1 for a real type."""
        return self.wire.sample_bytes // self.wire.component_bytes

    @property
    def dtype(self) -> np.dtype:
        """dtype of one stored component."""
        if self.container == "csv":
            return self.wire.component_dtype("le").newbyteorder("=")
        return self.wire.component_dtype(self.endian)

    @property
    def duration(self) -> float | None:
        return self.sample_count / self.fs if self.fs else None

    @property
    def datetime(self) -> str | None:
        return format_datetime(self.t0) if self.t0 is not None else None

    def __len__(self) -> int:
        return self.sample_count

    def __repr__(self) -> str:
        order = f" {self.endian}" if self.endian else ""
        return (
            f"<Capture {self.container} {self.sample_type}{order} {self.sample_count} samples"
            f" fs={self.fs} fc={self.fc} path={self.path!r}>"
        )

    def __enter__(self) -> Capture:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Drop parsed CSV values (the data file is opened per access, so
        nothing else is held)."""
        self._csv = None

    # -- samples ------------------------------------------------------------

    @property
    def raw(self) -> Any:
        """Stored values, shape (sample_count, 2): column 0 is I, 1 is Q, in
        the wire type and byte order (one column for a real type). For
        binary containers this is a view that reads what is indexed from the
        file on each access (``raw[a:b]`` is cheap on a capture larger than
        memory; ``np.asarray(raw)`` loads it all); a file that shrank since
        it was opened raises OSError. CSV text is parsed into memory on
        first use."""
        if self.container == "csv":
            if self._csv is None:
                parts = list(self._csv_chunks(0, self.sample_count))
                self._csv = (
                    np.concatenate(parts) if parts else np.empty((0, 2), self.dtype)
                )
            return self._csv
        return StoredValues(self)

    @property
    def samples(self) -> np.ndarray:
        """All samples as unit-scale complex64 (loaded into memory; slice the
        capture, ``cap[a:b]``, or iterate ``blocks()`` for large files)."""
        return decode(np.asarray(self.raw), self.wire)

    def __getitem__(self, key: int | slice) -> Any:
        """Unit-scale complex64 of one sample or a slice, read on demand."""
        if isinstance(key, slice):
            return decode(np.asarray(self.raw[key]), self.wire)
        row = np.asarray(self.raw[key]).reshape(1, -1)
        return decode(row, self.wire)[0]

    def _rows(self, f: Any, start: int, n: int) -> np.ndarray:
        """Stored values of samples [start, start + n) from an open data file."""
        out = np.empty((n, self._width), self.dtype)
        bps = self.wire.sample_bytes
        got = pread_into(f, self.data_offset + start * bps, out.data.cast("B"))
        if got != n * bps:
            raise shrank(self.path, f"sample {start + got // bps} of {self.sample_count}")
        return out

    def read(self, start: int = 0, count: int | None = None) -> np.ndarray:
        """Samples [start, start + count) as unit-scale complex64, read with
        plain file reads (no mapping stays resident)."""
        start = max(0, min(start, self.sample_count))
        if count is None:
            count = self.sample_count - start
        count = max(0, min(count, self.sample_count - start))
        parts = list(self.blocks(max(count, 1), start=start, count=count))
        return parts[0] if len(parts) == 1 else np.concatenate(parts) if parts else np.empty(0, np.complex64)

    def blocks(
        self, size: int = DEFAULT_BLOCK, start: int = 0, count: int | None = None
    ) -> Iterator[np.ndarray]:
        """Unit-scale complex64 blocks of at most ``size`` samples, streamed
        from the file with bounded memory."""
        for raw in self.raw_blocks(size, start, count):
            yield decode(raw, self.wire)

    def raw_blocks(
        self, size: int = DEFAULT_BLOCK, start: int = 0, count: int | None = None
    ) -> Iterator[np.ndarray]:
        """Stored values as (n, 2) blocks (n, 1 for a real type) of at most ``size`` samples, in the
        wire type and byte order (as ``raw``), streamed with bounded memory."""
        if size < 1:
            raise ValueError("block size must be at least 1")
        end = self.sample_count if count is None else min(self.sample_count, start + count)
        if self.container == "csv":
            if self._csv is not None:
                for a in range(start, end, size):
                    yield self._csv[a : min(end, a + size)]
                return
            yield from self._csv_chunks(start, end - start, size)
            return
        with open_regular(self.path) as f:
            for a in range(start, end, size):
                yield self._rows(f, a, min(size, end - a))

    def peak(self, progress: Callable[[int], None] | None = None) -> float:
        """Largest |I| or |Q| at unit scale, NaNs ignored (one streamed pass);
        ``progress`` is called with the samples of each block read."""
        peak = 0.0
        for block in self.blocks():
            if block.size:
                m = float(np.fmax.reduce(np.abs(block.view(np.float32)), initial=0.0))
                if m > peak:
                    peak = m
            if progress is not None:
                progress(len(block))
        return peak

    def peak_dbfs(self, progress: Callable[[int], None] | None = None) -> float:
        p = self.peak(progress)
        return 20.0 * math.log10(p) if p > 0 else -math.inf

    # -- CSV text -------------------------------------------------------------

    def _csv_chunks(self, start: int, count: int, size: int = 1 << 20) -> Iterator[np.ndarray]:
        """Parse the CSV lines [start, start + count) as (n, 2) arrays, in
        time and memory linear in the text (lines are at most _CSV_FIELD
        bytes a field; a longer one is a FormatError naming it)."""
        dt = self.dtype
        conv: Callable[[bytes], Any] = int if self.wire.is_integer else float
        parse_dt = np.int64 if self.wire.is_integer else np.float64
        line = 0
        end = start + count
        pending: list[np.ndarray] = []
        pending_n = 0
        with open_regular(self.path) as f:
            tail = b""
            while line < end:
                data = f.read(_CSV_CHUNK)
                if not data:
                    break
                cut = data.rfind(b"\n") + 1
                if cut:
                    body, tail = tail + data[:cut], data[cut:]
                else:  # no line ends here: the tail only grows up to the limit
                    body, tail = b"", tail + data
                nlines = body.count(b"\n")
                if len(tail) > 2 * _CSV_FIELD + 1:
                    raise FormatError(self.path, f"line {line + nlines + 1} {_CSV_TOO_LONG}")
                if not body:
                    continue
                if line + nlines <= start:
                    line += nlines
                    continue
                if not _CSV_BODY.fullmatch(body):
                    bad, why = _bad_csv_line(body)
                    raise FormatError(self.path, f"line {line + bad + 1} {why}")
                lo = max(0, start - line)
                hi = min(nlines, end - line)
                if lo or hi < nlines:  # parse only the lines asked for
                    body = b"\n".join(body.split(b"\n", hi)[lo:hi]) + b"\n"
                fields = body.replace(b"\n", b",").split(b",")[:-1]
                try:
                    vals = np.fromiter(map(conv, fields), parse_dt, count=len(fields))
                except (ValueError, OverflowError):
                    bad = _bad_csv_value(fields, conv, parse_dt)
                    raise FormatError(
                        self.path,
                        f"line {line + lo + bad // 2 + 1}: {fields[bad].decode(errors='replace')!r} is not"
                        f" a {self.sample_type} value",
                    ) from None
                line += nlines
                pairs = vals.reshape(-1, 2)
                if self.wire.is_integer:
                    fs = self.wire.full_scale
                    if pairs.size and (pairs.max() > fs or pairs.min() < -fs - 1):
                        raise FormatError(self.path, f"a value near line {line} is outside the {self.sample_type} range")
                with np.errstate(over="ignore", invalid="ignore"):  # beyond float32: +-inf
                    pending.append(pairs.astype(dt))
                pending_n += len(pairs)
                while pending_n >= size:
                    allp = np.concatenate(pending) if len(pending) > 1 else pending[0]
                    yield allp[:size]
                    rest = allp[size:]
                    pending = [rest] if len(rest) else []
                    pending_n = len(rest)
        if line < end:
            raise shrank(self.path, f"line {end} of {self.sample_count}")
        if pending_n:
            yield np.concatenate(pending) if len(pending) > 1 else pending[0]


class StoredValues:
    """The stored values of a binary capture, shape (samples, 2) (one column
    for a real type), read from its file when indexed: no memory map, so a
    file that shrinks raises OSError instead of faulting, and a slice of a
    capture larger than memory reads only what it selects. A recording
    inside an archive is read at its member's offset the same way."""

    ndim = 2

    def __init__(self, cap: Capture) -> None:
        self._cap = cap
        self.dtype = cap.dtype
        self.shape = (cap.sample_count, cap._width)

    def __len__(self) -> int:
        return self.shape[0]

    @property
    def size(self) -> int:
        return self.shape[0] * self.shape[1]

    def __repr__(self) -> str:
        return f"<stored values of {self._cap.path!r}: {self.shape[0]} x {self.shape[1]} {self.dtype}>"

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        a: np.ndarray = self[:]
        return a if dtype is None else a.astype(dtype, copy=False)

    def __getitem__(self, key: Any) -> Any:
        cap = self._cap
        n = self.shape[0]
        rest: tuple[Any, ...] = ()
        if isinstance(key, tuple) and key:
            key, rest = key[0], key[1:]
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            i = int(key) + n if key < 0 else int(key)
            if not 0 <= i < n:
                raise IndexError(f"sample {int(key)} is out of range for {n} samples")
            with open_regular(cap.path) as f:
                return cap._rows(f, i, 1)[0][rest]
        if not isinstance(key, slice):  # fancy indexing: load, then index
            return np.asarray(self[:])[(key, *rest)]
        a, b, step = key.indices(n)
        picks = range(a, b, step)
        if not picks:
            return np.empty((0, self.shape[1]), self.dtype)[(slice(None), *rest)]
        lo, hi = min(picks[0], picks[-1]), max(picks[0], picks[-1]) + 1
        with open_regular(cap.path) as f:
            if step == 1:
                out = cap._rows(f, lo, hi - lo)
            elif abs(step) >= 64:  # sparse: one read per sample
                out = np.concatenate([cap._rows(f, i, 1) for i in picks])
            else:  # dense: bounded blocks, then the pick
                out = np.empty((len(picks), self.shape[1]), self.dtype)
                sel = range(lo, hi, abs(step)) if step > 0 else range(picks[-1], picks[0] + 1, -step)
                done = 0
                for s0 in range(sel[0], sel[-1] + 1, DEFAULT_BLOCK * abs(step)):
                    m = min(DEFAULT_BLOCK, len(range(s0, sel[-1] + 1, abs(step))))
                    block = cap._rows(f, s0, (m - 1) * abs(step) + 1)[:: abs(step)]
                    out[done : done + m] = block
                    done += m
                if step < 0:
                    out = out[::-1]
        return out[(slice(None), *rest)]


_CSV_BODY = re.compile(rb"(?:[^,\n]{1,%d},[^,\n]{1,%d}\n)*" % (_CSV_FIELD, _CSV_FIELD))
_CSV_FIRST = re.compile(rb"[-+0-9.a-zA-Z]+,[-+0-9.a-zA-Z]+\n")
_CSV_CHARS = frozenset(b"0123456789+-.,eEinfaINFA\n")
_CSV_TOO_LONG = f"is longer than a CSV line may be ({2 * _CSV_FIELD + 1} bytes)"


def _bad_csv_line(body: bytes) -> tuple[int, str]:
    pair = re.compile(rb"[^,]{1,%d},[^,]{1,%d}" % (_CSV_FIELD, _CSV_FIELD))
    for i, ln in enumerate(body.split(b"\n")):
        if len(ln) > 2 * _CSV_FIELD + 1:
            return i, _CSV_TOO_LONG
        if not pair.fullmatch(ln):
            return i, "is not an 'I,Q' pair"
    return 0, "is not an 'I,Q' pair"


def _bad_csv_value(fields: list[bytes], conv: Callable[[bytes], Any], dt: Any) -> int:
    for i, f in enumerate(fields):
        try:
            np.array([conv(f)], dt)
        except (ValueError, OverflowError):
            return i
    return 0


def _check_csv_head(path: str, head: bytes) -> None:
    if len(head.split(b"\n", 1)[0]) > 2 * _CSV_FIELD + 1:
        raise FormatError(path, f"line 1 {_CSV_TOO_LONG}")
    if head and not _CSV_FIRST.match(head):
        raise FormatError(path, "line 1 is not an 'I,Q' pair")


def _looks_like_csv(head: bytes) -> bool:
    if not head or not set(head[:4096]) <= _CSV_CHARS:
        return False
    return _CSV_FIRST.match(head) is not None


_read_head = read_head
_size = regular_size


def _stated(path: str, field: str, value: float | None) -> float | None:
    """A rate, frequency or time as stated: None when absent or 0. A NaN or
    infinity, which the writer stores when given one, reads as not stated."""
    if value is None or value == 0:
        return None
    if not math.isfinite(value):
        _warn(f"{path}: {field} is {value}; read as not stated")
        return None
    return value


# -- opening ----------------------------------------------------------------


def read(
    path: str | os.PathLike[str],
    *,
    sample_type: str | None = None,
    endian: str | None = None,
    fs: float | None = None,
    fc: float | None = None,
    t0: float | str | None = None,
    recording: str | None = None,
    verify: bool | str = False,
) -> Capture:
    """Open a capture for reading; see the module docstring for what is
    recognised. Raises FileNotFoundError when nothing matches the path and
    FormatError (a ValueError) for an unknown, truncated or inconsistent
    file; warns CaptureWarning for an unfinished capture, which is read up to
    its last whole sample.

    ``sample_type`` and ``endian`` state what a headerless file holds (any
    SigMF datatype base: the five wire types, cu8, cu16, ri16, rf32, ...;
    little endian unless stated), so that any interleaved file or CSV text
    without metadata can be read; ``fs``, ``fc`` and ``t0`` (UNIX seconds or
    ISO-8601 text) state the rate, frequency and start. A stated value
    overrides what the file's metadata says, with a CaptureWarning when they
    disagree. ``recording`` names one recording of a ``.sigmf`` archive (as
    does ``archive.sigmf:NAME``). ``verify`` checks a stated ``core:sha512``:
    True raises FormatError on a mismatch, "warn" warns, False (the default)
    does not read the data to check it."""
    p = os.fspath(path)
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    if verify not in (False, True, "warn"):
        raise ValueError(f"verify must be True, False or 'warn', got {verify!r}")
    stated = _formats.Stated.checked(sample_type, endian, fs, fc, t0)
    cap = _open_path(p, stated, recording)
    for said in _formats.override(cap, stated):
        _warn(f"{cap.path}: {said}")
    if verify:
        _checksum.verify(cap, strict=verify is True)
    return cap


def _open_path(p: str, stated: _formats.Stated, recording: str | None) -> Capture:
    if p.endswith(META_SUFFIX):
        return _open_meta(p)
    ref = _archive.split_ref(p) if recording is None else None
    if ref is not None and not os.path.exists(p):
        return _open_archive(*ref)
    if not os.path.exists(p):
        for cand in (p + META_SUFFIX, p + DATA_SUFFIX):
            if os.path.exists(cand):
                return _open_path(cand, stated, recording)
        raise FileNotFoundError(f"{p}: no such capture (nor {p}{META_SUFFIX})")
    if os.path.isdir(p):
        raise FormatError(p, "is a directory, not a capture")
    head = _read_head(p, _blue.HEADER_BYTES)
    if _blue.looks_like_blue(head):
        return _open_blue(p, head)
    if _archive.looks_like_archive(head):
        return _open_archive(p, recording)
    if recording is not None:
        raise FormatError(p, f"not a SigMF archive, so it has no recording {recording!r}")
    if p.endswith(".det"):
        hdr = p[: -len(".det")] + ".hdr"
        if os.path.exists(hdr):
            return _open_blue(hdr, _read_head(hdr, _blue.HEADER_BYTES), body=p)
    meta = sidecar_path(p)
    if os.path.exists(meta):
        return _open_meta(meta, data=p)
    low = p.lower()
    if low.endswith(".npy"):
        return _open_npy(p)
    named = _formats.type_from_name(p)
    if stated.sample_type is not None or named is not None:
        return _open_headerless(p, stated, named)
    if p.endswith(DATA_SUFFIX):
        raise FormatError(p, f"SigMF data without its metadata file {meta}")
    raise FormatError(
        p,
        f"unknown format: not a BLUE file, and no metadata file {meta} beside it;"
        " state what it holds (sample_type=, or --in-type for wfm)",
    )


def _open_headerless(p: str, stated: _formats.Stated, named: tuple[str, str | None] | None) -> Capture:
    """A file with no metadata, read in the stated type (or the type its
    extension names), little endian unless stated."""
    st = stated.sample_type or (named[0] if named else "cf32")
    fmt = _formats.lookup(st)
    assert fmt is not None
    if stated.sample_type is None and named is not None and stated.endian is None:
        order = named[1]
    else:
        order = stated.order(fmt)
    head = _read_head(p, 4096)
    if p.lower().endswith(".csv") or (st in WIRE_TYPES and _looks_like_csv(head)):
        if st not in WIRE_TYPES:
            raise FormatError(p, f"CSV text holds one of {', '.join(WIRE_TYPES)}, not {st}")
        _check_csv_head(p, head)
        cap = Capture()
        cap.path, cap.container, cap.sample_type, cap.endian = p, "csv", st, order
        _count_csv(cap)
        return cap
    return _bare(p, "raw", st, order, 0)


def _open_archive(path: str, name: str | None) -> Capture:
    """One recording of a .sigmf archive, its samples read in place."""
    rec = _archive.choose(path, name)
    label = f"{path}:{rec.meta.name}"
    m = meta_from_text(label, _archive.read_member(path, rec.meta))
    for note in m.notes:
        _warn(f"{label}: {note}")
    data = _archive.dataset_member(path, rec, m.dataset)
    cap = Capture()
    cap.path = path
    cap.container = "sigmf"
    cap.recording = rec.name
    _from_meta(cap, m)
    avail = max(0, min(data.size, _size(path) - data.offset))
    cap.data_extent = (data.offset, avail)  # a cut archive is checked as far as it goes
    if avail < data.size:
        cap.data_offset = data.offset
        cap.sample_count = avail // cap.wire.sample_bytes
        cap.complete = False
        _warn(f"{path}: truncated archive: recording {rec.name} holds {avail} of its {data.size} data bytes")
    else:
        _count_packed(cap, data.offset + avail, data.offset)
    return cap


def _from_meta(cap: Capture, m: SigmfMeta) -> None:
    cap.sample_type, cap.endian = m.sample_type, m.endian
    cap.fs, cap.fc, cap.t0 = m.fs, m.fc, m.t0
    cap.annotations, cap.captures, cap.global_meta = m.annotations, m.captures, m.global_
    sha = m.global_.get("core:sha512")
    cap.sha512 = sha if isinstance(sha, str) else None


def _open_meta(meta: str, data: str | None = None) -> Capture:
    if not os.path.exists(meta):
        raise FileNotFoundError(f"{meta}: no such metadata file")
    m = load_meta(meta)
    for note in m.notes:
        _warn(f"{meta}: {note}")
    if data is None:
        base = meta[: -len(META_SUFFIX)]
        tried = []
        if m.dataset:
            tried.append(os.path.join(os.path.dirname(meta), m.dataset))
        tried += [base + DATA_SUFFIX, base]
        # a directory, FIFO or device found here is refused by name when it is opened
        data = next((c for c in tried if os.path.exists(c)), None)
        if data is None:
            raise FormatError(meta, "the data file is missing (looked for " + ", ".join(tried) + ")")
    cap = Capture()
    cap.path = data
    cap.meta_path = meta
    _from_meta(cap, m)
    head = _read_head(data, 4096)
    if data.lower().endswith(".csv") or _looks_like_csv(head):
        _check_csv_head(data, head)
        cap.container = "csv"
        _count_csv(cap)
    else:
        cap.container = "sigmf" if data.endswith(DATA_SUFFIX) else "raw"
        _count_packed(cap, _size(data), 0)
    return cap


def _count_packed(cap: Capture, size: int, offset: int) -> None:
    bps = cap.wire.sample_bytes
    cap.data_offset = offset
    avail = size - offset
    cap.sample_count = avail // bps
    extra = avail % bps
    if extra:
        cap.complete = False
        _warn(
            f"{cap.path}: ends {extra} bytes into a sample (unfinished capture?);"
            f" reading its {cap.sample_count} whole samples"
        )


def _count_csv(cap: Capture) -> None:
    """Count the lines, refusing one longer than a CSV line may be."""
    n = 0
    last = b"\n"
    run = 0  # bytes since the last line end
    limit = 2 * _CSV_FIELD + 1
    with open_regular(cap.path) as f:
        while True:
            data = f.read(_CSV_CHUNK)
            if not data:
                break
            ends = np.flatnonzero(np.frombuffer(data, np.uint8) == 10)
            if ends.size:
                lengths = np.diff(ends, prepend=-1) - 1
                lengths[0] += run
                long = np.flatnonzero(lengths > limit)
                if long.size:
                    raise FormatError(cap.path, f"line {n + int(long[0]) + 1} {_CSV_TOO_LONG}")
                run = len(data) - int(ends[-1]) - 1
            else:
                run += len(data)
            if run > limit:
                raise FormatError(cap.path, f"line {n + ends.size + 1} {_CSV_TOO_LONG}")
            n += int(ends.size)
            last = data[-1:]
    cap.sample_count = n
    if last != b"\n":
        cap.complete = False
        _warn(f"{cap.path}: the last line is unfinished; reading its {n} whole lines")


def _bare(path: str, container: str, st: str, endian: str | None, offset: int) -> Capture:
    cap = Capture()
    cap.path = path
    cap.container = container
    cap.sample_type, cap.endian = st, endian
    _count_packed(cap, _size(path), offset)
    return cap


def _open_npy(path: str) -> Capture:
    from numpy.lib import format as npformat

    with open_regular(path) as f:
        try:
            version = npformat.read_magic(f)
            reader = {(1, 0): npformat.read_array_header_1_0, (2, 0): npformat.read_array_header_2_0}
            with warnings.catch_warnings():
                # the header is parsed as Python literal text, whose compiler
                # warns about odd escapes: the error below is what counts
                warnings.simplefilter("ignore")
                shape, fortran, dtype = reader[version](f) if version in reader else (None, None, None)
        except Exception as e:  # the header is Python literal text: any parse fault
            what = " ".join(str(e).split())[:200]
            raise FormatError(path, f"not a valid .npy file ({type(e).__name__}: {what})") from None
        offset = f.tell()
    if shape is None or dtype is None:
        raise FormatError(path, f"unsupported .npy version {version}")
    kinds = {np.dtype(np.complex64): "cf32", np.dtype(np.complex128): "cf64"}
    st = kinds.get(dtype.newbyteorder("=")) if dtype.fields is None else None
    if st is None or len(shape) != 1:
        raise FormatError(path, f".npy must hold a 1-D complex64 or complex128 array, not {dtype} {shape}")
    if shape[0] < 0:
        raise FormatError(path, f".npy shape {shape} is negative")
    endian = "be" if dtype.byteorder == ">" else "le"
    cap = _bare(path, "npy", st, endian, offset)
    if cap.sample_count < shape[0]:
        cap.complete = False
        _warn(f"{path}: the array declares {shape[0]} samples but the file holds {cap.sample_count}")
    cap.sample_count = min(cap.sample_count, shape[0])
    return cap


def _open_blue(hdr_path: str, head: bytes, body: str | None = None) -> Capture:
    h = _blue.parse_header(hdr_path, head)
    cap = Capture()
    cap.container = "blue"
    cap.sample_type, cap.endian = h.wire.name, h.endian
    xdelta = _stated(hdr_path, "the BLUE sample interval (xdelta)", h.xdelta)
    cap.fs = _blue.blue_fs(h) if xdelta is not None else None
    if cap.fs is not None and not math.isfinite(cap.fs):
        raise FormatError(hdr_path, f"BLUE xdelta {h.xdelta!r} gives no finite sample rate")
    cap.t0 = _stated(hdr_path, "the BLUE timecode", _blue.blue_t0(h))
    if cap.t0 is not None and not T0_RANGE[0] <= cap.t0 < T0_RANGE[1]:
        raise FormatError(hdr_path, f"BLUE timecode {h.timecode!r} is outside the years 1 to 9999")
    cap.keywords = _blue.main_keywords(h.keyword_text)
    cap.main_keyword_text = h.keyword_text
    bps = h.wire.sample_bytes
    cap.declared_count = int(h.data_size) // bps
    size = _size(hdr_path)
    if h.ext_size:
        ext_off = h.ext_start * _blue.HEADER_BYTES
        if h.ext_size > EXT_HEADER_LIMIT:
            raise FormatError(
                hdr_path, f"extended header of {h.ext_size} bytes exceeds the {EXT_HEADER_LIMIT >> 20} MiB limit"
            )
        if ext_off + h.ext_size > size:
            raise FormatError(
                hdr_path,
                f"truncated: the extended header ({h.ext_size} bytes at {ext_off}) ends past the end of the"
                f" file ({size} bytes)",
            )
        with open_regular(hdr_path) as f:
            f.seek(ext_off)
            ext = read_upto(f, h.ext_size)
        if len(ext) != h.ext_size:
            raise shrank(hdr_path, "the end of its extended header")
        cap.keywords += _blue.ext_keywords(hdr_path, ext, h.endian)
        cap.ext_records = _blue.ext_records(hdr_path, ext, h.endian)
    cap.fc = _stated(hdr_path, "the FREQ keyword", _blue.blue_fc(cap.keywords))
    offset = int(h.data_start)

    if h.detached or body is not None:
        if body is None:
            stem = hdr_path[: -len(".hdr")] if hdr_path.endswith(".hdr") else hdr_path
            body = stem + ".det"
            if not os.path.exists(body):
                raise FormatError(hdr_path, f"detached BLUE header without its data file {body}")
        cap.detached = True
        cap.header_path = hdr_path
        cap.path = body
        avail = _size(body) - offset
        if avail < 0:
            raise FormatError(body, f"shorter than the data start {offset} its header {hdr_path} gives")
        cap.data_offset = offset
        cap.sample_count = avail // bps
        # a detached header is written once; a data size of 0 states nothing
        if h.data_size and (h.data_size != avail):
            cap.complete = False
            _warn(
                f"{body}: the header {hdr_path} declares {cap.declared_count} samples but the file holds"
                f" {cap.sample_count}; reading {cap.sample_count}"
            )
        elif avail % bps:
            cap.complete = False
            _warn(f"{body}: ends {avail % bps} bytes into a sample; reading {cap.sample_count} whole samples")
        return cap

    cap.path = hdr_path
    cap.data_offset = offset
    if offset < _blue.HEADER_BYTES:
        raise FormatError(hdr_path, f"BLUE data start {offset} lies inside the header")
    if h.ext_size:
        # close ran: the header's data size is final and must fit before the extended header
        data_end = offset + h.data_size
        if data_end > h.ext_start * _blue.HEADER_BYTES:
            raise FormatError(
                hdr_path,
                f"inconsistent: {int(h.data_size)} data bytes from {offset} overlap the extended header"
                f" at {h.ext_start * _blue.HEADER_BYTES}",
            )
        if h.data_size % bps:
            raise FormatError(hdr_path, f"inconsistent: data size {int(h.data_size)} is not whole samples")
        cap.sample_count = cap.declared_count
        return cap
    avail = size - offset
    if avail < 0:
        raise FormatError(hdr_path, f"truncated: {size} bytes, shorter than the data start {offset}")
    cap.sample_count = avail // bps
    if avail != h.data_size or avail % bps:
        cap.complete = False
        part = f" and {avail % bps} bytes of a partial one" if avail % bps else ""
        _warn(
            f"{hdr_path}: unfinished capture: the header declares {cap.declared_count} samples but the file"
            f" holds {cap.sample_count}{part}; reading {cap.sample_count}"
        )
    return cap


def describe(cap: Capture, peak: bool = True) -> dict[str, Any]:
    """A JSON-ready summary of a capture."""
    d: dict[str, Any] = {
        "path": cap.path,
        "meta_path": cap.meta_path,
        "header_path": cap.header_path,
        "container": cap.container,
        "detached": cap.detached,
        "sample_type": cap.sample_type,
        "endian": cap.endian,
        "fs": cap.fs,
        "fc": cap.fc,
        "t0": cap.t0,
        "datetime": cap.datetime,
        "samples": cap.sample_count,
        "declared_samples": cap.declared_count,
        "complete": cap.complete,
        "duration": cap.duration,
        "keywords": [_keyword_summary(k) for k in cap.keywords],
        "annotations": cap.annotations,
        "recording": cap.recording,
        "sha512": {None: None, True: "matches", False: "mismatch"}[cap.verified] if cap.sha512 else None,
    }
    if peak:
        p = cap.peak_dbfs()
        d["peak_dbfs"] = p if math.isfinite(p) else None
    return d



LONG_VALUE = 4096  # elements (characters for text) of a keyword value shown in full


def value_size(k: Keyword) -> tuple[int, int]:
    """(elements, bytes) of a keyword value."""
    v = k.value
    if isinstance(v, str):
        return len(v), len(v.encode("utf-8", "surrogateescape"))
    count = len(v) if isinstance(v, (list, np.ndarray)) else 1
    return count, count * np.dtype(_blue.KEYWORD_TYPES.get(k.type, "u1")).itemsize


def _keyword_summary(k: Keyword) -> dict[str, Any]:
    """A keyword for JSON: a value longer than LONG_VALUE is left out
    (null) and its size given instead."""
    d = k._asdict()
    count, nbytes = value_size(k)
    if count > LONG_VALUE:
        d.update(value=None, value_count=count, value_bytes=nbytes)
    return d
