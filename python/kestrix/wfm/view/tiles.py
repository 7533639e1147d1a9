"""What the page draws, computed from a capture: the overview of the whole
capture (refined in the background), spectrograms of a view, time plots and
spectra of a range, as JSON-ready dicts (arrays as base64 float32)."""

from __future__ import annotations

import base64
import threading
from collections.abc import Iterator
from typing import Any

import numpy as np

from ..dsp import SampleSource, Spectrogram, auto_nfft, envelope, glance, psd, spectrogram, spectrogram_rows

OVERVIEW_ROWS = 1024
OVERVIEW_NFFT = 512
VIEW_FRAMES = 32  # frames per row a view takes before it is drawn from the overview instead
CROP_ROWS = 64  # overview rows a view must span to be drawn from them
SAMPLED_FRAMES = 4096  # frames of a view that neither can cover
MAX_ROWS = 4096
AUTO_MIN_NFFT = 256
MAX_NFFT = 16384
MAX_POINTS = 1 << 16
MAX_IQ = 1 << 20  # samples of a selection the constellation takes


def b64(a: np.ndarray) -> str:
    """Little-endian float32 bytes of ``a`` in base64 (NaN where unknown)."""
    return base64.b64encode(np.ascontiguousarray(a, "<f4").tobytes()).decode("ascii")


def spectrogram_json(sg: Spectrogram, source: str) -> dict[str, Any]:
    return {
        "start": sg.start, "count": sg.count, "nfft": sg.nfft, "rows": sg.rows, "source": source,
        "bounds": sg.bounds.tolist(), "max_db": b64(sg.max_db), "mean_db": b64(sg.mean_db),
        "peak_db": b64(sg.peak_db), "covered": int(np.count_nonzero(sg.covered)),
        "sampled": int(np.count_nonzero(~sg.covered & (sg.frames > 0))),
    }


class Overview:
    """The overview of one capture: a quick picture from one frame per row,
    then every row recomputed from all its samples by ``refine()``."""

    def __init__(self, src: SampleSource) -> None:
        n = src.sample_count
        nfft = int(min(OVERVIEW_NFFT, max(16, 1 << max(0, (n // 8).bit_length() - 1))))
        rows = max(1, min(OVERVIEW_ROWS, n // nfft))
        self.src = src
        self.lock = threading.Lock()
        self.sg = glance(src, 0, n, rows, nfft)
        self.complete = bool(self.sg.covered.all())

    def refine(self, stop: threading.Event) -> Iterator[int]:
        """Recompute every row from all its samples, one row per step."""
        if self.complete:
            return
        full, it = spectrogram_rows(self.src, 0, self.sg.count, self.sg.rows, self.sg.nfft)
        for i in it:
            if stop.is_set():
                return
            with self.lock:
                for name in ("max_db", "mean_db", "peak_db", "frames", "covered"):
                    getattr(self.sg, name)[i] = getattr(full, name)[i]
            yield i
        self.complete = True

    def json(self) -> dict[str, Any]:
        with self.lock:
            d = spectrogram_json(self.sg, "overview")
        d["complete"] = self.complete
        return d

    def crop(self, start: int, count: int, rows: int) -> Spectrogram | None:
        """The rows of a complete overview that a view spans, when it spans
        at least ``rows`` of them; None otherwise."""
        sg = self.sg
        if not self.complete or count // max(rows, 1) < int(np.max(np.diff(sg.bounds))):
            return None
        first = int(np.searchsorted(sg.bounds, start, "right")) - 1
        last = int(np.searchsorted(sg.bounds, start + count, "left"))
        first, last = max(first, 0), min(max(last, first + 1), sg.rows)
        with self.lock:
            return Spectrogram(
                start, count, sg.nfft, sg.bounds[first : last + 1].copy(), sg.max_db[first:last].copy(),
                sg.mean_db[first:last].copy(), sg.peak_db[first:last].copy(), sg.frames[first:last].copy(),
                sg.covered[first:last].copy(),
            )


def view(src: SampleSource, ov: Overview | None, start: int, count: int, rows: int, nfft: int,
         window: str = "hann") -> dict[str, Any]:
    """The spectrogram of samples [start, start + count) in ``rows`` rows at
    FFT size ``nfft`` (0: chosen from the view). Every frame is taken when a
    row needs at most VIEW_FRAMES of them; beyond that the complete
    overview's rows serve when the view spans at least CROP_ROWS of them,
    and otherwise a few frames spread over each row (SAMPLED_FRAMES in all)."""
    rows = max(1, min(rows, MAX_ROWS))
    # automatic: about a row's samples, and at least AUTO_MIN_NFFT bins so narrow signals stay apart
    nfft = auto_nfft(count, rows, lo=AUTO_MIN_NFFT) if nfft <= 0 else min(nfft, MAX_NFFT)
    if 2 * (count // rows) > VIEW_FRAMES * nfft:
        if ov is not None and window == "hann":
            sg = ov.crop(start, count, CROP_ROWS)
            if sg is not None:
                return spectrogram_json(sg, "overview")
        sg = spectrogram(src, start, count, rows, nfft, max(1, SAMPLED_FRAMES // rows), window)
        return spectrogram_json(sg, "view")
    return spectrogram_json(spectrogram(src, start, count, rows, nfft, window=window), "view")


def samples(src: SampleSource, start: int, count: int, points: int) -> dict[str, Any]:
    """A time plot of a range: every sample, or per-bucket extremes."""
    env = envelope(src, start, count, max(2, min(points, MAX_POINTS)))
    return {"start": start, "count": count, **{k: b64(v) for k, v in env.items()}}


def spectrum(src: SampleSource, start: int, count: int, nfft: int, window: str = "hann") -> dict[str, Any]:
    """Mean and max-hold PSD of a range."""
    nfft = auto_nfft(count, 8, 64, 4096) if nfft <= 0 else min(nfft, MAX_NFFT)
    mean_db, max_db, frames = psd(src, start, count, nfft, window=window)
    return {"start": start, "count": count, "nfft": len(mean_db), "frames": frames,
            "mean_db": b64(mean_db), "max_db": b64(max_db)}


def constellation(src: SampleSource, start: int, count: int, points: int) -> dict[str, Any]:
    """Up to ``points`` samples of a range for an IQ plot, in evenly spaced runs."""
    points = max(1, min(points, MAX_IQ))
    start = max(0, min(start, src.sample_count))
    count = max(0, min(count, src.sample_count - start))
    if count <= points:
        x = src.read(start, count)
    else:
        runs = 64
        per = max(1, points // runs)
        x = np.concatenate([src.read(int(a), per) for a in np.linspace(start, start + count - per, runs)])
    return {"start": start, "count": count, "i": b64(x.real), "q": b64(x.imag)}
