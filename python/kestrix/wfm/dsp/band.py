"""One frequency band of a capture: mixed to 0 Hz, low-pass filtered, and
either decimated (the band at baseband) or mixed back (the band alone, at
the capture's rate and centre).

The filter is a linear-phase Kaiser-windowed sinc, flat to within 0.001 dB
over the band and at least 90 dB down from a quarter of the band's width
beyond its edges. It is applied centred: output sample k stands for input
sample ``first + k * decimation``, so times, segments and annotations stay
where they were. The filter reaches half its length past both ends of the
range, into the capture's own samples where there are some and zeros past
the capture's ends. Convolution is by FFT (overlap-save), so a narrow band's
long filter costs little more than a wide band's short one; memory is
bounded by the FFT size and the read block, whatever the range.
"""

from __future__ import annotations

import cmath
import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

ATTENUATION_DB = 90.0
TRANSITION = 0.25  # of the band's width, beyond each edge
MAX_TAPS = (1 << 17) + 1  # a narrower band widens its transition instead
MIN_FFT = 1 << 16


@dataclass(frozen=True)
class BandPlan:
    """How a band is taken out of samples at rate ``fs``.

    ``offset`` is the band's centre less the capture's centre frequency
    (Hz), ``width`` its width (Hz); ``decimation`` is 1 unless the band is
    shifted to baseband; ``taps`` is the low-pass filter (odd length, unit
    gain at 0 Hz)."""

    fs: float
    offset: float
    width: float
    baseband: bool
    decimation: int
    taps: np.ndarray

    @property
    def out_rate(self) -> float:
        return self.fs / self.decimation

    @property
    def reach(self) -> int:
        """Samples the filter reaches past each end of a range."""
        return (len(self.taps) - 1) // 2

    def out_count(self, count: int) -> int:
        """Output samples of ``count`` input samples."""
        return -(-count // self.decimation)


def lowpass(cutoff: float, transition: float, max_taps: int = MAX_TAPS) -> np.ndarray:
    """A Kaiser-windowed sinc with its -6 dB point at ``cutoff`` and
    ATTENUATION_DB from ``cutoff + transition / 2`` (both in cycles per
    sample); odd length, at most ``max_taps``, unit gain at 0 Hz."""
    n = math.ceil((ATTENUATION_DB - 7.95) / (14.36 * transition)) + 1
    n = min(n | 1, max_taps | 1)
    beta = 0.1102 * (ATTENUATION_DB - 8.7)
    m = np.arange(n) - (n - 1) / 2
    h: np.ndarray = 2 * cutoff * np.sinc(2 * cutoff * m) * np.kaiser(n, beta)
    h /= h.sum()
    return h


def band_plan(fs: float, offset: float, width: float, *, baseband: bool) -> BandPlan:
    """The plan for the band ``offset ± width / 2`` of samples at ``fs``.

    Shifted to baseband, the band is decimated by the largest integer that
    keeps it and its transitions clear of aliases (the output rate is at
    least 1.25 times the width).

    Raises
    ------
    ValueError
        The rate or band is not finite, the width is not positive, or the
        band reaches past the capture's span (centre ± fs / 2).
    """
    if not all(map(math.isfinite, (fs, offset, width))) or fs <= 0:
        raise ValueError("the band and the sample rate must be finite numbers")
    if width <= 0:
        raise ValueError("the band's upper edge must lie above its lower edge")
    if abs(offset) + width / 2 > fs / 2 * (1 + 1e-9):
        raise ValueError(f"the band reaches past the capture's span (centre ± {fs / 2:.9g} Hz)")
    half = width / 2 / fs
    least = (ATTENUATION_DB - 7.95) / (14.36 * (MAX_TAPS - 1))
    tw = max(TRANSITION * width / fs, least)
    cutoff = min(half + tw / 2, 0.5)
    taps = lowpass(cutoff, tw) if cutoff < 0.5 else np.ones(1)
    decimation = max(1, math.floor(1 / (2 * half + tw))) if baseband else 1
    return BandPlan(fs, offset, width, baseband, decimation, taps)


def band_blocks(read: Callable[[int, int], np.ndarray], total: int, first: int, count: int, plan: BandPlan,
                block: int = 1 << 18, origin: int | None = None) -> Iterator[np.ndarray]:
    """The band of samples [first, first + count) of a capture.

    Parameters
    ----------
    read : callable
        ``read(start, n)`` returns the capture's samples [start, start + n)
        as complex64 (``Capture.read``).
    total : int
        The capture's sample count.
    first, count : int
        The range, within the capture.
    plan : BandPlan
    block : int
        Samples read at a time.
    origin : int, optional
        The sample the mixers' phase counts from (default ``first``), so
        pieces of one band taken apart join up exactly.

    Yields
    ------
    numpy.ndarray
        complex64 blocks, ``plan.out_count(count)`` samples in all.
    """
    m = plan.reach
    a, b = max(0, first - m), min(total, first + count + m)
    pad_left, pad_right = m - (first - a), m - (b - first - count)
    step = plan.offset / plan.fs
    n0 = first - (first if origin is None else origin)
    mixed = _mixed(_padded(read, a, b, pad_left, pad_right, block), -step, n0 - m)
    kept = _decimated(_overlap_save(mixed, plan.taps), plan.decimation)
    if plan.baseband:
        yield from (np.ascontiguousarray(y, np.complex64) for y in kept)
        return
    for y in _mixed(kept, step, n0):
        yield np.ascontiguousarray(y, np.complex64)


def _padded(read: Callable[[int, int], np.ndarray], a: int, b: int, left: int, right: int,
            block: int) -> Iterator[np.ndarray]:
    if left:
        yield np.zeros(left, np.complex64)
    for s in range(a, b, block):
        yield read(s, min(block, b - s)).astype(np.complex64, copy=False)
    if right:
        yield np.zeros(right, np.complex64)


def _mixed(parts: Iterator[np.ndarray], step: float, n0: int) -> Iterator[np.ndarray]:
    """Each part times exp(2πi·step·n), n counting on from ``n0``; the
    phase is carried as a fraction of a turn from part to part, so it stays
    exact over long captures, and each part reuses one table of phasors."""
    turn = float(Fraction(step) * n0 % 1)
    table = np.ones(0, np.complex64)
    for x in parts:
        if step:
            if len(x) > len(table):
                table = np.exp(2j * np.pi * step * np.arange(len(x))).astype(np.complex64)
            x = x * table[: len(x)]
            x *= np.complex64(cmath.exp(2j * math.pi * turn))
            turn = math.fmod(turn + step * len(x), 1.0)
        yield x


def _overlap_save(parts: Iterator[np.ndarray], taps: np.ndarray) -> Iterator[np.ndarray]:
    """The valid part of the convolution of the stream with ``taps``:
    len(stream) - len(taps) + 1 samples."""
    n = len(taps)
    if n == 1:
        yield from (x * taps[0] for x in parts)
        return
    size = max(MIN_FFT, 1 << (8 * n - 1).bit_length())
    spectrum = np.fft.fft(taps, size).astype(np.complex64)
    new = size - (n - 1)
    buf = np.empty(0, np.complex64)
    for x in parts:
        buf = np.concatenate((buf, x))
        while len(buf) >= size:
            yield np.fft.ifft(np.fft.fft(buf[:size]) * spectrum)[n - 1 :]
            buf = buf[new:]
    if len(buf) >= n:
        yield np.fft.ifft(np.fft.fft(buf, size) * spectrum)[n - 1 : len(buf)]


def _decimated(parts: Iterator[np.ndarray], d: int) -> Iterator[np.ndarray]:
    """Every d-th sample, from the first."""
    if d == 1:
        yield from parts
        return
    skip = 0
    for y in parts:
        out = y[skip::d]
        skip = (skip - len(y)) % d
        if len(out):
            yield out
