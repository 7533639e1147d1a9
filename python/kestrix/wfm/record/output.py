"""The recording side: samples from the ring into one capture, or into
numbered captures that rotate at a size or a duration, with a SigMF
collection listing the finished ones.

Files rotate only at sample boundaries. Each file is a whole recording
whose start time is the first file's plus exactly the index of its first
sample over the rate (in fractions, never by adding floats), and whose
metadata states that index as `core:global_index`; lost samples advance
the index without being written.
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import math
import os
import re
import stat
import time
import warnings
from fractions import Fraction
from typing import Any

import numpy as np
from wfm_writer import Writer

from ..base.facts import DATA_SUFFIX, META_SUFFIX, is_container, is_endian, is_wire_type, sidecar_path
from ..io.formats import Format, decode, lookup
from ..io.reader import read
from ..io.staging import Staging
from .story import Story, replace_text, writer_t0

COLLECTION_SUFFIX = ".sigmf-collection"
MAX_LISTED_GAPS = 1000  # gaps kept for the summary; all are counted, and each is in its file's metadata


class DiskFull(OSError):
    """The capture stopped taking samples (a full disk, a quota, a size limit)."""


@dataclasses.dataclass
class Plan:
    """Where and how to record, fixed before the first sample."""

    base: str  # OUT without its container suffix
    suffix: str  # ".sigmf-data", ".raw", ...
    container: str
    sample_type: str
    endian: str
    in_type: str
    in_endian: str | None
    fs: float
    fc: float | None
    headroom: float
    rounding: str
    rotating: bool
    per_file: int | None  # samples written per file (--rotate-size)
    per_span: int | None  # stream samples per file (--rotate-time): files end on its multiples
    max_files: int | None
    fields: dict[str, Any]  # global fields of every recording
    checkpoint: float | None = 1.0  # seconds between checkpoints
    durable: bool = False  # sync data, then metadata, then the folder

    def path(self, k: int) -> str:
        return f"{self.base}-{k:06d}{self.suffix}" if self.rotating else self.base + self.suffix

    @property
    def has_meta(self) -> bool:
        return self.container != "blue"

    @property
    def collection(self) -> str | None:
        return self.base + COLLECTION_SUFFIX if self.rotating and self.has_meta else None

    @property
    def exact(self) -> bool:
        """Input values are stored as they are (write_stored)."""
        return self.in_type == self.sample_type and self.headroom == 0


@dataclasses.dataclass
class Totals:
    written: int = 0  # samples in the files
    lost: int = 0  # samples counted as lost
    gaps: list[tuple[int, int]] = dataclasses.field(default_factory=list)  # (stream index, samples), the first
    gap_count: int = 0
    files: list[str] = dataclasses.field(default_factory=list)  # every data file written
    removed: int = 0  # files the ring of --max-files removed
    peak_dbfs: float = -math.inf
    clipped: int = 0  # clipped components
    current: str | None = None


class Output:
    """Used by the writer thread alone; `totals` may be read by others."""

    def __init__(self, plan: Plan, t0: Fraction | None, limit: int | None):
        self.plan = plan
        self.t0 = t0
        self.limit = limit  # end of the recording as a stream position (samples)
        self.fmt: Format = _format(plan.in_type)
        self.dtype = self.fmt.component_dtype(plan.in_endian if self.fmt.component_bytes > 1 else None)
        self.in_bytes = self.fmt.sample_bytes
        self.width = self.fmt.sample_bytes // self.fmt.component_bytes  # components per sample
        self.complex_in = self.dtype == np.dtype(np.float32) and self.width == 2  # cf32 in host order
        self.totals = Totals()
        self.position = 0  # stream index of the next sample (written or lost)
        self.k = 0  # number of the next file
        self.w: Writer | None = None
        self.story: Story | None = None
        self.in_file = 0
        self.pending = 0  # samples lost since the last one written to the current file
        self.last_checkpoint = 0.0  # when a write or a checkpoint last happened
        self.checkpointed = 0  # samples of the current file its last idle checkpoint covered
        self.first_index = 0  # stream index of the current file's first sample
        self.span_end = 0  # with --rotate-time, the stream index the current file ends before
        self.finished: list[str] = []  # data files listed in the collection, oldest first
        self.hashes: dict[str, str] = {}  # SHA-512 of each finished file's metadata
        self.scratch = np.empty(0, dtype=np.complex64)
        self.peak_before, self.clipped_before = -math.inf, 0  # the meters of the files before

    @property
    def done(self) -> bool:
        return self.limit is not None and self.position >= self.limit

    def start_time(self, first_ns: int | None) -> None:
        if self.t0 is None and first_ns is not None:
            self.t0 = Fraction(first_ns, 10**9)

    @property
    def room(self) -> int:
        """Samples the current file takes before it rotates."""
        p = self.plan
        room = p.per_file - self.in_file if p.per_file is not None else 1 << 62
        if p.per_span is not None:
            room = min(room, self.span_end - self.position)
        return room

    def gap(self, lost: int) -> None:
        if self.limit is not None:
            lost = min(lost, self.limit - self.position)
        if lost <= 0:
            return
        self.totals.lost += lost
        self.totals.gap_count += 1
        if len(self.totals.gaps) < MAX_LISTED_GAPS:
            self.totals.gaps.append((self.position, lost))
        self.position += lost
        if self.w is not None:
            self.pending += lost  # stated before the next sample of this file
            if self.room <= 0:  # the gap reaches past the file's span
                self.close()

    def write(self, view: memoryview) -> int:
        """Writes the whole samples of `view`; the count taken (fewer once
        the limit is reached)."""
        n = len(view) // self.in_bytes
        if self.limit is not None:
            n = min(n, self.limit - self.position)
        values = np.frombuffer(view, dtype=self.dtype, count=n * self.width).reshape(n, self.width)
        done = 0
        while done < n:
            if self.w is None:
                self._open()
            assert self.w is not None
            room = min(n - done, self.room)
            self._put(values[done: done + room])
            done += room
            if self.room <= 0:
                self.close()
        return done

    def _put(self, values: np.ndarray) -> None:
        assert self.w is not None and self.story is not None
        n = len(values)
        if self.pending:
            try:
                self.story.gap(self.pending, self.position)
            except ValueError:  # the metadata would outgrow what readers take: a new file
                self.close()
                self._open()
            self.pending = 0
        if self.plan.exact:
            got = self.w.write_stored(values)
        elif self.complex_in:  # the bytes are already complex64: no copy
            got = self.w.write(values.view(np.complex64).reshape(n))
        else:
            if len(self.scratch) < n:
                self.scratch = np.empty(max(n, 1 << 16), dtype=np.complex64)
            got = self.w.write(decode(values, self.fmt, self.scratch[:n]))
        self.in_file += got
        self._live(self.w)
        self.last_checkpoint = time.monotonic()  # the writer checkpoints as it writes
        self.position += got
        self.totals.written += got
        if got != n:
            raise DiskFull(f"{self.totals.current}: the file stopped growing (disk full?)")

    def idle(self) -> None:
        """While the source is quiet: a checkpoint once the interval has
        passed, so what was written is readable even if nothing follows."""
        if self.w is None or self.plan.checkpoint is None:
            return
        now = time.monotonic()
        if now - self.last_checkpoint >= self.plan.checkpoint and self.in_file > self.checkpointed:
            self.w.checkpoint()
            self.last_checkpoint, self.checkpointed = now, self.in_file

    def _writer(self, path: str, start_index: int, checkpoint: bool = True) -> Writer:
        p = self.plan
        start = self.t0 + Fraction(start_index) / Fraction(p.fs) if self.t0 is not None else None
        t0 = 0.0 if start is None else (float(start) if p.container == "blue" else writer_t0(start))
        assert is_container(p.container) and is_wire_type(p.sample_type) and is_endian(p.endian)
        return Writer(path, p.fs, file_type=p.container, sample_type=p.sample_type, endian=p.endian,
                      fc=p.fc or 0.0, headroom=p.headroom, t0=t0, release_gil=True,
                      rounding="nearest" if p.rounding == "nearest" else "truncate",
                      checkpoint=p.checkpoint if checkpoint else None, durable=p.durable,
                      global_index=start_index if p.has_meta else None)

    def _open(self) -> None:
        p = self.plan
        path = p.path(self.k)
        self._make_room()
        self.w = self._writer(path, self.position)
        self.w.track_clipping(1)
        meta = sidecar_path(path) if p.has_meta else None
        self.story = Story(self.w, meta, p.fields, self.t0, p.fs, p.checkpoint is not None)
        self.first_index = self.position
        if p.per_span is not None:
            self.span_end = (self.position // p.per_span + 1) * p.per_span
        self.in_file = self.checkpointed = 0
        self.pending = 0
        self.k += 1
        self.totals.files.append(path)
        self.totals.current = path

    def probe(self) -> None:
        """Opens and discards a capture of no samples beside the first file,
        with every global field: the writer's own checks of the folder and
        the fields, before the source starts."""
        stage = Staging(self.plan.path(0), self.plan.has_meta)
        w = None
        try:
            w = self._writer(stage.path, 0, checkpoint=False)
            if self.plan.has_meta:
                for key, value in self.plan.fields.items():
                    w.set_global_field(key, value)
        finally:
            stage.discard(w)

    def _metadata_alone(self, path: str) -> None:
        """The metadata file a writer that failed could not write: the same
        writer's document, made by a writer of no samples beside it."""
        stage = Staging(path, True)
        assert stage.tmp_meta is not None and stage.meta is not None
        try:
            w = self._writer(stage.path, self.first_index, checkpoint=False)
            for key, value in self.plan.fields.items():
                w.set_global_field(key, value)
            w.close()
            os.replace(stage.tmp_meta, stage.meta)
        finally:
            stage.discard()

    def _salvage(self, path: str) -> int:
        """After a failed close: the file's metadata (from the last
        checkpoint, or made now) and the count of whole samples that
        reached it, which replaces the count handed to the writer."""
        if self.plan.has_meta and not os.path.exists(sidecar_path(path)):
            with contextlib.suppress(OSError, ValueError):
                self._metadata_alone(path)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # unfinished, a partial last sample
                kept = min(read(path).sample_count, self.in_file)
        except (OSError, ValueError):
            kept = 0
        short = self.in_file - kept
        self.totals.written -= short
        self.position -= short
        self.in_file = kept
        return kept

    def close(self) -> None:
        """Finalises the current file, then the collection. When the file
        failed (a full disk), it is finalised with what reached it and
        DiskFull says how much that was."""
        w, self.w = self.w, None
        if w is None:
            return
        path = self.totals.current
        assert path is not None
        self._meter(w)
        failed = False
        try:
            w.close()
        except OSError:
            failed = True
            self._salvage(path)
        self.story = None
        self.finished.append(path)
        self.totals.current = None
        self._update_collection()
        if failed:
            raise DiskFull(f"{path}: the file stopped growing after {self.in_file} samples (disk full?);"
                           " finalised with those")

    def _live(self, w: Writer) -> None:
        """The totals with the current file's meter, for the progress line."""
        self.totals.peak_dbfs = max(self.peak_before, w.peak_dbfs)
        self.totals.clipped = self.clipped_before + round(w.clip_fraction * 2 * self.in_file)

    def _meter(self, w: Writer) -> None:
        self._live(w)
        self.peak_before, self.clipped_before = self.totals.peak_dbfs, self.totals.clipped

    def _update_collection(self) -> None:
        if self.plan.collection:
            write_collection(self.plan.collection, [sidecar_path(f) for f in self.finished],
                             f"recording {os.path.basename(self.plan.base)}, {len(self.finished)} files",
                             self.plan.durable, self.hashes)

    def _make_room(self) -> None:
        """Before a new file: the oldest beyond --max-files - 1 leave the
        collection, then the disk."""
        n = self.plan.max_files
        if n is None or len(self.finished) < n:
            return
        drop, self.finished = self.finished[: len(self.finished) - n + 1], self.finished[len(self.finished) - n + 1:]
        self._update_collection()
        for f in drop:
            for q in (f, sidecar_path(f)):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(q)
            self.totals.removed += 1


def older_files(plan: Plan) -> list[str]:
    """The files a rotating recording under the same name left in the folder:
    its numbered data files, their metadata and its collection, regular
    files only (not links, not folders), matched by exact name."""
    if not plan.rotating:
        return []
    folder, name = os.path.split(plan.base)
    number = "-(?:[0-9]{6}|[1-9][0-9]{6,})"  # as path() numbers them
    endings = [plan.suffix] + ([sidecar_path("x" + plan.suffix)[1:]] if plan.has_meta else [])
    pattern = re.compile(re.escape(name) + number + "(?:" + "|".join(map(re.escape, endings)) + ")")
    found = [os.path.join(folder, e) for e in os.listdir(folder or ".") if pattern.fullmatch(e)]
    if plan.collection:
        found.append(plan.collection)
    return sorted(f for f in found if _regular(f))


def _regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def write_collection(path: str, metas: list[str], description: str, durable: bool = False,
                     hashes: dict[str, str] | None = None) -> None:
    """A SigMF collection listing recordings with the SHA-512 of each
    metadata file, replaced atomically. `hashes` keeps the digests of files
    that do not change any more, so each is read once."""
    hashes = {} if hashes is None else hashes
    streams = []
    folder = os.path.dirname(path)
    for meta in metas:
        if meta not in hashes:
            with open(meta, "rb") as f:
                hashes[meta] = hashlib.sha512(f.read()).hexdigest()
        name = os.path.relpath(meta, folder or ".")[: -len(META_SUFFIX)]
        streams.append({"name": name, "hash": hashes[meta]})
    for gone in set(hashes) - set(metas):
        del hashes[gone]
    doc = {"collection": {"core:version": "1.0.0", "core:description": description, "core:streams": streams}}
    replace_text(path, json.dumps(doc, indent=2) + "\n", durable)


def _format(name: str) -> Format:
    fmt = lookup(name)
    if fmt is None:
        raise ValueError(f"unknown sample type {name!r}")
    return fmt


def split_name(out: str, container: str) -> tuple[str, str]:
    """(base, suffix) of an output name: rec.sigmf-data and rec give
    (rec, .sigmf-data) for SigMF; rec.raw gives (rec, .raw)."""
    if container == "sigmf":
        for s in (DATA_SUFFIX, META_SUFFIX):
            if out.endswith(s):
                return out[: -len(s)], DATA_SUFFIX
        return out, DATA_SUFFIX
    root, ext = os.path.splitext(out)
    if not ext or os.sep in ext:
        return out, {"raw": ".raw", "csv": ".csv", "blue": ".blue"}[container]
    return root, ext

