"""What a recording did: the result record, the closing summary line and
the progress line shown on a terminal."""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Any, TextIO


@dataclasses.dataclass
class RecordResult:
    source: str
    files: list[str]  # data files kept, oldest first
    collection: str | None
    container: str
    sample_type: str
    samples: int  # written
    lost: int  # counted as lost: sequence gaps, buffer overflows, malformed messages
    gaps: list[tuple[int, int]]  # (stream index, samples lost there), the first thousand
    gap_count: int
    lost_source: int  # by the sender's sequence numbers
    lost_overflow: int  # dropped because the buffer was full
    malformed: int  # messages that were not a whole number of samples (their samples are in `lost`)
    out_of_order: int  # datagrams behind the expected sequence number, not written
    trailing_bytes: int  # a partial sample at the end of a stream, not written
    peak_dbfs: float
    clipped: int  # clipped components
    removed: int  # files the ring of max_files removed
    elapsed: float  # seconds
    stopped: str  # why the recording ended
    error: str | None = None  # what ended it early: a full disk, a broken source
    buffer_high_water: int = 0  # most bytes ever waiting in the buffer
    t0: str | None = None  # start time of the first sample

    def as_json(self) -> dict[str, Any]:
        d = dataclasses.asdict(self)
        d["gaps"] = [{"index": i, "samples": n} for i, n in self.gaps]
        d["peak_dbfs"] = self.peak_dbfs if math.isfinite(self.peak_dbfs) else None
        return d


def _files_text(files: list[str]) -> str:
    if not files:
        return "no file"
    if len(files) == 1:
        return files[0]
    return f"{len(files)} files ({os.path.basename(files[0])} .. {os.path.basename(files[-1])})"


def summary_line(r: RecordResult) -> str:
    peak = f"{r.peak_dbfs:.2f} dBFS" if math.isfinite(r.peak_dbfs) else "-inf dBFS"
    text = (f"recorded {r.samples} samples into {_files_text(r.files)} in {r.elapsed:.1f} s;"
            f" peak {peak}; clipped {r.clipped}; lost {r.lost}")
    if r.gaps:
        where = ", ".join(f"{n} at {i}" for i, n in r.gaps[:3]) + (", ..." if r.gap_count > 3 else "")
        text += f" in {r.gap_count} gap{'s' if r.gap_count > 1 else ''} ({where})"
    if r.malformed or r.out_of_order:
        text += f"; {r.malformed} malformed and {r.out_of_order} out-of-order messages"
    if r.trailing_bytes:
        text += f"; {r.trailing_bytes} bytes of a partial last sample not written"
    if r.removed:
        text += f"; {r.removed} older files removed"
    return text + f"; stopped: {r.error or r.stopped}"


class ProgressLine:
    """One refreshed line on a terminal: elapsed time, samples and rate,
    peak, clips, lost samples, buffer fill and the current file."""

    def __init__(self, stream: TextIO):
        self.stream = stream
        self.width = 0

    def __call__(self, elapsed: float, samples: int, peak_dbfs: float, clipped: int, lost: int,
                 fill: float, current: str | None) -> None:
        m, s = divmod(int(elapsed), 60)
        rate = samples / elapsed / 1e6 if elapsed > 0 else 0.0
        peak = f"{peak_dbfs:6.1f}" if math.isfinite(peak_dbfs) else "  -inf"
        line = (f"{m // 60:02d}:{m % 60:02d}:{s:02d}  {samples / 1e6:10.2f} Ms  {rate:7.2f} Ms/s"
                f"  peak {peak} dBFS  clip {clipped}  lost {lost}  buf {fill * 100:3.0f}%"
                f"  {os.path.basename(current) if current else '-'}")
        self.stream.write("\r" + line.ljust(self.width))
        self.stream.flush()
        self.width = len(line)

    def end(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
