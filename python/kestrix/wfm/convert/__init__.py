"""Converting a capture into another container, wire type or byte order.

``convert(src, dst, **options)`` is what ``wfm convert`` runs. Its promises:

* Same wire type in, same stored values out: when the output's wire type is
  the input's and no headroom is asked for, every stored value is copied bit
  for bit (integer codes, float NaN payloads, subnormals, -0.0), in any
  containers and either byte order; a CSV output of the same type prints
  the same text.
* Otherwise the samples are requantised by the writer's own rule from
  unit-scale complex64. Where that float path cannot hold the input (cf64,
  ci32) a ConversionWarning gives the count of changed components and the
  largest change.
* Metadata travels: every SigMF capture segment and annotation (cut and
  shifted to a selected range), the global keys the writer does not state
  itself, and BLUE keywords byte for byte into BLUE outputs or, for SigMF
  and sidecar outputs, under the declared extension namespace "blue".
  What a target cannot hold is named in a ConversionWarning.
* Nothing is written when the conversion cannot be done: a ConvertError
  (a ValueError) names the reason. The output is staged and committed
  whole (``io.staging``): an interrupted conversion leaves the old output,
  the new one, or none, and a second writer of the same output fails.
* A frequency band of a capture is converted as a capture of its own:
  ``convert(band_capture(cap, lower, upper, baseband=True), dst)``
  (``convert.band``).
* ``OUT.sigmf`` is a SigMF archive: the recording is written as above in a
  hidden folder beside it, then packed and renamed.
* The data file's SHA-512 is computed from what reaches the file while it
  is written, and stated as ``core:sha512`` when it is asked for, or when
  the source stated one and its data still match it (checked first; a
  mismatch warns, or is refused with ``strict``).
"""

from __future__ import annotations

import os
import warnings

from ..base.facts import ARCHIVE_SUFFIX
from ..io.reader import DEFAULT_BLOCK, Capture, read
from .archive import run_to_archive
from .band import BandCapture, band_capture
from .headroom import headroom_auto
from .keywords import BLUE_KEYWORDS_KEY, BLUE_NAMESPACE
from .options import Options, container_for, parse_position
from .result import ConversionResult, ConversionWarning, ConvertError, Progress
from .run import run
from .segments import cut_annotations, cut_captures

__all__ = [
    "convert",
    "band_capture",
    "BandCapture",
    "ConversionResult",
    "ConversionWarning",
    "ConvertError",
    "container_for",
    "parse_position",
    "headroom_auto",
    "cut_captures",
    "cut_annotations",
    "BLUE_KEYWORDS_KEY",
    "BLUE_NAMESPACE",
    "Progress",
]


def convert(
    src: str | os.PathLike[str] | Capture,
    dst: str | os.PathLike[str],
    *,
    file_type: str | None = None,
    sample_type: str | None = None,
    endian: str | None = None,
    fs: float | None = None,
    fc: float | None = None,
    t0: float | None = None,
    headroom: float | str = 0.0,
    start: int | str = 0,
    count: int | str | None = None,
    sidecar: bool = True,
    force: bool = False,
    block: int = DEFAULT_BLOCK,
    progress: Progress | None = None,
    sha512: bool = False,
    strict: bool = False,
    in_type: str | None = None,
    in_endian: str | None = None,
    recording: str | None = None,
) -> ConversionResult:
    """Convert a capture; see the module docstring.

    Parameters
    ----------
    src : path or Capture
        Anything ``read()`` opens.
    dst : path
        The output; a SigMF output is named ``<base>.sigmf-data``, and
        ``<base>.sigmf`` is a SigMF archive holding the recording ``<base>``.
    file_type, sample_type, endian : str, optional
        Container (default: from the output's name), wire type and byte
        order (default: the input's). An input type the writer has no wire
        type for (cu8, ri16, ...) is copied as it is stored into SigMF,
        archive and raw outputs, and written as cf32 (which holds its
        unit-scale values exactly) into BLUE and CSV; a `sample_type` given
        requantises it, with a warning counting the changed components.
    fs, fc, t0 : float, optional
        Restate the sample rate, centre frequency or start time (UNIX
        seconds); fc and t0 restate the first capture segment.
    headroom : float or "auto"
        dB of backoff; any headroom requantises. "auto" backs off just
        enough for the finite peak to fit full scale.
    start, count : int or str
        The piece to convert: sample numbers, or times with a unit ("1.5s",
        "20ms", "100us", "250ns") rounded to the nearest sample. The start
        time, capture segments and annotations move with it.
    sidecar : bool
        A metadata sidecar beside a raw or CSV output.
    force : bool
        Replace an existing output.
    progress : callable, optional
        Called as progress(phase, done, total) after each block.
    sha512 : bool
        State the output data's ``core:sha512`` (needs SigMF metadata); it
        is stated anyway when the source states one and its data match it.
    strict : bool
        Refuse a source whose data do not match the ``core:sha512`` it
        states (by default a warning, and the output states no digest
        unless `sha512` asks for one).
    in_type, in_endian, recording : str, optional
        For a path ``src``: what a headerless input holds and which recording
        of a ``.sigmf`` archive or collection to read, as ``read(in_type=,
        endian=, recording=)``.

    Raises
    ------
    ConvertError
        The conversion cannot be done as asked (nothing is written).
    FileExistsError
        The output exists and force is false.
    OSError, FormatError
        Reading the input or writing the output failed.
    """
    if isinstance(src, Capture):
        if (in_type, in_endian, recording) != (None, None, None):
            raise ConvertError("in_type, in_endian and recording describe a path, not an opened Capture")
        cap = src
    else:
        cap = read(src, in_type=in_type, endian=in_endian, recording=recording)
    name = os.fspath(src) if not isinstance(src, Capture) else cap.path
    opts = Options(
        file_type=file_type, sample_type=sample_type, endian=endian, fs=fs, fc=fc, t0=t0, headroom=headroom,
        start=start, count=count, sidecar=sidecar, force=force, block=block, progress=progress, sha512=sha512,
        strict=strict,
    )
    out = os.fspath(dst)
    if out.endswith(ARCHIVE_SUFFIX) and file_type in (None, "sigmf"):
        result = run_to_archive(cap, name, out, opts)
    else:
        result = run(cap, name, out, opts)
    for msg in result.warnings:
        warnings.warn(msg, ConversionWarning, stacklevel=2)
    return result

