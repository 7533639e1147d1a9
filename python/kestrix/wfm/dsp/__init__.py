"""Signal computations shared by the tools: spectrogram rows that cover
every sample of a range, and spectra of a selection."""

from .power import (
    WINDOWS,
    SampleSource,
    Spectrogram,
    auto_nfft,
    envelope,
    frame_power,
    glance,
    psd,
    row_bounds,
    spectrogram,
    spectrogram_rows,
    window_of,
)

__all__ = [
    "WINDOWS",
    "SampleSource",
    "Spectrogram",
    "auto_nfft",
    "envelope",
    "frame_power",
    "glance",
    "psd",
    "row_bounds",
    "spectrogram",
    "spectrogram_rows",
    "window_of",
]
