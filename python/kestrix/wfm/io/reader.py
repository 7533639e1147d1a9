"""Read back the captures this package writes.

``read(path)`` recognises, by content and by name:

* BLUE type-1000 files (the header starts with ``BLUE``), attached, or a
  detached ``.hdr`` header beside its ``.det`` body (either may be given);
* SigMF recordings, given by the ``.sigmf-meta`` or ``.sigmf-data`` half or
  by the base name;
* raw and CSV captures with their metadata sidecar, named by appending
  ``.sigmf-meta`` to the data path (``cap.raw`` -> ``cap.raw.sigmf-meta``)
  except that a trailing ``.sigmf-data`` is replaced;
* bare complex64 files: ``.cf32`` / ``.cfile`` (little-endian interleaved
  float32 I/Q) and ``.npy`` arrays of complex64 or complex128;
* SigMF archives (``.sigmf``, an uncompressed tar), read in place;
* any other headerless file or CSV text in a type the caller states (see
  ``_formats`` for the types and their unit scale), or that its extension
  names (``.cu8``, ``.cs8``, ``.cs16``).

Integer samples are returned at unit scale by dividing by the writer's full
scale, 2^(n-1) - 1 (127, 32767, 2147483647), so a value q reads back as
exactly float32(q / full_scale) and +-1.0 maps to +-full scale.
"""

from __future__ import annotations

import dataclasses
import os

from . import checksum as _checksum
from . import formats as _formats
from .blue import Keyword
from .capture import DEFAULT_BLOCK, Capture
from ..base.errors import CaptureWarning, FormatError
from ..base.errors import warn as _warn
from ..base.facts import sidecar_path
from .opener import open_path

__all__ = ["read", "Capture", "Keyword", "FormatError", "CaptureWarning", "sidecar_path", "DEFAULT_BLOCK"]


def read(
    path: str | os.PathLike[str],
    *,
    sample_type: str | None = None,
    endian: str | None = None,
    fs: float | None = None,
    fc: float | None = None,
    t0: float | str | None = None,
    recording: str | None = None,
    verify: bool | str = False,
) -> Capture:
    """Open a capture for reading; see the module docstring for what is
    recognised. Raises FileNotFoundError when nothing matches the path and
    FormatError (a ValueError) for an unknown, truncated or inconsistent
    file; warns CaptureWarning for an unfinished capture, which is read up to
    its last whole sample.

    ``sample_type`` and ``endian`` state what a headerless file holds (any
    SigMF datatype base: the five wire types, cu8, cu16, ri16, rf32, ...;
    little endian unless stated), so that any interleaved file or CSV text
    without metadata can be read; ``fs``, ``fc`` and ``t0`` (UNIX seconds or
    ISO-8601 text) state the rate, frequency and start. A stated value
    overrides what the file's metadata says, with a CaptureWarning when they
    disagree. ``recording`` names one recording of a ``.sigmf`` archive (as
    does ``archive.sigmf:NAME``). ``verify`` checks a stated ``core:sha512``:
    True raises FormatError on a mismatch, "warn" warns, False (the default)
    does not read the data to check it."""
    p = os.fspath(path)
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    if verify not in (False, True, "warn"):
        raise ValueError(f"verify must be True, False or 'warn', got {verify!r}")
    stated = _formats.Stated.checked(sample_type, endian, fs, fc, t0)
    cap = open_path(p, stated, recording)
    changes, said = _formats.override(cap, stated)
    for text in said:
        _warn(f"{cap.path}: {text}")
    if changes:
        cap = dataclasses.replace(cap, **changes)
    if verify:
        _checksum.verify(cap, strict=verify is True)
    return cap
