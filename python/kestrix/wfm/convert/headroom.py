"""Headroom: the measuring pass that finds the backoff a peak needs, and
the count of components the complex64 step changes."""

from __future__ import annotations

import math

import numpy as np

from ..base.facts import headroom_gain
from ..io import formats
from ..io.reader import DEFAULT_BLOCK, Capture
from .result import ConvertError, Progress


def headroom_auto(cap: Capture, block: int = DEFAULT_BLOCK, start: int = 0, count: int | None = None,
                  progress: Progress | None = None) -> float:
    """The smallest backoff that brings a capture's finite peak to full scale.

    Parameters
    ----------
    cap : Capture
        The source.
    block : int
        Samples read at a time.
    start, count : int
        The range measured; ``count`` None runs to the end.
    progress : callable, optional
        Called as progress("finding peak", done, total) after each block.

    Returns
    -------
    float
        dB (>= 0) for which the writer's float32 gain keeps the peak within
        full scale.
    """
    peak = np.float32(0)
    done = 0
    total = cap.sample_count - start if count is None else count
    for b in cap.blocks(block, start, count):
        a = np.abs(b.view(np.float32))
        a = np.where(np.isfinite(a), a, np.float32(0))
        if a.size:
            peak = max(peak, a.max())
        done += len(b)
        if progress:
            progress("finding peak", done, total)
    if peak <= 1:
        return 0.0
    h = 20.0 * math.log10(float(peak))
    step = 1e-9
    # the writer rounds its gain to float32 and multiplies in float32: check that
    while np.float32(peak) * headroom_gain(h) > np.float32(1.0):
        h += step
        step *= 2
    return h


def resolve_headroom(headroom: float | str, cap: Capture, block: int, first: int, count: int,
                     progress: Progress | None) -> float:
    """dB of backoff: as given, or measured for "auto"."""
    if headroom == "auto":
        headroom = headroom_auto(cap, block, first, count, progress)
    if isinstance(headroom, str) or not math.isfinite(headroom):
        raise ConvertError(f"headroom {headroom!r} is not a finite number of dB or 'auto'")
    return float(headroom)


class LossMeter:
    """Components of an input wider than float32 (cf64, ci32 and the like)
    that the complex64 step changes: float64 values that are not floats,
    32-bit codes that the float no longer gives back when rounded at full
    scale."""

    def __init__(self, fmt: formats.Format):
        self.wire = fmt
        self.changed = 0
        self.largest = 0.0

    @staticmethod
    def wanted(fmt: formats.Format) -> bool:
        return fmt.component_bytes >= (4 if fmt.is_integer else 8)

    def add(self, raw: np.ndarray, unit: np.ndarray) -> None:
        back = unit.view(np.float32).reshape(-1, 2)[:, : raw.shape[1]].astype(np.float64)
        exact = raw.astype(np.float64)
        if self.wire.is_integer:
            back *= self.wire.full_scale
            if isinstance(self.wire, formats.SampleFormat) and self.wire.kind == "u":
                exact -= self.wire.full_scale  # offset binary: codes about the middle
        with np.errstate(invalid="ignore"):
            diff = np.abs(exact - back)
        diff[np.isnan(exact) & np.isnan(back)] = 0.0
        # a code is held while rounding the float at full scale gives it back
        moved = diff >= 0.5 if self.wire.is_integer else diff != 0
        self.changed += int(np.count_nonzero(moved))
        if moved.any():
            self.largest = max(self.largest, float(np.max(diff[moved])))
