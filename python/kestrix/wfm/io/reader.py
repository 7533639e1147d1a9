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
from collections.abc import Callable
from typing import Any

from ..base.errors import CaptureWarning, FormatError
from ..base.errors import warn as _warn
from ..base.facts import WIRE_TYPES, sidecar_path
from . import checksum as _checksum
from . import formats as _formats
from .blue import Keyword
from .capture import DEFAULT_BLOCK, Capture
from .files import regular_size
from .opener import open_path

__all__ = [
    "read", "verify_sha512", "Capture", "Keyword", "FormatError", "CaptureWarning", "sidecar_path", "DEFAULT_BLOCK",
]


def read(
    path: str | os.PathLike[str],
    *,
    in_type: str | None = None,
    endian: str | None = None,
    fs: float | None = None,
    fc: float | None = None,
    t0: float | str | None = None,
    recording: str | None = None,
    verify: bool | str = False,
    sample_type: str | None = None,
) -> Capture:
    """Open a capture for reading.

    See the module docstring for what is recognised. An unfinished capture
    is read up to its last whole sample.

    Parameters
    ----------
    path : path
        A data file, a metadata file, a SigMF base name, an archive or a
        ``.sigmf-collection``, or ``archive.sigmf:NAME`` /
        ``x.sigmf-collection:NAME`` for one of its recordings.
    in_type, endian : str, optional
        What a headerless file holds: any SigMF datatype base (the five wire
        types, cu8, cu16, ri16, rf32, ...), little endian unless stated, so
        that any interleaved file or CSV text without metadata can be read.
    fs, fc : float, optional
        The sample rate and centre frequency in Hz.
    t0 : float or str, optional
        The start time, UNIX seconds or ISO-8601 UTC text.
    recording : str, optional
        One recording of a ``.sigmf`` archive or a ``.sigmf-collection``.
    verify : bool or "warn"
        Check a stated ``core:sha512``: True raises on a mismatch, "warn"
        warns, False (the default) does not read the data to check it.
    sample_type : str, optional
        The older name of `in_type`, still taken.

    Returns
    -------
    Capture
        The opened capture; samples are read on demand.

    Raises
    ------
    FileNotFoundError
        Nothing matches the path.
    FormatError
        An unknown, truncated or inconsistent file (a ValueError).
    ValueError
        A stated value that is not one this function takes.

    Warns
    -----
    CaptureWarning
        An unfinished capture, a stated value that overrides a different one
        in the file's metadata, or a collection's recording whose metadata
        no longer has the hash the collection states.
    """
    if sample_type is not None:
        if in_type is not None and in_type != sample_type:
            raise ValueError(f"in_type={in_type!r} and sample_type={sample_type!r} disagree;"
                             " give in_type= (sample_type= is its older name)")
        in_type = sample_type
    p = os.fspath(path)
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    if verify not in (False, True, "warn"):
        raise ValueError(f"verify must be True, False or 'warn', got {verify!r}")
    stated = _formats.Stated.checked(in_type, endian, fs, fc, t0)
    cap = open_path(p, stated, recording)
    changes, said = _override(cap, stated)
    for text in said:
        _warn(f"{cap.path}: {text}")
    if changes:
        cap = dataclasses.replace(cap, **changes)
    if verify:
        verify_sha512(cap, strict=verify is True)
    return cap


def _check_sha512(cap: Capture, progress: Callable[[int, int], None] | None) -> str | None:
    """The data's digest (None when none is stated), the outcome recorded
    in ``cap.verified``."""
    if cap.sha512 is None:
        return None
    offset, size = cap.data_extent or (0, None)
    got = _checksum.digest(cap.path, offset, size, progress)
    cap.verified = got == cap.sha512.strip().lower()
    return got


def sha512_matches(cap: Capture, progress: Callable[[int, int], None] | None = None) -> bool | None:
    """Whether the data match the stated core:sha512 (None: none stated)."""
    return None if _check_sha512(cap, progress) is None else bool(cap.verified)


def verify_sha512(cap: Capture, strict: bool, progress: Callable[[int, int], None] | None = None) -> None:
    """Compare the data with its stated ``core:sha512``.

    Parameters
    ----------
    cap : Capture
        The capture; the outcome is recorded in ``cap.verified`` (left None
        when no digest is stated).
    strict : bool
        Raise on a mismatch rather than warn.
    progress : callable, optional
        Called as progress(done, total) in bytes while hashing.

    Raises
    ------
    FormatError
        The data does not match and ``strict`` is true.
    """
    got = _check_sha512(cap, progress)
    if got is None or cap.sha512 is None or cap.verified:
        return
    where = f"recording {cap.recording}" if cap.recording else "the data"
    msg = f"{where} does not match its core:sha512 (computed {got[:16]}..., stated {cap.sha512[:16]}...)"
    if strict:
        raise FormatError(cap.path, msg)
    _warn(f"{cap.path}: {msg}")


def _override(cap: Capture, stated: _formats.Stated) -> tuple[dict[str, Any], list[str]]:
    """The fields of an opened capture that stated values change, and a
    message for each one that contradicts what the file's metadata said."""
    said = []
    changes: dict[str, Any] = {}
    if stated.sample_type is not None or stated.endian is not None:
        old = _formats.lookup(cap.sample_type)
        assert old is not None
        new_type = stated.sample_type or cap.sample_type
        new = _formats.lookup(new_type)
        assert new is not None
        new_order = None if new.component_bytes == 1 else stated.endian or cap.endian or "le"
        if new_type != cap.sample_type:
            said.append(f"the stated sample type {new_type} overrides the file's {cap.sample_type}")
        elif new_order != cap.endian and new.component_bytes > 1:
            said.append(f"the stated byte order {new_order} overrides the file's {cap.endian}")
        if cap.container == "csv" and new_type not in WIRE_TYPES:
            raise ValueError(f"{cap.path}: CSV text holds one of {', '.join(WIRE_TYPES)}, not {new_type}")
        if cap.meta_path is not None and cap.recording is None and cap.container in ("raw", "sigmf"):
            # counted from the data file's length, not the old type's whole samples
            changes["sample_count"], extra = divmod(regular_size(cap.path) - cap.data_offset, new.sample_bytes)
            changes["complete"] = not extra
        elif cap.container != "csv":
            changes["sample_count"] = cap.sample_count * old.sample_bytes // new.sample_bytes
            if cap.declared_count is not None:
                changes["declared_count"] = cap.declared_count * old.sample_bytes // new.sample_bytes
        changes.update(sample_type=new_type, endian=new_order)
    for name, unit in (("fs", "Hz"), ("fc", "Hz"), ("t0", "s")):
        value = getattr(stated, name)
        if value is None:
            continue
        had = getattr(cap, name)
        if had is not None and had != value:
            said.append(f"the stated {name} {value:.12g} {unit} overrides the file's {had:.12g} {unit}")
        changes[name] = value
    return changes, said
