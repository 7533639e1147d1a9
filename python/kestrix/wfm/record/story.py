"""What each recording's metadata says beyond rate, frequency and start
time: the global fields (--meta, the recorder, where the start time came
from), its gaps, and where it lies in the whole stream.

The writer states them as they happen, so every checkpoint carries them:
its `core:global_index` counts from the stream's first sample (the writer
is opened with the file's first index), and each gap's segment states its
start time exactly, taken from that index.
"""

from __future__ import annotations

import contextlib
import math
import os
import secrets
import time
from fractions import Fraction
from typing import Any

from wfm_writer import Writer

from .._version import __version__

RECORDER = f"kestrix.wfm {__version__} record"
T0_SOURCE_KEY = "wfm:t0_source"  # "host clock at first sample" or "stated"


def time_text(t: Fraction) -> str:
    """Exact UNIX seconds as SigMF datetime text, truncated to microseconds
    as the writer writes."""
    us = math.floor(t * 10**6)
    whole, frac = divmod(us, 10**6)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + f".{frac:06d}Z"


def writer_t0(t: Fraction) -> float:
    """The double to hand the writer for start time `t`: the middle of its
    microsecond, so the writer's truncation to microseconds gives exactly
    floor(t) in microseconds, whatever the double's rounding."""
    us = math.floor(t * 10**6)
    return float(Fraction(2 * us + 1, 2 * 10**6))


class Story:
    """The metadata of one recording, beyond what the writer's arguments state."""

    def __init__(self, writer: Writer, meta_path: str | None, fields: dict[str, Any], t0: Fraction | None,
                 fs: float, checkpoint: bool):
        self.w = writer
        self.meta_path = meta_path  # None: the container has no metadata document
        self.t0 = t0  # start time of the stream's first sample
        self.fs = Fraction(fs)
        if meta_path is not None:
            for key, value in fields.items():
                writer.set_global_field(key, value)
            if checkpoint:  # the document written at open, now with the fields
                writer.checkpoint()

    def gap(self, lost: int, index: int) -> None:
        """`lost` samples are missing before the next one written, whose
        stream index is `index`."""
        if self.meta_path is None:
            return
        self.w.mark_gap(lost)
        if self.t0 is not None:
            # near the document's size limit the writer's own time, within a microsecond, stays
            with contextlib.suppress(ValueError):
                self.w.add_capture(t0=writer_t0(self.t0 + index / self.fs))


def replace_text(path: str, text: str, durable: bool = False) -> None:
    """Writes `path` through a temporary file in its folder and a rename, so
    a reader sees the old document or the new one, never a part; `durable`
    syncs the document before the rename and the folder after."""
    folder, name = os.path.split(path)
    tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
    try:
        with open(tmp, "w", encoding="ascii") as f:
            f.write(text)
            if durable:
                f.flush()
                os.fsync(f.fileno())
        os.replace(tmp, path)
        if durable:
            fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
