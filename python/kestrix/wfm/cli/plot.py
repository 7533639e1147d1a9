"""Power spectral density and spectrogram of a capture, drawn headless."""

from __future__ import annotations

import math
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from ..base.errors import MissingExtra
from ..io.reader import Capture
from ..io.staging import Staging

MAX_FRAMES = 512  # spectrogram columns; frames are spread over long captures
MAX_NFFT = 8192  # the spectrogram holds MAX_FRAMES x nfft float64 values (32 MiB at most)


def spectra(cap: Capture, nfft: int = 1024, max_frames: int = MAX_FRAMES,
            progress: Callable[[int, int], None] | None = None) -> tuple[np.ndarray, np.ndarray]:
    """Frame starts and their periodograms (|FFT|^2 of Hann-windowed frames,
    shifted so that frequency increases from -fs/2), shape (frames, nfft).
    ``progress`` is called with the frames done and their total."""
    if not 16 <= nfft <= MAX_NFFT:
        raise ValueError(f"nfft {nfft} is outside 16..{MAX_NFFT}")
    n = cap.sample_count
    if n < 2:
        raise ValueError(f"{cap.path}: {n} samples are too few to plot")
    nfft = min(nfft, 1 << (n.bit_length() - 1))
    count = n // nfft
    starts = np.arange(count) * nfft
    if count > max_frames:
        starts = np.linspace(0, n - nfft, max_frames).astype(np.int64)
    win = np.hanning(nfft).astype(np.float32)
    out = np.empty((len(starts), nfft), np.float64)
    for i, s in enumerate(starts):
        x = cap.read(int(s), nfft)
        x = np.where(np.isfinite(x), x, 0)
        out[i] = np.abs(np.fft.fftshift(np.fft.fft(x * win))) ** 2
        if progress is not None:
            progress(i + 1, len(starts))
    # scale to power per hertz (per cycle/sample when no rate is stated)
    out /= float(np.sum(win.astype(np.float64) ** 2)) * (cap.fs or 1.0)
    return starts, out


def image_format(path: str) -> str:
    """The image format that ``path``'s suffix names (png, svg, pdf, ...);
    ValueError naming the formats there are when it names none."""
    from matplotlib.figure import Figure

    kinds = Figure().canvas.get_supported_filetypes()
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    if suffix not in kinds:
        raise ValueError(f"{path}: name an image file ending in one of ." + ", .".join(sorted(kinds)))
    return suffix


def plot_capture(cap: Capture, path: str, nfft: int = 1024,
                 progress: Callable[[int, int], None] | None = None) -> None:
    """Write an image: power spectral density above, spectrogram below.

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
    progress : callable, optional
        Called with the spectrogram frames done and their total.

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
    try:
        with np.errstate(all="ignore"):
            fig = _figure(cap, nfft, Figure, FigureCanvasAgg, progress)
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


def _axis_problem(f_axis: np.ndarray, t_end: float) -> str | None:
    if t_end < 0:
        return "the sample rate is negative"
    if not (np.all(np.isfinite(f_axis)) and np.all(np.diff(f_axis) > 0)):
        return "its frequencies cannot be told apart on an axis"
    if not (math.isfinite(t_end) and t_end > 1e-300):
        return "its duration cannot be drawn on an axis"
    return None


def _figure(cap: Capture, nfft: int, Figure: Any, FigureCanvasAgg: Any,
            progress: Callable[[int, int], None] | None = None) -> Any:
    starts, power = spectra(cap, nfft, progress=progress)
    nfft = power.shape[1]
    fs = cap.fs
    freqs = np.fft.fftshift(np.fft.fftfreq(nfft, d=1.0 / fs if fs else 1.0))
    if fs and cap.fc:
        freqs = freqs + cap.fc
    fscale, funit = 1.0, "cycles/sample"
    if fs:
        top = float(np.max(np.abs(freqs)))
        fscale, funit = next(((s, u) for s, u in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")) if top >= s), (1.0, "Hz"))
    f_axis = freqs / fscale
    tunit = "s" if fs else "samples"
    t_end = cap.sample_count / fs if fs else float(cap.sample_count)
    problem = _axis_problem(f_axis, t_end)
    if problem:
        rate = f" at {fs:g} Hz" if fs else ""
        raise ValueError(f"{cap.path}: cannot plot{rate}: {problem}")

    floor = 1e-20
    psd_db = 10 * np.log10(np.maximum(power.mean(axis=0), floor))
    power_db = 10 * np.log10(np.maximum(power, floor))
    finite = power_db[power_db > 10 * np.log10(floor)]
    vmax = float(np.max(finite)) if finite.size else 0.0
    vmin = max(float(np.percentile(finite, 5)) if finite.size else vmax - 100, vmax - 120)

    fig = Figure(figsize=(10, 8), layout="constrained")
    FigureCanvasAgg(fig)
    ax1, ax2 = fig.subplots(2, 1, height_ratios=(1, 2))
    ax1.plot(f_axis, psd_db, linewidth=0.8)
    ax1.set_xlim(f_axis[0], f_axis[-1])
    ax1.set_xlabel(f"frequency ({funit})" + (" absolute" if fs and cap.fc else ""))
    ax1.set_ylabel("PSD (dBFS/Hz)" if fs else "PSD (dBFS per cycle/sample)")
    ax1.grid(True, alpha=0.3)
    title = f"{os.path.basename(cap.meta_path or cap.header_path or cap.path)}: {cap.container}"
    title += f" {cap.sample_type}, {cap.sample_count} samples"
    if fs:
        title += f" at {fs:g} Hz"
    if cap.datetime:
        title += f", start {cap.datetime}"
    ax1.set_title(title)
    half = (f_axis[1] - f_axis[0]) / 2 if nfft > 1 else 0.5
    im = ax2.imshow(
        power_db,
        aspect="auto",
        origin="lower",
        interpolation="nearest",
        extent=(f_axis[0] - half, f_axis[-1] + half, 0.0, t_end),
        vmin=vmin,
        vmax=vmax,
        cmap="viridis",
    )
    ax2.set_xlabel(f"frequency ({funit})")
    ax2.set_ylabel(f"time ({tunit})")
    fig.colorbar(im, ax=ax2, label="dBFS/Hz" if fs else "dBFS")
    return fig
