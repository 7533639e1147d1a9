"""What CSV text with nine decimals does to cf32 values: the output is read
back as the reader reads it and compared with what the writer was given."""

from __future__ import annotations

import numpy as np

from ..base.facts import headroom_gain
from ..io.formats import decode
from ..io.reader import read
from .plan import Plan


def _bits(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float32).reshape(-1).view(np.uint32)


def csv_text_loss(plan: Plan, written: str, exact: bool, headroom: float, block: int) -> tuple[int, float]:
    """(components whose value the text changed, the largest change at unit
    scale) for a cf32 CSV output at ``written``; NaN stays NaN."""
    back = read(written, sample_type="cf32")
    gain = headroom_gain(headroom)
    changed, largest, pos = 0, 0.0, 0
    for raw in plan.source.raw_blocks(block, plan.first, plan.count):
        if exact:
            want = np.asarray(raw, dtype=np.float32)
        else:
            want = decode(raw, plan.source.wire).view(np.float32).reshape(-1, 2) * gain
        got = np.asarray(back.raw[pos : pos + len(raw)], dtype=np.float32).reshape(want.shape)
        pos += len(raw)
        moved = (_bits(want) != _bits(got)) & ~(np.isnan(want.reshape(-1)) & np.isnan(got.reshape(-1)))
        if moved.any():
            changed += int(np.count_nonzero(moved))
            with np.errstate(invalid="ignore", over="ignore"):
                diff = np.abs(want.reshape(-1)[moved].astype(np.float64) - got.reshape(-1)[moved])
            largest = max(largest, float(np.nanmax(diff)) if np.isfinite(diff).any() else largest)
    return changed, largest
