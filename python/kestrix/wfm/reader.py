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
import dataclasses
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _archive, _blue, _checksum, _csv, _formats
from ._blue import Keyword
from ._errors import CaptureWarning, FormatError
from ._errors import warn as _warn
from ._facts import DATA_SUFFIX, DETACHED_SUFFIX, HEADER_BYTES, HEADER_SUFFIX, META_SUFFIX, WIRE_TYPES, sidecar_path
from ._files import open_regular, pread_into, read_head, regular_size, shrank
from ._formats import Format, decode
from ._sigmf import T0_RANGE, SigmfMeta, format_datetime, load_meta, meta_from_text

__all__ = ["read", "Capture", "Keyword", "FormatError", "CaptureWarning", "sidecar_path"]

DEFAULT_BLOCK = 1 << 18  # samples per streamed block


@dataclass(eq=False, kw_only=True, repr=False)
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

    path: str
    container: str
    sample_type: str
    endian: str | None
    sample_count: int
    data_offset: int = 0
    complete: bool = True
    meta_path: str | None = None
    header_path: str | None = None
    detached: bool = False
    fs: float | None = None
    fc: float | None = None
    t0: float | None = None
    keywords: list[Keyword] = field(default_factory=list)
    annotations: list[dict[str, Any]] = field(default_factory=list)
    captures: list[dict[str, Any]] = field(default_factory=list)
    global_meta: dict[str, Any] = field(default_factory=dict)
    main_keyword_text: bytes = b""
    ext_records: list[_blue.RawRecord] = field(default_factory=list)
    declared_count: int | None = None
    recording: str | None = None  # the recording's name inside a .sigmf archive
    sha512: str | None = None  # core:sha512 of the data, as the metadata states it
    data_extent: tuple[int, int] | None = None  # (offset, bytes) the checksum covers; None: whole file
    verified: bool | None = None  # core:sha512 checked: True matched, False did not
    _csv: np.ndarray | None = field(default=None, init=False, repr=False)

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

    def _csv_chunks(self, start: int, count: int, size: int = 1 << 20) -> Iterator[np.ndarray]:
        return _csv.chunks(self.path, self.wire, self.dtype, self.sample_count, start, count, size)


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
    changes, said = _formats.override(cap, stated)
    for text in said:
        _warn(f"{cap.path}: {text}")
    if changes:
        cap = dataclasses.replace(cap, **changes)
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
    head = read_head(p, HEADER_BYTES)
    if _blue.looks_like_blue(head):
        return _open_blue(p, head)
    if _archive.looks_like_archive(head):
        return _open_archive(p, recording)
    if recording is not None:
        raise FormatError(p, f"not a SigMF archive, so it has no recording {recording!r}")
    if p.endswith(DETACHED_SUFFIX):
        hdr = p[: -len(DETACHED_SUFFIX)] + HEADER_SUFFIX
        if os.path.exists(hdr):
            return _open_blue(hdr, read_head(hdr, HEADER_BYTES), body=p)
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
    head = read_head(p, 4096)
    if p.lower().endswith(".csv") or (st in WIRE_TYPES and _csv.looks_like_csv(head)):
        if st not in WIRE_TYPES:
            raise FormatError(p, f"CSV text holds one of {', '.join(WIRE_TYPES)}, not {st}")
        _csv.check_head(p, head)
        count, complete = _csv.count_lines(p)
        return Capture(path=p, container="csv", sample_type=st, endian=order, sample_count=count, complete=complete)
    return _bare(p, "raw", st, order)


def _open_archive(path: str, name: str | None) -> Capture:
    """One recording of a .sigmf archive, its samples read in place."""
    rec = _archive.choose(path, name)
    label = f"{path}:{rec.meta.name}"
    m = meta_from_text(label, _archive.read_member(path, rec.meta))
    for note in m.notes:
        _warn(f"{label}: {note}")
    data = _archive.dataset_member(path, rec, m.dataset)
    avail = max(0, min(data.size, regular_size(path) - data.offset))
    if avail < data.size:
        _warn(f"{path}: truncated archive: recording {rec.name} holds {avail} of its {data.size} data bytes")
        count, complete = avail // _sample_bytes(m.sample_type), False
    else:
        count, complete = _count_packed(path, avail, m.sample_type)
    return Capture(
        path=path, container="sigmf", recording=rec.name, data_offset=data.offset, sample_count=count,
        complete=complete, data_extent=(data.offset, avail),  # a cut archive is checked as far as it goes
        **_meta_fields(m),
    )


def _meta_fields(m: SigmfMeta) -> dict[str, Any]:
    sha = m.global_.get("core:sha512")
    return dict(
        sample_type=m.sample_type, endian=m.endian, fs=m.fs, fc=m.fc, t0=m.t0, annotations=m.annotations,
        captures=m.captures, global_meta=m.global_, sha512=sha if isinstance(sha, str) else None,
    )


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
    head = read_head(data, 4096)
    if data.lower().endswith(".csv") or _csv.looks_like_csv(head):
        _csv.check_head(data, head)
        container = "csv"
        count, complete = _csv.count_lines(data)
    else:
        container = "sigmf" if data.endswith(DATA_SUFFIX) else "raw"
        count, complete = _count_packed(data, regular_size(data), m.sample_type)
    return Capture(
        path=data, meta_path=meta, container=container, sample_count=count, complete=complete, **_meta_fields(m)
    )


def _sample_bytes(sample_type: str) -> int:
    fmt = _formats.lookup(sample_type)
    assert fmt is not None
    return fmt.sample_bytes


def _count_packed(path: str, avail: int, sample_type: str) -> tuple[int, bool]:
    """(whole samples in avail bytes, whether no partial sample follows)."""
    bps = _sample_bytes(sample_type)
    count, extra = divmod(avail, bps)
    if extra:
        _warn(f"{path}: ends {extra} bytes into a sample (unfinished capture?); reading its {count} whole samples")
    return count, not extra


def _bare(path: str, container: str, st: str, endian: str | None, offset: int = 0, limit: int | None = None) -> Capture:
    """A headerless file from ``offset``: its whole samples, at most ``limit``."""
    count, complete = _count_packed(path, regular_size(path) - offset, st)
    if limit is not None and count < limit:
        _warn(f"{path}: the array declares {limit} samples but the file holds {count}")
        complete = False
    if limit is not None:
        count = min(count, limit)
    return Capture(
        path=path, container=container, sample_type=st, endian=endian, data_offset=offset, sample_count=count,
        complete=complete,
    )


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
    return _bare(path, "npy", st, endian, offset, limit=shape[0])


def _open_blue(hdr_path: str, head: bytes, body: str | None = None) -> Capture:
    h = _blue.parse_header(hdr_path, head)
    xdelta = _stated(hdr_path, "the BLUE sample interval (xdelta)", h.xdelta)
    fs = _blue.blue_fs(h) if xdelta is not None else None
    if fs is not None and not math.isfinite(fs):
        raise FormatError(hdr_path, f"BLUE xdelta {h.xdelta!r} gives no finite sample rate")
    t0 = _stated(hdr_path, "the BLUE timecode", _blue.blue_t0(h))
    if t0 is not None and not T0_RANGE[0] <= t0 < T0_RANGE[1]:
        raise FormatError(hdr_path, f"BLUE timecode {h.timecode!r} is outside the years 1 to 9999")
    keywords = _blue.main_keywords(h.keyword_text)
    records: list[_blue.RawRecord] = []
    if h.ext_size:
        ext = _blue.read_ext_header(hdr_path, h)
        keywords += _blue.ext_keywords(hdr_path, ext, h.endian)
        records = _blue.ext_records(hdr_path, ext, h.endian)
    fc = _stated(hdr_path, "the FREQ keyword", _blue.blue_fc(keywords))
    where = _blue.data_layout(hdr_path, h, body)
    return Capture(
        path=where.path, header_path=where.header_path, container="blue", detached=where.header_path is not None,
        sample_type=h.wire.name, endian=h.endian, data_offset=where.offset, sample_count=where.samples,
        declared_count=where.declared, complete=where.complete, fs=fs, fc=fc, t0=t0, keywords=keywords,
        main_keyword_text=h.keyword_text, ext_records=records,
    )
