"""Spectrogram rows over a range of a capture, with NumPy only.

A row covers a contiguous run of samples and holds two spectra of it: the
maximum (max-hold) and the mean of the periodograms of its Hann-windowed
frames, plus the peak instantaneous power of its samples. Frames overlap by
half, so every sample lies where some frame's window is at least 0.5, and
a short burst in a long capture shows in its row's max-hold however many
rows the range is cut into (frames reach half a frame into the neighbouring
rows, and past the ends of the capture as zeros). Samples are read from the capture row by row (bounded reads), never
the whole range at once.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

FLOOR = 1e-20  # power floor before taking dB, so silence is finite


class SampleSource(Protocol):
    """What the computations read: a sample count and bounded reads."""

    @property
    def sample_count(self) -> int: ...

    def read(self, start: int = 0, count: int | None = None) -> np.ndarray: ...


@dataclass
class Spectrogram:
    """Rows of spectra over samples [start, start + count).

    ``bounds[r]`` .. ``bounds[r + 1]`` are the samples of row r. ``max_db``
    and ``mean_db`` (rows, nfft) are in dB of power per frame, frequency
    increasing from -fs/2 (fftshifted); ``peak_db`` (rows,) is the largest
    |x|^2 of the row in dBFS. ``frames`` counts the frames each row took;
    ``covered`` says every sample of the row was in a frame.
    """

    start: int
    count: int
    nfft: int
    bounds: np.ndarray
    max_db: np.ndarray
    mean_db: np.ndarray
    peak_db: np.ndarray
    frames: np.ndarray
    covered: np.ndarray

    @property
    def rows(self) -> int:
        return len(self.bounds) - 1


def auto_nfft(count: int, rows: int, lo: int = 16, hi: int = 4096) -> int:
    """A power-of-two FFT size suited to ``rows`` rows over ``count`` samples:
    about the samples per row, so the time and frequency resolution of the
    picture match, within [lo, hi]."""
    per_row = max(1, count // max(rows, 1))
    n = 1 << max(0, per_row.bit_length() - 1)
    return int(min(hi, max(lo, n)))


def row_bounds(start: int, count: int, rows: int) -> np.ndarray:
    """Boundaries of ``rows`` rows cutting [start, start + count) evenly."""
    rows = max(1, min(rows, max(count, 1)))
    return start + (np.arange(rows + 1, dtype=np.int64) * count) // rows


def frame_power(x: np.ndarray, nfft: int, window: np.ndarray) -> np.ndarray:
    """Periodograms |FFT|^2 of the rows of ``x`` (k, nfft) times ``window``,
    fftshifted, scaled so a full-scale tone reads 0 dB; non-finite samples
    count as 0."""
    x = np.where(np.isfinite(x), x, 0).astype(np.complex64, copy=False)
    f = np.fft.fft(x * window, axis=-1)
    p = np.square(f.real, dtype=np.float32) + np.square(f.imag, dtype=np.float32)
    p *= np.float32(1.0 / float(np.sum(window, dtype=np.float64)) ** 2)
    return np.fft.fftshift(p, axes=-1)


WINDOWS = ("hann", "blackman", "rect")


def window_of(kind: str, nfft: int) -> np.ndarray:
    """A periodic window of ``nfft`` points: "hann" (copies half a frame
    apart sum to a constant), "blackman" (lower sidelobes, wider peaks) or
    "rect" (none). Half a frame from either end each is at least 0.34, so a
    sample is never left out of the rows."""
    if kind not in WINDOWS:
        raise ValueError(f"window {kind!r} is not one of {', '.join(WINDOWS)}")
    if nfft <= 2 or kind == "rect":
        return np.ones(nfft, np.float32)
    t = 2 * np.pi * np.arange(nfft) / nfft
    if kind == "hann":
        return (0.5 - 0.5 * np.cos(t)).astype(np.float32)
    return (0.42 - 0.5 * np.cos(t) + 0.08 * np.cos(2 * t)).astype(np.float32)


def _frames(lo: int, hi: int, nfft: int) -> int:
    """Frames that cover samples [lo, hi): every nfft/2 from half a frame
    before lo, so each sample lies in the middle half of one frame, where
    the Hann window is at least 0.5."""
    h = max(1, nfft // 2)
    return (hi - 1 - lo + h // 2) // h + 1


def _padded(src: SampleSource, a: int, n: int) -> np.ndarray:
    """Samples [a, a + n), zeros where that lies outside the capture."""
    total = src.sample_count
    lo, hi = max(a, 0), min(a + n, total)
    x = src.read(lo, hi - lo) if hi > lo else np.empty(0, np.complex64)
    if lo == a and len(x) == n:
        return x
    out = np.zeros(n, np.complex64)
    out[lo - a : lo - a + len(x)] = x
    return out


def _row(src: SampleSource, lo: int, hi: int, nfft: int, window: np.ndarray,
         limit: int | None) -> tuple[np.ndarray, np.ndarray, float, int, bool]:
    h = max(1, nfft // 2)
    k = _frames(lo, hi, nfft)
    if limit is None or k <= limit:  # one read: the row and half a frame either side
        first = lo - h
        x = _padded(src, first, (k - 1) * h + nfft)
        frames = np.lib.stride_tricks.sliding_window_view(x, nfft)[::h][:k]
        seg, covered = x[lo - first : hi - first], True
    else:  # too many frames: ``limit`` of them, spread over the row
        starts = np.linspace(lo, max(lo, hi - nfft), limit).astype(np.int64)
        frames = np.stack([_padded(src, int(a), nfft) for a in starts])
        seg, covered, k = frames.ravel(), False, limit
    p = frame_power(frames, nfft, window)
    seg = np.where(np.isfinite(seg), seg, 0)
    peak = float(np.max(seg.real.astype(np.float64) ** 2 + seg.imag.astype(np.float64) ** 2, initial=0.0))
    return p.max(axis=0), p.mean(axis=0), peak, k, covered


BATCH = 1 << 21  # samples of frames transformed at once


def _batch(src: SampleSource, bounds: np.ndarray, nfft: int,
           window: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Rows bounds[0]..bounds[-1] with every frame, from one read and one
    transform: per row the max-hold and mean periodograms, the peak |x|^2
    and the frame count."""
    h = max(1, nfft // 2)
    lo, hi = bounds[:-1], bounds[1:]
    k = (hi - 1 - lo + h // 2) // h + 1
    first = int(lo[0]) - h
    x = _padded(src, first, int(hi[-1] - 1 - first + h // 2) // h * h + nfft + h)
    offs = np.concatenate([np.zeros(1, np.int64), np.cumsum(k)[:-1]])
    row_of = np.repeat(np.arange(len(k)), k)
    starts = lo[row_of] - h + (np.arange(int(k.sum())) - offs[row_of]) * h - first
    frames = np.lib.stride_tricks.sliding_window_view(x, nfft)[starts]
    p = frame_power(frames, nfft, window)
    mx = np.maximum.reduceat(p, offs, axis=0)
    mean = np.add.reduceat(p, offs, axis=0) / k[:, None]
    y = x[int(lo[0]) - first : int(hi[-1]) - first]  # the rows' own samples (each row holds at least one)
    y = np.where(np.isfinite(y), y, 0)
    mag = y.real.astype(np.float64) ** 2 + y.imag.astype(np.float64) ** 2
    peak = np.maximum.reduceat(mag, lo - lo[0])
    return mx, mean, peak, k


def spectrogram_rows(
    src: SampleSource, start: int, count: int, rows: int, nfft: int, frames_per_row: int | None = None,
    window: str = "hann",
) -> tuple[Spectrogram, Iterator[int]]:
    """An empty Spectrogram and an iterator that fills it in order,
    yielding the index of each row done; so a caller can show a picture
    that refines, or stop early. With ``frames_per_row`` None every sample
    is covered; otherwise a row that needs more frames takes that many,
    spread over it. ``window`` is one of WINDOWS."""
    start = max(0, min(start, src.sample_count))
    count = max(0, min(count, src.sample_count - start))
    if count < 1:
        raise ValueError("no samples in the range")
    nfft = int(max(1, min(nfft, 1 << (max(src.sample_count, 1).bit_length() - 1))))
    bounds = row_bounds(start, count, rows)
    r = len(bounds) - 1
    sg = Spectrogram(
        start, count, nfft, bounds,
        np.full((r, nfft), np.nan, np.float32), np.full((r, nfft), np.nan, np.float32),
        np.full(r, np.nan, np.float32), np.zeros(r, np.int64), np.zeros(r, bool),
    )
    win = window_of(window, nfft)
    per_row = _frames(0, int(np.max(np.diff(bounds))), nfft)
    step = max(1, BATCH // (per_row * nfft))

    def put(i: int | slice, mx: np.ndarray, mean: np.ndarray, peak: Any, k: Any, cov: bool) -> None:
        sg.max_db[i] = 10 * np.log10(np.maximum(mx, FLOOR))
        sg.mean_db[i] = 10 * np.log10(np.maximum(mean, FLOOR))
        sg.peak_db[i] = 10 * np.log10(np.maximum(peak, FLOOR))
        sg.frames[i], sg.covered[i] = k, cov

    def fill() -> Iterator[int]:
        with np.errstate(all="ignore"):
            if frames_per_row is not None and per_row > frames_per_row:
                for i in range(r):
                    put(i, *_row(src, int(bounds[i]), int(bounds[i + 1]), nfft, win, frames_per_row))
                    yield i
                return
            for i0 in range(0, r, step):
                i1 = min(r, i0 + step)
                mx, mean, peak, k = _batch(src, bounds[i0 : i1 + 1], nfft, win)
                put(slice(i0, i1), mx, mean, peak, k, True)
                yield from range(i0, i1)

    return sg, fill()


def glance(src: SampleSource, start: int, count: int, rows: int, nfft: int) -> Spectrogram:
    """A first picture of samples [start, start + count): one frame from the
    middle of each row, all transformed at once, so it costs ``rows`` small
    reads whatever the size of the range. Rows longer than a frame are
    marked not covered."""
    sg, _ = spectrogram_rows(src, start, count, rows, nfft)
    h = sg.nfft // 2
    mids = (sg.bounds[:-1] + sg.bounds[1:]) // 2
    frames = np.stack([_padded(src, int(m) - h, sg.nfft) for m in mids])
    window = window_of("hann", sg.nfft)
    with np.errstate(all="ignore"):
        p = frame_power(frames, sg.nfft, window)
        db = (10 * np.log10(np.maximum(p, FLOOR))).astype(np.float32)
        f = np.where(np.isfinite(frames), frames, 0)
        peak = (f.real.astype(np.float64) ** 2 + f.imag.astype(np.float64) ** 2).max(axis=1)
    sg.max_db[:], sg.mean_db[:] = db, db
    sg.peak_db[:] = 10 * np.log10(np.maximum(peak, FLOOR))
    sg.frames[:] = 1
    sg.covered[:] = np.diff(sg.bounds) <= sg.nfft // 2 + 1
    return sg


def spectrogram(src: SampleSource, start: int, count: int, rows: int, nfft: int,
                frames_per_row: int | None = None, window: str = "hann") -> Spectrogram:
    """Spectrogram rows of samples [start, start + count), computed whole."""
    sg, it = spectrogram_rows(src, start, count, rows, nfft, frames_per_row, window)
    for _ in it:
        pass
    return sg


def psd(src: SampleSource, start: int, count: int, nfft: int, max_frames: int = 4096,
        window: str = "hann") -> tuple[np.ndarray, np.ndarray, int]:
    """Mean and max-hold periodogram (dB) of samples [start, start + count),
    from at most ``max_frames`` frames spread over the range, and the
    number of frames taken."""
    sg = spectrogram(src, start, count, 1, nfft, frames_per_row=max_frames, window=window)
    return sg.mean_db[0], sg.max_db[0], int(sg.frames[0])


def envelope(src: SampleSource, start: int, count: int, points: int,
             block_limit: int = 1 << 16) -> dict[str, np.ndarray]:
    """The samples of a range for a time plot: all of them (``i``, ``q``)
    when there are at most ``points``, else per bucket the min and max of I
    and Q and the max |x| (``i_min`` ...), each bucket read whole up to
    ``block_limit`` samples (longer buckets are read at their start, middle
    and end)."""
    start = max(0, min(start, src.sample_count))
    count = max(0, min(count, src.sample_count - start))
    if count <= points:
        x = src.read(start, count)
        return {"i": x.real.astype(np.float32), "q": x.imag.astype(np.float32)}
    b = row_bounds(start, count, points)
    out = {k: np.empty(len(b) - 1, np.float32) for k in ("i_min", "i_max", "q_min", "q_max", "mag_max")}
    for j in range(len(b) - 1):
        lo, hi = int(b[j]), int(b[j + 1])
        if hi - lo <= block_limit:
            x = src.read(lo, hi - lo)
        else:
            third = block_limit // 3
            mid = (lo + hi) // 2 - third // 2
            x = np.concatenate([src.read(lo, third), src.read(mid, third), src.read(hi - third, third)])
        x = np.where(np.isfinite(x), x, 0)
        out["i_min"][j], out["i_max"][j] = x.real.min(), x.real.max()
        out["q_min"][j], out["q_max"][j] = x.imag.min(), x.imag.max()
        out["mag_max"][j] = np.abs(x).max()
    return out

