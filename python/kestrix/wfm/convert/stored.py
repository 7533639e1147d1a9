"""Samples of a type the writer has no wire type for (cu8, ri16, cu16, ...),
copied as they are stored into the data file the writer opened and closed
empty, with the type stated in the metadata the writer made."""

from __future__ import annotations

import json
import math

import numpy as np

from ..io.checksum import Follower
from ..io.formats import decode
from ..io.sigmf import format_datatype
from .plan import Plan
from .result import ConversionResult, Progress


def copy_stored(plan: Plan, path: str, follow: Follower | None, result: ConversionResult,
                progress: Progress | None, block: int) -> None:
    """Every stored value of the range, byte for byte (byte-swapped only
    when another byte order was asked for); the peak is metered at unit
    scale as the reader decodes it."""
    cap = plan.source
    dtype = cap.wire.component_dtype(plan.target.endian)
    peak = 0.0
    with open(path, "r+b") as f:
        f.truncate(0)
        for raw in cap.raw_blocks(block, plan.first, plan.count):
            f.write(np.ascontiguousarray(raw, dtype=dtype).tobytes())
            unit = decode(raw, cap.wire)
            if unit.size:
                peak = max(peak, float(np.fmax.reduce(np.abs(unit.view(np.float32)), initial=0.0)))
            result.samples += len(raw)
            if follow:
                f.flush()
                follow.update()
            if progress:
                progress("converting", result.samples, plan.count)
    result.peak_dbfs = 20.0 * math.log10(peak) if peak > 0 else -math.inf
    result.clipped, result.clip_fraction = False, 0.0


def state_datatype(meta: str, name: str, endian: str | None) -> None:
    """Sets core:datatype in the metadata file the writer made."""
    with open(meta, "rb") as f:
        doc = json.load(f)
    doc["global"]["core:datatype"] = format_datatype(name, endian)
    with open(meta, "w", encoding="ascii") as f:
        f.write(json.dumps(doc, separators=(",", ":"), allow_nan=False))


def requantised(plan: Plan, staged: str, block: int) -> str | None:
    """For a type the writer has no wire type for, written in one it has:
    how many components the written file no longer holds at the source's
    unit-scale value, read back from ``staged`` (None when none changed)."""
    from ..io.reader import read

    cap, t = plan.source, plan.target
    out = read(staged, in_type=t.sample_type, endian=t.endian if t.container != "csv" else None)
    changed, largest, total = 0, 0.0, 0
    for a, b in zip(cap.blocks(block, plan.first, plan.count), out.blocks(block), strict=True):
        x, y = a.view(np.float32), b.view(np.float32)
        with np.errstate(invalid="ignore"):
            diff = np.abs(x.astype(np.float64) - y)
        moved = (diff != 0) & ~(np.isnan(x) & np.isnan(y))
        changed += int(np.count_nonzero(moved))
        total += x.size
        if moved.any():
            largest = max(largest, float(np.nanmax(np.where(moved, diff, 0.0))))
    if not changed:
        return None
    return (f"{cap.sample_type} values requantised to {t.sample_type}: {changed} of {total} components"
            f" changed, by up to {largest:.3g} at unit scale")
