"""What each recording's metadata says beyond rate, frequency and start
time: the global fields (--meta, the recorder, where the start time came
from), the index of its first sample in the whole stream, and its gaps.

The fields are added to the metadata document the writer wrote at close,
which is replaced atomically (a temporary file renamed over it).
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import secrets
import time
from fractions import Fraction
from typing import Any

from .._version import __version__

RECORDER = f"kestrix.wfm {__version__} record"
NAMESPACE = {"name": "wfm", "version": "1.0.0", "optional": True}
T0_SOURCE_KEY = "wfm:t0_source"  # "host clock at first sample" or "stated"


def time_text(t: Fraction) -> str:
    """Exact UNIX seconds as SigMF datetime text, truncated to nanoseconds
    (six digits when they are enough, as the writer writes)."""
    whole = math.floor(t)
    ns = math.floor((t - whole) * 10**9)
    y, mo, d, h, mi, s = time.gmtime(whole)[:6]
    frac = f"{ns // 1000:06d}" if ns % 1000 == 0 else f"{ns:09d}"
    return f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.{frac}Z"


def writer_t0(t: Fraction) -> float:
    """The double to hand the writer for start time `t`: the middle of its
    microsecond, so the writer's truncation to microseconds gives exactly
    floor(t) in microseconds, whatever the double's rounding."""
    us = math.floor(t * 10**6)
    return float(Fraction(2 * us + 1, 2 * 10**6))


class Story:
    """The metadata of one recording, beyond what the writer states."""

    def __init__(self, meta_path: str | None, fields: dict[str, Any], global_index: int,
                 t0: Fraction | None, fs: float, fc: float | None):
        self.meta_path = meta_path
        self.fields = fields
        self.global_index = global_index
        self.t0 = t0  # start time of sample 0 of the stream
        self.fs = Fraction(fs)
        self.fc = fc
        self.gaps: list[tuple[int, int]] = []  # (sample in this file, global index of it)

    def gap(self, at: int, global_index: int) -> None:
        """The sample `at` of this file is sample `global_index` of the stream."""
        if self.gaps and self.gaps[-1][0] == at:
            self.gaps[-1] = (at, global_index)
        else:
            self.gaps.append((at, global_index))

    def _segment(self, at: int, gi: int) -> dict[str, Any]:
        seg: dict[str, Any] = {"core:sample_start": at, "core:global_index": gi}
        if self.t0 is not None:
            seg["core:datetime"] = time_text(self.t0 + gi / self.fs)
        if self.fc:
            seg["core:frequency"] = self.fc
        return seg

    def finish(self) -> None:
        """Adds the fields to the metadata file the writer wrote."""
        if self.meta_path is None or not os.path.exists(self.meta_path):
            return
        with open(self.meta_path, "rb") as f:
            doc = json.load(f)
        glob = doc["global"]
        glob.update(self.fields)
        for ns in sorted({k.split(":", 1)[0] for k in self.fields} - {"core"}):
            exts = glob.setdefault("core:extensions", [])
            if not any(e.get("name") == ns for e in exts):
                exts.append({**NAMESPACE, "name": ns})
        caps = doc.get("captures") or [{"core:sample_start": 0}]
        caps[0]["core:global_index"] = self.global_index
        caps += [self._segment(at, gi) for at, gi in self.gaps]
        doc["captures"] = caps
        replace_text(self.meta_path, json.dumps(doc, separators=(",", ":"), allow_nan=False))


def replace_text(path: str, text: str) -> None:
    """Writes `path` through a temporary file in its folder and a rename, so
    a reader sees the old document or the new one, never a part."""
    folder, name = os.path.split(path)
    tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
    try:
        with open(tmp, "w", encoding="ascii") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
