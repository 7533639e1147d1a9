"""The capture object: what was opened, and its samples read on demand."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..base.times import format_datetime
from . import blue as _blue
from . import csv_text as _csv
from . import formats as _formats
from .blue import Keyword
from .files import open_regular, pread_into, shrank
from .formats import Format, decode
from .sigmf import Segment, capture_segments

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
    def components(self) -> int:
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
    def segments(self) -> list[Segment]:
        """The capture segments (retunes and gaps) as (start, global_index,
        fc, t0, datetime); one segment of the whole capture where none are
        stated."""
        return capture_segments(self.captures) or [Segment(0, 0, self.fc, self.t0, self.datetime)]

    @property
    def samples_lost(self) -> int:
        """Samples lost while recording, as the last segment's global index
        counts them."""
        last = self.segments[-1]
        return max(0, last.global_index - last.start)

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
        out = np.empty((n, self.components), self.dtype)
        bps = self.wire.sample_bytes
        got = pread_into(f, self.data_offset + start * bps, out.data.cast("B"))
        if got != n * bps:
            raise shrank(self.path, f"sample {start + got // bps} of {self.sample_count}")
        return out

    def read(self, start: int = 0, count: int | None = None) -> np.ndarray:
        """Read samples as unit-scale complex64, with plain file reads (no
        mapping stays resident).

        Parameters
        ----------
        start : int
            The first sample; clipped to the capture.
        count : int, optional
            How many; default to the end, clipped to it.

        Returns
        -------
        numpy.ndarray
            complex64 samples [start, start + count).
        """
        start = max(0, min(start, self.sample_count))
        if count is None:
            count = self.sample_count - start
        count = max(0, min(count, self.sample_count - start))
        parts = list(self.blocks(max(count, 1), start=start, count=count))
        return parts[0] if len(parts) == 1 else np.concatenate(parts) if parts else np.empty(0, np.complex64)

    def blocks(
        self, size: int = DEFAULT_BLOCK, start: int = 0, count: int | None = None
    ) -> Iterator[np.ndarray]:
        """Stream unit-scale complex64 samples with bounded memory.

        Parameters
        ----------
        size : int
            Samples a block holds at most.
        start, count : int
            The range to stream; ``count`` None runs to the end.

        Yields
        ------
        numpy.ndarray
            complex64 blocks, in order.
        """
        for raw in self.raw_blocks(size, start, count):
            yield decode(raw, self.wire)

    def raw_blocks(
        self, size: int = DEFAULT_BLOCK, start: int = 0, count: int | None = None
    ) -> Iterator[np.ndarray]:
        """Stream stored values, in the wire type and byte order (as ``raw``),
        with bounded memory.

        Parameters
        ----------
        size : int
            Samples a block holds at most (at least 1).
        start, count : int
            The range to stream; ``count`` None runs to the end.

        Yields
        ------
        numpy.ndarray
            (n, 2) blocks of I and Q ((n, 1) for a real type).

        Raises
        ------
        ValueError
            ``size`` is below 1.
        OSError
            The file shrank since it was opened.
        """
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
        """The largest |I| or |Q| at unit scale, NaNs ignored, in one
        streamed pass.

        Parameters
        ----------
        progress : callable, optional
            Called with the samples of each block read.

        Returns
        -------
        float
            The peak; 0.0 for an empty or all-NaN capture.
        """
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
        """The peak (see ``peak``) in dBFS; -inf for a silent capture."""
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
        self.shape = (cap.sample_count, cap.components)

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
