"""record(): a live stream into captures, read in one thread and written
in another through a bounded buffer."""

from __future__ import annotations

import contextlib
import math
import os
import threading
import time
from collections.abc import Callable, Mapping
from fractions import Fraction
from typing import Any

from ..base.facts import CONTAINERS, ENDIANS, WIRE_TYPES, sidecar_path
from ..io.formats import SAMPLE_TYPES, lookup
from ..convert import container_for, parse_position
from .output import Output, Plan, older_files, split_name
from .ring import Ring
from .sources import HEADERS, Source, open_source
from .story import RECORDER, T0_SOURCE_KEY, time_text
from .summary import RecordResult

DEFAULT_BUFFER = 256 << 20
WRITE_BLOCK = 4 << 20  # bytes handed to the writer per call, at most: bounds its buffers
WRITE_BATCH = 1 << 20  # fewer bytes than this wait a moment for more

Progress = Callable[[float, int, float, int, int, float, "str | None"], None]


class RecordError(ValueError):
    """A recording that cannot start as asked; nothing was recorded."""


def _rotation(rotate_size: int | None, rotate_time: float | None, fs: float,
              out_bytes: int, csv: bool) -> tuple[int | None, int | None]:
    """(samples written per file, stream samples per file): the first from
    --rotate-size, the second from --rotate-time."""
    per_file = per_span = None
    if rotate_size is not None:
        if csv:
            raise RecordError("--rotate-size needs a binary container (CSV lines vary in size); use --rotate-time")
        if rotate_size < out_bytes:
            raise RecordError(f"--rotate-size {rotate_size} is smaller than one sample ({out_bytes} bytes)")
        per_file = rotate_size // out_bytes
    if rotate_time is not None:
        if not math.isfinite(rotate_time) or rotate_time <= 0:
            raise RecordError(f"--rotate-time {rotate_time} must be a positive number of seconds")
        per_span = math.floor(Fraction(rotate_time) * Fraction(fs) + Fraction(1, 2))
        if per_span < 1:
            raise RecordError(f"--rotate-time {rotate_time} s is shorter than one sample")
    return per_file, per_span


def _check_output(plan: Plan, force: bool) -> None:
    folder = os.path.dirname(plan.base) or "."
    if not os.path.isdir(folder):
        raise RecordError(f"{folder}: no such directory")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise RecordError(f"{folder}: the output folder is not writable")
    first = plan.path(0)
    targets = [first] + ([sidecar_path(first)] if plan.has_meta else []) + \
        ([plan.collection] if plan.collection else [])
    for t in targets:
        if os.path.isdir(t):
            raise RecordError(f"{t} is a directory")
        if os.path.lexists(t) and not force:
            raise RecordError(f"{t} exists (use --force to replace it)")


def _replace_older(plan: Plan, src: Source) -> None:
    """With --force, once the source is open: the files an older recording
    under the same name left, so none of them outlives this one."""
    try:
        for f in older_files(plan):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(f)
    except OSError as e:
        src.close()
        raise RecordError(f"{e.filename or plan.base}: cannot remove the older recording: {e.strerror or e}") from None


def make_plan(out: str, *, in_type: str, in_endian: str | None, fs: float, fc: float | None,
              file_type: str | None, sample_type: str | None, endian: str | None, headroom: float,
              rounding: str, rotate_size: int | None, rotate_time: float | None, max_files: int | None,
              fields: dict[str, Any], checkpoint: float | None = 1.0, durable: bool = False) -> Plan:
    if lookup(in_type) is None:
        raise RecordError(f"unknown input type {in_type!r} (one of {', '.join(SAMPLE_TYPES)})")
    if in_endian is not None and in_endian not in ENDIANS:
        raise RecordError(f"unknown byte order {in_endian!r} (le or be)")
    if not isinstance(fs, (int, float)) or not math.isfinite(fs) or fs <= 0:
        raise RecordError(f"sample rate {fs!r} must be a positive number of Hz")
    if fc is not None and not math.isfinite(fc):
        raise RecordError(f"centre frequency {fc!r} is not a finite number")
    if os.path.isdir(out) or not os.path.basename(out):
        raise RecordError(f"{out} is a directory; give the name of the recording")
    container = file_type or container_for(out) or "sigmf"
    if container not in CONTAINERS:
        raise RecordError(f"unknown container {container!r} (one of {', '.join(CONTAINERS)})")
    if out.endswith(".sigmf") and not file_type:
        raise RecordError(f"{out}: a SigMF archive cannot be recorded into; name a .sigmf-data file")
    sample_type = sample_type or (in_type if in_type in WIRE_TYPES else "cf32")
    if sample_type not in WIRE_TYPES:
        raise RecordError(f"unknown wire type {sample_type!r} (one of {', '.join(WIRE_TYPES)})")
    endian = endian or in_endian or "le"
    if endian not in ENDIANS:
        raise RecordError(f"unknown byte order {endian!r} (le or be)")
    if not math.isfinite(headroom):
        raise RecordError(f"headroom {headroom!r} is not a finite number of dB")
    if rounding not in ("truncate", "nearest"):
        raise RecordError(f"rounding {rounding!r} is not truncate or nearest")
    if max_files is not None and max_files < 1:
        raise RecordError(f"--max-files {max_files} must be at least 1")
    per_file, per_span = _rotation(rotate_size, rotate_time, fs, WIRE_TYPES[sample_type].sample_bytes,
                                   container == "csv")
    rotating = per_file is not None or per_span is not None
    if max_files is not None and not rotating:
        raise RecordError("--max-files needs --rotate-size or --rotate-time")
    if checkpoint is not None and (not math.isfinite(checkpoint) or checkpoint < 0):
        raise RecordError(f"--checkpoint {checkpoint!r} must be a number of seconds, 0 for none")
    base, suffix = split_name(out, container)
    return Plan(base=base, suffix=suffix, container=container, sample_type=sample_type, endian=endian,
                in_type=in_type, in_endian=in_endian, fs=float(fs), fc=fc, headroom=float(headroom),
                rounding=rounding, rotating=rotating, per_file=per_file, per_span=per_span,
                max_files=max_files, fields=fields, checkpoint=checkpoint or None, durable=durable)


class _Run:
    """The writer thread's body and what it leaves for the summary."""

    def __init__(self, ring: Ring, out: Output, src: Source):
        self.ring, self.out, self.src = ring, out, src
        self.error: str | None = None

    def __call__(self) -> None:
        ring, out = self.ring, self.out
        try:
            while not out.done:
                lost, view = ring.take(WRITE_BLOCK)
                if view is None:
                    if ring.drained:
                        break
                    out.idle()
                    continue
                out.start_time(self.src.stats.first_ns)
                if lost:
                    out.gap(lost)
                else:
                    ring.release(out.write(view) * ring.sample_bytes)
            out.close()
        except Exception as e:  # whatever stops the writer ends the recording, with its reason
            self.error = _reason(e)
            try:
                out.close()  # what reached the file, finalised
            except Exception as again:
                self.error = _reason(again)
        finally:
            ring.abandon()


def _reason(e: BaseException) -> str:
    if isinstance(e, OSError) and e.filename and e.strerror:
        return f"{e.filename}: {e.strerror}"
    return str(e) if isinstance(e, (OSError, ValueError)) else f"{type(e).__name__}: {e}"


def record(
    source: str,
    out: str,
    *,
    in_type: str,
    fs: float,
    in_endian: str | None = None,
    fc: float | None = None,
    t0: float | None = None,
    file_type: str | None = None,
    sample_type: str | None = None,
    endian: str | None = None,
    headroom: float = 0.0,
    rounding: str = "truncate",
    meta: Mapping[str, Any] | None = None,
    rotate_size: int | None = None,
    rotate_time: float | None = None,
    max_files: int | None = None,
    duration: int | str | None = None,
    count: int | str | None = None,
    buffer: int = DEFAULT_BUFFER,
    udp_header: str = "none",
    checkpoint: float | None = 1.0,
    durable: bool = False,
    force: bool = False,
    stop: threading.Event | None = None,
    progress: Progress | None = None,
    interval: float = 0.5,
) -> RecordResult:
    """Records a live stream of interleaved samples into captures.

    Parameters
    ----------
    source : str
        ``-`` (standard input), a FIFO or regular file, ``udp://HOST:PORT``
        (bound here), ``tcp://HOST:PORT`` (a server sending samples) or
        ``zmq+tcp://HOST:PORT`` (a ZeroMQ PUB; needs the ``zmq`` extra).
    out : str
        The capture, or with rotation the base of ``OUT-000000.sigmf-data``,
        ``OUT-000001...`` and ``OUT.sigmf-collection``.
    in_type, in_endian : str
        What the source sends: any SigMF datatype base (``cu8``, ``ci16``,
        ``cf32``, ...) and its byte order (little endian by default).
    fs, fc, t0 : float
        Sample rate and centre frequency in Hz; start time of the first
        sample in UNIX seconds (default: the host clock when it arrived).
    file_type, sample_type, endian, headroom, rounding
        The output, as for ``convert``: SigMF by default, in the input's
        wire type (cf32 for other input types). The same wire type without
        headroom stores every input value unchanged.
    meta : mapping
        Global metadata fields (``core:author``, ``core:hw``, ``ns:key``).
    rotate_size, rotate_time : int, float
        Start a new file after this many data bytes or seconds of samples;
        files split only between samples.
    max_files : int
        With rotation, keep only the newest this many files.
    duration, count : int or str
        Stop after this many samples of the stream (lost ones included), or
        a time with a unit (``10s``, ``500ms``).
    buffer : int
        Bytes held between the reading and the writing thread. A stream
        source waits while it is full; a datagram source drops what does not
        fit, counted as a gap.
    checkpoint : float
        Seconds between checkpoints (0 or None: none): the data flushed and
        the metadata replaced, so a killed recorder leaves readable files.
    durable : bool
        Sync the data, then its metadata, then the folder, at each
        checkpoint and close (for power loss; slower).
    udp_header : {"none", "seq64"}
        ``seq64``: each datagram starts with a 64-bit little-endian sequence
        number; a jump is a gap of the datagrams' samples.
    force : bool
        Replace existing outputs. With rotation, the whole older recording
        under the same name goes once the source is open: its numbered
        files (``OUT-NNNNNN`` with their metadata, regular files only) and
        its collection, so none outlives this one.
    stop : threading.Event
        Set it to end the recording: what was received is written and the
        files are finalised. KeyboardInterrupt does the same.
    progress : callable
        Called every `interval` seconds with (elapsed, samples, peak dBFS,
        clipped components, lost samples, buffer fill, current file).

    Returns
    -------
    RecordResult
        Every count: samples written and lost, gaps with their stream
        indices, malformed and out-of-order messages, peak and clipping,
        files, and why the recording stopped (``error`` when a full disk or
        a broken source ended it).

    Raises
    ------
    RecordError
        A recording that cannot start as asked (nothing is written).
    """
    if udp_header not in HEADERS:
        raise RecordError(f"unknown UDP header {udp_header!r} (one of {', '.join(HEADERS)})")
    if buffer < 1 << 16:
        raise RecordError(f"buffer {buffer} is too small (at least 64 KiB)")
    fields = dict(meta or {})  # the writer checks each one (the probe below)
    plan = make_plan(out, in_type=in_type, in_endian=in_endian, fs=fs, fc=fc, file_type=file_type,
                     sample_type=sample_type, endian=endian, headroom=headroom, rounding=rounding,
                     rotate_size=rotate_size, rotate_time=rotate_time, max_files=max_files, fields=fields,
                     checkpoint=checkpoint, durable=durable)
    if fields and plan.container == "blue":
        raise RecordError("--meta needs a metadata document: record sigmf, or raw/csv with their sidecar")
    try:
        limits = [parse_position(v, fs, what) for v, what in ((duration, "--duration"), (count, "--count"))
                  if v is not None]
    except ValueError as e:
        raise RecordError(str(e)) from None
    fields.setdefault("core:recorder", RECORDER)
    fields[T0_SOURCE_KEY] = "stated" if t0 is not None else "host clock at first sample"
    if t0 is not None and not math.isfinite(t0):
        raise RecordError(f"start time {t0!r} is not a finite number")
    _check_output(plan, force)
    output = Output(plan, Fraction(t0) if t0 is not None else None, min(limits) if limits else None)
    try:
        output.probe()
    except ValueError as e:
        raise RecordError(f"--meta: {e}") from None
    except OSError as e:
        raise RecordError(f"{os.path.dirname(plan.base) or '.'}: cannot write a capture here: {e}") from None
    fmt = lookup(in_type)
    assert fmt is not None
    src = open_source(source, fmt.sample_bytes, udp_header)
    if force:
        _replace_older(plan, src)
    ring = Ring(buffer, fmt.sample_bytes, batch=WRITE_BATCH)
    return _supervise(source, src, ring, output, stop or threading.Event(), progress, interval)


def _supervise(name: str, src: Source, ring: Ring, out: Output, stop: threading.Event,
               progress: Progress | None, interval: float) -> RecordResult:
    began = time.monotonic()
    src_stop = threading.Event()
    run = _Run(ring, out, src)
    reader = threading.Thread(target=src.run, args=(ring, src_stop), name="wfm-record-source", daemon=True)
    writer = threading.Thread(target=run, name="wfm-record-writer", daemon=True)
    reader.start()
    writer.start()
    stopped = None
    stop_at = None
    while writer.is_alive():
        try:
            writer.join(interval)
        except KeyboardInterrupt:
            stop.set()
        if stop.is_set() and stop_at is None:
            stopped, stop_at = "interrupted", time.monotonic()
            src_stop.set()
        if stop_at is not None and reader.is_alive() and time.monotonic() - stop_at > 1.0:
            ring.finish()  # a reader still waiting for a FIFO's writer
        if progress and writer.is_alive():
            t = out.totals
            progress(time.monotonic() - began, t.written, t.peak_dbfs, t.clipped, t.lost, ring.fill, t.current)
    src_stop.set()
    t, st = out.totals, src.stats
    if stopped is None:
        stopped = "end of source" if not out.done else "duration or count reached"
    kept = [f for f in t.files if os.path.exists(f)]
    first_t0 = time_text(out.t0) if out.t0 is not None else None
    return RecordResult(
        source=name, files=kept, collection=out.plan.collection if out.finished else None,
        container=out.plan.container, sample_type=out.plan.sample_type, samples=t.written, lost=t.lost,
        gaps=t.gaps, gap_count=t.gap_count, lost_source=st.lost_source, lost_overflow=st.lost_overflow, malformed=st.malformed,
        out_of_order=st.out_of_order, trailing_bytes=ring.trailing, peak_dbfs=t.peak_dbfs,
        clipped=t.clipped, removed=t.removed, elapsed=time.monotonic() - began, stopped=stopped,
        error=run.error or st.error, buffer_high_water=ring.high_water, t0=first_t0,
    )
