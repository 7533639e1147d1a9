"""Power spectral density and spectrogram of a capture, drawn headless.

Both come from the spectrogram rows of ``kestrix.wfm.dsp`` over every
sample of the range: the spectrogram shows each row's max-hold, so a burst
shorter than a row still shows, and the PSD is the mean of every frame
with the max-hold over the range beside it. Annotations are drawn as boxes
(across the band where they state no edges), capture segments as lines.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from ..base.errors import MissingExtra
from ..dsp import Spectrogram, spectrogram_rows
from ..io.reader import Capture
from ..io.staging import Staging

MAX_ROWS = 512  # spectrogram rows; each covers its share of the range whole
MAX_NFFT = 8192  # each row holds two nfft-long float32 spectra; bounds memory and time


def image_format(path: str) -> str:
    """The image format that ``path``'s suffix names (png, svg, pdf, ...);
    ValueError naming the formats there are when it names none."""
    from matplotlib.figure import Figure

    kinds = Figure().canvas.get_supported_filetypes()
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    if suffix not in kinds:
        raise ValueError(f"{path}: name an image file ending in one of ." + ", .".join(sorted(kinds)))
    return suffix


def rows_of(cap: Capture, start: int, count: int, nfft: int,
            progress: Callable[[int, int], None] | None = None) -> Spectrogram:
    """Spectrogram rows of samples [start, start + count), every sample in a
    frame; ``progress`` is called with the rows done and their total."""
    if count < 2:
        raise ValueError(f"{cap.path}: {count} samples are too few to plot")
    nfft = min(nfft, 1 << (count.bit_length() - 1))
    sg, rows = spectrogram_rows(cap, start, count, max(1, min(MAX_ROWS, count // nfft)), nfft)
    for i in rows:
        if progress is not None:
            progress(i + 1, sg.rows)
    return sg


def plot_capture(cap: Capture, path: str, nfft: int = 1024, start: int = 0, count: int | None = None,
                 progress: Callable[[int, int], None] | None = None) -> int:
    """Write an image: power spectral density above, spectrogram below, of
    samples [start, start + count) (to the end when count is None).

    Axes are in Hz (absolute when the centre frequency is known) and seconds
    (samples when the rate is not known).

    Parameters
    ----------
    cap : Capture
        What to draw.
    path : str
        The image to write; its suffix names the format (.png, .svg, .pdf, ...).
    nfft : int
        FFT length of both plots.
    start, count : int
        The range drawn.
    progress : callable, optional
        Called with the spectrogram rows done and their total.

    Returns
    -------
    int
        The samples drawn.

    Raises
    ------
    ValueError
        The capture cannot be drawn (the message names it), or ``path``
        names no image format.
    OSError
        The image cannot be written (the message names ``path``).
    ImportError
        matplotlib is not installed (the ``plot`` extra).
    """
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise MissingExtra("plotting", "plot") from None
    fmt = image_format(path)
    if not 16 <= nfft <= MAX_NFFT:
        raise ValueError(f"nfft {nfft} is outside 16..{MAX_NFFT}")
    start = max(0, min(start, cap.sample_count))
    count = cap.sample_count - start if count is None else max(0, min(count, cap.sample_count - start))
    try:
        with np.errstate(all="ignore"):
            fig = figure(cap, start, count, nfft, Figure, FigureCanvasAgg, progress)
    except (ValueError, ArithmeticError, OverflowError) as e:
        if str(e).startswith(cap.path):
            raise
        raise ValueError(f"{cap.path}: cannot plot this capture ({' '.join(str(e).split())})") from None

    # staged beside the target and committed whole
    stage = Staging(path, False)
    try:
        fig.savefig(stage.path, format=fmt, dpi=100)
    except OSError as e:
        stage.discard()
        # name the file asked for, not the temporary one
        raise OSError(e.errno, e.strerror or str(e), path) from None
    except (ValueError, ArithmeticError) as e:  # drawing happens here, in savefig
        stage.discard()
        raise ValueError(f"{cap.path}: cannot plot this capture ({' '.join(str(e).split())})") from None
    except BaseException:
        stage.discard()
        raise
    stage.commit()
    return count


def _axis_problem(f_axis: np.ndarray, t_span: float) -> str | None:
    if not (np.all(np.isfinite(f_axis)) and np.all(np.diff(f_axis) > 0)):
        return "its frequencies cannot be told apart on an axis"
    if not (math.isfinite(t_span) and t_span > 1e-300):
        return "its duration cannot be drawn on an axis"
    return None


def _units(cap: Capture, nfft: int) -> tuple[np.ndarray, float, str]:
    """Bin frequencies in display units, the scale (Hz per unit) and the unit."""
    fs = cap.fs
    if fs is not None and fs < 0:
        raise ValueError(f"{cap.path}: cannot plot at {fs:g} Hz: the sample rate is negative")
    freqs = np.fft.fftshift(np.fft.fftfreq(nfft, d=1.0 / fs if fs else 1.0))
    if fs and cap.fc:
        freqs = freqs + cap.fc
    if not fs:
        return freqs, 1.0, "cycles/sample"
    top = float(np.max(np.abs(freqs)))
    scale, unit = next(((s, u) for s, u in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")) if top >= s), (1.0, "Hz"))
    return freqs / scale, scale, unit


def figure(cap: Capture, start: int, count: int, nfft: int, Figure: Any, FigureCanvasAgg: Any,
           progress: Callable[[int, int], None] | None = None) -> Any:
    """The matplotlib figure of samples [start, start + count)."""
    sg = rows_of(cap, start, count, nfft, progress)
    f_axis, fscale, funit = _units(cap, sg.nfft)
    fs = cap.fs
    tdiv = fs if fs else 1.0
    t0, t1 = start / tdiv, (start + count) / tdiv
    problem = _axis_problem(f_axis, t1 - t0)
    if problem:
        rate = f" at {fs:g} Hz" if fs else ""
        raise ValueError(f"{cap.path}: cannot plot{rate}: {problem}")

    weights = sg.frames / max(int(sg.frames.sum()), 1)
    mean_db = 10 * np.log10(np.maximum((10 ** (sg.mean_db.astype(np.float64) / 10) * weights[:, None]).sum(axis=0), 1e-20))
    max_db = sg.max_db.max(axis=0)
    finite = sg.max_db[np.isfinite(sg.max_db)]
    vmax = float(np.max(finite)) if finite.size else 0.0
    vmin = max(float(np.percentile(finite, 5)) if finite.size else vmax - 100, vmax - 120)

    fig = Figure(figsize=(10, 8), layout="constrained")
    FigureCanvasAgg(fig)
    ax1, ax2 = fig.subplots(2, 1, height_ratios=(1, 2))
    ax1.plot(f_axis, mean_db, linewidth=0.8, label="mean")
    ax1.plot(f_axis, max_db, linewidth=0.6, label="max-hold", alpha=0.8)
    ax1.set_xlim(f_axis[0], f_axis[-1])
    ax1.set_xlabel(f"frequency ({funit})" + (" absolute" if fs and cap.fc else ""))
    ax1.set_ylabel(f"power (dBFS per bin of {sg.nfft})")
    ax1.grid(True, alpha=0.3)
    ax1.legend(loc="upper right", fontsize="small")
    title = f"{os.path.basename(cap.meta_path or cap.header_path or cap.path)}: {cap.container}"
    title += f" {cap.sample_type}, samples {start}..{start + count - 1} of {cap.sample_count}"
    if fs:
        title += f" at {fs:g} Hz"
    if cap.datetime:
        title += f", start {cap.datetime}"
    ax1.set_title(title, fontsize="medium")
    half = (f_axis[1] - f_axis[0]) / 2 if sg.nfft > 1 else 0.5
    im = ax2.imshow(sg.max_db, aspect="auto", origin="lower", interpolation="nearest",
                    extent=(f_axis[0] - half, f_axis[-1] + half, t0, t1), vmin=vmin, vmax=vmax, cmap="viridis")
    ax2.set_xlabel(f"frequency ({funit})")
    ax2.set_ylabel("time (s)" if fs else "time (samples)")
    fig.colorbar(im, ax=ax2, label="max-hold per row (dBFS per bin)")
    _marks(ax2, cap, start, count, (f_axis[0] - half, f_axis[-1] + half), fscale, tdiv)
    return fig


def _marks(ax: Any, cap: Capture, start: int, count: int, band: tuple[float, float], fscale: float, tdiv: float) -> None:
    """Annotations as boxes with their labels, capture segments as lines."""
    from matplotlib.patches import Rectangle

    end = start + count
    for seg in cap.captures[1:]:
        s = seg.get("core:sample_start")
        if isinstance(s, int) and start < s < end:
            ax.axhline(s / tdiv, color="magenta", linestyle="--", linewidth=0.8)
    for a in cap.annotations:
        s, n = a.get("core:sample_start"), a.get("core:sample_count", 0)
        if not isinstance(s, int) or not isinstance(n, int) or s >= end or s + n <= start:
            continue
        lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        x0, x1 = band
        if cap.fs and isinstance(lo, (int, float)) and isinstance(hi, (int, float)):
            x0, x1 = lo / fscale, hi / fscale
        ax.add_patch(Rectangle((x0, s / tdiv), x1 - x0, max(n, 1) / tdiv, fill=False, edgecolor="red", linewidth=1))
        label = a.get("core:label")
        if isinstance(label, str) and label:
            ax.text(x0, (s + n) / tdiv, label, color="red", fontsize="small", va="bottom", clip_on=True)
