"""Opening a path: recognising its container by content and by name, and
building the Capture with everything the file states."""

from __future__ import annotations

import dataclasses
import math
import os
import warnings
from typing import Any

import numpy as np

from ..base.errors import FormatError, short_repr
from ..base.errors import warn as _warn
from ..base.facts import DATA_SUFFIX, DETACHED_SUFFIX, HEADER_BYTES, HEADER_SUFFIX, META_SUFFIX, WIRE_TYPES, sidecar_path
from ..base.times import READ_YEARS
from . import archive as _archive
from . import collection as _collection
from . import blue as _blue
from . import csv_text as _csv
from . import formats as _formats
from .capture import Capture
from .files import open_regular, read_head, regular_size
from .sigmf import SigmfMeta, load_meta, meta_from_text


def open_path(p: str, stated: _formats.Stated, recording: str | None) -> Capture:
    if p.endswith(META_SUFFIX):
        return _open_meta(p)
    ref = _archive.split_ref(p) if recording is None else None
    if ref is not None and not os.path.exists(p):
        return _open_archive(*ref)
    listed = _collection.split_ref(p) if recording is None else None
    if listed is not None and not os.path.exists(p):
        return _open_listed(*listed)
    if p.endswith(_collection.COLLECTION_SUFFIX) and os.path.isfile(p):
        return _open_listed(p, recording)
    if not os.path.exists(p):
        for cand in (p + META_SUFFIX, p + DATA_SUFFIX):
            if os.path.exists(cand):
                return open_path(cand, stated, recording)
        raise FileNotFoundError(f"{p}: no such capture (nor {p}{META_SUFFIX})")
    if os.path.isdir(p):
        raise FormatError(p, "is a directory, not a capture")
    head = read_head(p, HEADER_BYTES)
    if _blue.looks_like_blue(head):
        return _open_blue(p, head)
    if _archive.looks_like_archive(head):
        return _open_archive(p, recording)
    if recording is not None:
        raise FormatError(p, f"not a SigMF archive, so it has no recording {recording!r}")
    if p.endswith(DETACHED_SUFFIX):
        hdr = p[: -len(DETACHED_SUFFIX)] + HEADER_SUFFIX
        if os.path.exists(hdr):
            return _open_blue(hdr, read_head(hdr, HEADER_BYTES), body=p)
    meta = sidecar_path(p)
    if os.path.exists(meta):
        return _open_meta(meta, data=p)
    low = p.lower()
    if low.endswith(".npy"):
        return _open_npy(p)
    named = _formats.type_from_name(p)
    if stated.sample_type is not None or named is not None:
        return _open_headerless(p, stated, named)
    if p.endswith(DATA_SUFFIX):
        raise FormatError(p, f"SigMF data without its metadata file {meta}")
    raise FormatError(
        p,
        f"unknown format: not a BLUE file, and no metadata file {meta} beside it;"
        " state what it holds (in_type=)",
    )


def _open_headerless(p: str, stated: _formats.Stated, named: tuple[str, str | None] | None) -> Capture:
    """A file with no metadata, read in the stated type (or the type its
    extension names), little endian unless stated."""
    st = stated.sample_type or (named[0] if named else "cf32")
    fmt = _formats.lookup(st)
    assert fmt is not None
    if stated.sample_type is None and named is not None and stated.endian is None:
        order = named[1]
    else:
        order = stated.order(fmt)
    head = read_head(p, 4096)
    if p.lower().endswith(".csv") or (st in WIRE_TYPES and _csv.looks_like_csv(head)):
        if st not in WIRE_TYPES:
            raise FormatError(p, f"CSV text holds one of {', '.join(WIRE_TYPES)}, not {st}")
        _csv.check_head(p, head)
        count, complete = _csv.count_lines(p)
        return Capture(path=p, container="csv", sample_type=st, endian=order, sample_count=count, complete=complete)
    return _bare(p, "raw", st, order)


def _open_listed(path: str, name: str | None) -> Capture:
    """One recording of a .sigmf-collection, its metadata file checked
    against the hash the collection states."""
    stream = _collection.choose(path, name)
    if stream.matches() is False:
        _warn(f"{stream.meta}: its SHA-512 is not the one {path} states (changed since it was listed)")
    return dataclasses.replace(_open_meta(stream.meta), recording=stream.name)


def _open_archive(path: str, name: str | None) -> Capture:
    """One recording of a .sigmf archive, its samples read in place."""
    rec = _archive.choose(path, name)
    label = f"{path}:{rec.meta.name}"
    m = meta_from_text(label, _archive.read_member(path, rec.meta))
    for note in m.notes:
        _warn(f"{label}: {note}")
    data = _archive.dataset_member(path, rec, m.dataset)
    avail = max(0, min(data.size, regular_size(path) - data.offset))
    if avail < data.size:
        _warn(f"{path}: truncated archive: recording {rec.name} holds {avail} of its {data.size} data bytes")
        count, complete = avail // _sample_bytes(m.sample_type), False
    else:
        count, complete = _count_packed(path, avail, m.sample_type)
    return Capture(
        path=path, container="sigmf", recording=rec.name, data_offset=data.offset, sample_count=count,
        complete=complete, data_extent=(data.offset, avail),  # a cut archive is checked as far as it goes
        **_meta_fields(m),
    )


def _meta_fields(m: SigmfMeta) -> dict[str, Any]:
    sha = m.global_.get("core:sha512")
    return dict(
        sample_type=m.sample_type, endian=m.endian, fs=m.fs, fc=m.fc, t0=m.t0, annotations=m.annotations,
        captures=m.captures, global_meta=m.global_, sha512=sha if isinstance(sha, str) else None,
    )


def _open_meta(meta: str, data: str | None = None) -> Capture:
    if not os.path.exists(meta):
        raise FileNotFoundError(f"{meta}: no such metadata file")
    m = load_meta(meta)
    for note in m.notes:
        _warn(f"{meta}: {note}")
    if data is None:
        base = meta[: -len(META_SUFFIX)]
        tried = []
        if m.dataset:
            tried.append(os.path.join(os.path.dirname(meta), m.dataset))
        tried += [base + DATA_SUFFIX, base]
        # a directory, FIFO or device found here is refused by name when it is opened
        data = next((c for c in tried if os.path.exists(c)), None)
        if data is None:
            raise FormatError(meta, "the data file is missing (looked for " + ", ".join(tried) + ")")
    head = read_head(data, 4096)
    if data.lower().endswith(".csv") or _csv.looks_like_csv(head):
        if _formats.is_real(m.sample_type):
            # a line is an I,Q pair; one value a sample would not fit it
            stated = short_repr(m.global_.get("core:datatype"))
            raise FormatError(meta, f"core:datatype {stated} is a real type, but {data} is CSV text of I,Q pairs")
        _csv.check_head(data, head)
        container = "csv"
        count, complete = _csv.count_lines(data)
    else:
        container = "sigmf" if data.endswith(DATA_SUFFIX) else "raw"
        count, complete = _count_packed(data, regular_size(data), m.sample_type)
    return Capture(
        path=data, meta_path=meta, container=container, sample_count=count, complete=complete, **_meta_fields(m)
    )


def _sample_bytes(sample_type: str) -> int:
    fmt = _formats.lookup(sample_type)
    assert fmt is not None
    return fmt.sample_bytes


def _count_packed(path: str, avail: int, sample_type: str) -> tuple[int, bool]:
    """(whole samples in avail bytes, whether no partial sample follows)."""
    bps = _sample_bytes(sample_type)
    count, extra = divmod(avail, bps)
    if extra:
        _warn(f"{path}: ends {extra} bytes into a sample (unfinished capture?); reading its {count} whole samples")
    return count, not extra


def _bare(path: str, container: str, st: str, endian: str | None, offset: int = 0, limit: int | None = None) -> Capture:
    """A headerless file from ``offset``: its whole samples, at most ``limit``."""
    count, complete = _count_packed(path, regular_size(path) - offset, st)
    if limit is not None and count < limit:
        _warn(f"{path}: the array declares {limit} samples but the file holds {count}")
        complete = False
    if limit is not None:
        count = min(count, limit)
    return Capture(
        path=path, container=container, sample_type=st, endian=endian, data_offset=offset, sample_count=count,
        complete=complete,
    )


def _open_npy(path: str) -> Capture:
    from numpy.lib import format as npformat

    with open_regular(path) as f:
        try:
            version = npformat.read_magic(f)
            reader = {(1, 0): npformat.read_array_header_1_0, (2, 0): npformat.read_array_header_2_0}
            with warnings.catch_warnings():
                # the header is parsed as Python literal text, whose compiler
                # warns about odd escapes: the error below is what counts
                warnings.simplefilter("ignore")
                shape, fortran, dtype = reader[version](f) if version in reader else (None, None, None)
        except Exception as e:  # the header is Python literal text: any parse fault
            what = " ".join(str(e).split())[:200]
            raise FormatError(path, f"not a valid .npy file ({type(e).__name__}: {what})") from None
        offset = f.tell()
    if shape is None or dtype is None:
        raise FormatError(path, f"unsupported .npy version {version}")
    kinds = {np.dtype(np.complex64): "cf32", np.dtype(np.complex128): "cf64"}
    st = kinds.get(dtype.newbyteorder("=")) if dtype.fields is None else None
    if st is None or len(shape) != 1:
        raise FormatError(path, f".npy must hold a 1-D complex64 or complex128 array, not {dtype} {shape}")
    if shape[0] < 0:
        raise FormatError(path, f".npy shape {shape} is negative")
    endian = "be" if dtype.byteorder == ">" else "le"
    return _bare(path, "npy", st, endian, offset, limit=shape[0])


def _open_blue(hdr_path: str, head: bytes, body: str | None = None) -> Capture:
    h = _blue.parse_header(hdr_path, head)
    xdelta = _stated(hdr_path, "the BLUE sample interval (xdelta)", h.xdelta)
    fs = _blue.blue_fs(h) if xdelta is not None else None
    if fs is not None and not math.isfinite(fs):
        raise FormatError(hdr_path, f"BLUE xdelta {h.xdelta!r} gives no finite sample rate")
    t0 = _stated(hdr_path, "the BLUE timecode", _blue.blue_t0(h))
    if t0 is not None and t0 not in READ_YEARS:
        raise FormatError(hdr_path, f"BLUE timecode {h.timecode!r} is outside {READ_YEARS}")
    keywords = _blue.main_keywords(h.keyword_text)
    records: list[_blue.RawRecord] = []
    if h.ext_size:
        ext = _blue.read_ext_header(hdr_path, h)
        keywords += _blue.ext_keywords(hdr_path, ext, h.endian)
        records = _blue.ext_records(hdr_path, ext, h.endian)
    fc = _stated(hdr_path, "the FREQ keyword", _blue.blue_fc(keywords))
    where = _blue.data_layout(hdr_path, h, body)
    return Capture(
        path=where.path, header_path=where.header_path, container="blue", detached=where.header_path is not None,
        sample_type=h.wire.name, endian=h.endian, data_offset=where.offset, sample_count=where.samples,
        declared_count=where.declared, complete=where.complete, fs=fs, fc=fc, t0=t0, keywords=keywords,
        main_keyword_text=h.keyword_text, ext_records=records,
    )


def _stated(path: str, field: str, value: float | None) -> float | None:
    """A rate, frequency or time as stated: None when absent or 0. A NaN or
    infinity, which the writer stores when given one, reads as not stated."""
    if value is None or value == 0:
        return None
    if not math.isfinite(value):
        _warn(f"{path}: {field} is {value}; read as not stated")
        return None
    return value
