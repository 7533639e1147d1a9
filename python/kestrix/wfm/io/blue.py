"""BLUE type-1000 files: the header, its layout rules and the keyword stores."""

from __future__ import annotations

import os
import struct
from typing import Any, NamedTuple

import numpy as np

from ..base.errors import FormatError, warn
from ..base.facts import (
    BLUE_FORMATS,
    DETACHED_SUFFIX,
    HEADER_SUFFIX,
    HEADER_BYTES,
    J1950_OFFSET,
    KEYWORD_RECORD_HEAD,
    KEYWORD_TYPES,
    KEYWORDS_FIELD,
    ByteOrder,
    WireType,
    byte_order,
)
from ..base.facts import BlueField as F
from .files import EXT_HEADER_LIMIT, open_regular, read_upto, regular_size, shrank

# values of more elements than this read as a read-only NumPy array
LIST_LIMIT = 65536
# the most keyword records an extended header may hold: WFM_KW_MAX_RECORDS of
# the C header, where the writer stops (pinned by the keyword tests)
RECORD_LIMIT = 65536


class Keyword(NamedTuple):
    tag: str
    type: str  # one-letter type code
    value: Any  # str for "A", a number for one element, a list for several
    # (a read-only NumPy array above LIST_LIMIT elements)
    source: str  # "main" (header text) or "ext" (extended-header record)


class BlueHeader(NamedTuple):
    endian: str
    detached: bool
    ext_start: int
    ext_size: int
    data_start: float
    data_size: float
    wire: WireType
    timecode: float
    keyword_text: bytes
    xdelta: float


def looks_like_blue(head: bytes) -> bool:
    return len(head) >= 4 and head[:4] == b"BLUE"


def _byte_order(path: str, block: bytes) -> tuple[str, ByteOrder]:
    """The header's byte order, which the data must share."""
    head_rep = block[F.HEAD_REP : F.HEAD_REP + 4]
    data_rep = block[F.DATA_REP : F.DATA_REP + 4]
    if head_rep not in (b"EEEI", b"IEEE"):
        raise FormatError(path, f"BLUE header has an unknown byte order {head_rep!r}")
    if data_rep != head_rep:
        raise FormatError(
            path, f"BLUE header and data byte orders differ ({head_rep.decode()} / {data_rep!r})"
        )
    endian = "le" if head_rep == b"EEEI" else "be"
    return endian, byte_order(endian)


def parse_header(path: str, block: bytes) -> BlueHeader:
    """The fields of a type-1000 header block that the reader uses, each
    checked; a FormatError names the first that is wrong."""
    if len(block) < HEADER_BYTES:
        raise FormatError(path, f"BLUE header is truncated ({len(block)} of {HEADER_BYTES} bytes)")
    endian, o = _byte_order(path, block)
    (detached, _prot, _pipe, ext_start, ext_size) = struct.unpack_from(o + "5i", block, F.DETACHED)
    data_start, data_size = struct.unpack_from(o + "2d", block, F.DATA_START)
    (htype,) = struct.unpack_from(o + "i", block, F.TYPE)
    fmt = block[F.FORMAT : F.FORMAT + 2]
    (keylength,) = struct.unpack_from(o + "i", block, F.KEYLENGTH)
    if htype != 1000:
        raise FormatError(path, f"unsupported BLUE header type {htype} (only type 1000 is read)")
    wire = BLUE_FORMATS.get(fmt.decode("ascii", "replace"))
    if wire is None:
        raise FormatError(path, f"unsupported BLUE data format {fmt!r}")
    if not 0 <= keylength <= KEYWORDS_FIELD:
        raise FormatError(path, f"BLUE keyword length {keylength} exceeds the {KEYWORDS_FIELD}-byte field")
    if ext_start < 0 or ext_size < 0 or (ext_size > 0) != (ext_start > 0):
        raise FormatError(path, f"BLUE extended header location is invalid (block {ext_start}, {ext_size} bytes)")
    if not (np.isfinite(data_start) and data_start >= 0 and data_start == int(data_start)):
        raise FormatError(path, f"BLUE data start {data_start!r} is not a byte offset")
    if not (np.isfinite(data_size) and data_size >= 0):
        raise FormatError(path, f"BLUE data size {data_size!r} is invalid")
    return BlueHeader(
        endian=endian, detached=detached != 0, ext_start=ext_start, ext_size=ext_size, data_start=data_start,
        data_size=data_size, wire=wire, timecode=struct.unpack_from(o + "d", block, F.TIMECODE)[0],
        keyword_text=bytes(block[F.KEYWORDS : F.KEYWORDS + keylength]),
        xdelta=struct.unpack_from(o + "d", block, F.XDELTA)[0],
    )


def _text(b: bytes) -> str:
    return b.decode("utf-8", "surrogateescape")


def main_keywords(text: bytes) -> list[Keyword]:
    """Entries "TAG=value" each ended by a NUL."""
    out = []
    for entry in text.split(b"\0"):
        if not entry:
            continue
        tag, sep, value = entry.partition(b"=")
        out.append(Keyword(_text(tag), "A", _text(value), "main"))
    return out


class RawRecord(NamedTuple):
    tag: bytes
    type: str  # one-letter type code, known or not
    value: bytes  # element bytes in the file's byte order


def ext_records(path: str, buf: bytes, endian: str) -> list[RawRecord]:
    """The extended header's keyword records with their values as bytes,
    records of unknown types included."""
    return _walk(path, buf, byte_order(endian))


def _walk(path: str, buf: bytes, o: str) -> list[RawRecord]:
    out: list[RawRecord] = []
    pos = 0
    while pos < len(buf):
        if len(out) == RECORD_LIMIT:
            raise FormatError(path, f"extended header holds more than {RECORD_LIMIT} keyword records")
        avail = len(buf) - pos
        if avail < KEYWORD_RECORD_HEAD:
            raise FormatError(path, f"extended header ends inside a keyword record at byte {pos}")
        rec_len, nondata = struct.unpack_from(o + "ih", buf, pos)
        tag_len = buf[pos + 6]
        code = chr(buf[pos + 7])
        if rec_len < KEYWORD_RECORD_HEAD or nondata < KEYWORD_RECORD_HEAD or rec_len > avail or rec_len < nondata:
            raise FormatError(path, f"malformed extended-header keyword record at byte {pos}")
        vlen = rec_len - nondata
        if 8 + vlen + tag_len > rec_len:
            raise FormatError(path, f"malformed extended-header keyword record at byte {pos}")
        value = bytes(buf[pos + 8 : pos + 8 + vlen])
        tag = bytes(buf[pos + 8 + vlen : pos + 8 + vlen + tag_len])
        out.append(RawRecord(tag, code, value))
        pos += rec_len
    return out


def ext_keywords(path: str, buf: bytes, endian: str) -> list[Keyword]:
    """Walk the extended header's keyword records."""
    o = byte_order(endian)
    out = []
    for rec in _walk(path, buf, o):
        dt = KEYWORD_TYPES.get(rec.type)
        if dt is not None and rec.value:
            elem = np.dtype(dt).itemsize
            if len(rec.value) % elem == 0:
                value: Any
                if rec.type == "A":
                    value = _text(rec.value)
                else:
                    arr = np.frombuffer(rec.value, dtype=np.dtype(o + dt if elem > 1 else dt))
                    # a long value stays an array: a Python object per element
                    # would cost tens of times its bytes
                    value = arr.tolist() if len(arr) <= LIST_LIMIT else arr
                    if len(arr) == 1:
                        value = value[0]
                # the tag ends at a NUL, as the library's decoder reads it
                out.append(Keyword(_text(rec.tag.partition(b"\0")[0]), rec.type, value, "ext"))
        # a record of an unknown type or an uneven value length is skipped
    return out


def encode_record(rec: RawRecord, o: str) -> bytes:
    """One extended-header record (values already in byte order o): length,
    non-data length, tag length, type code, value, tag, zeros to 8 bytes."""
    size = -(-(8 + len(rec.value) + len(rec.tag)) // 8) * 8
    head = struct.pack(o + "ihB", size, size - len(rec.value), len(rec.tag)) + rec.type.encode("latin-1")
    body = head + rec.value + rec.tag
    return body + bytes(size - len(body))


def read_keywords(path: str) -> tuple[bytes, list[RawRecord]]:
    """The main-header keyword text and the extended-header records of a
    BLUE file."""
    with open(path, "rb") as f:
        h = parse_header(path, f.read(HEADER_BYTES))
        ext = b""
        if h.ext_size:
            f.seek(h.ext_start * HEADER_BYTES)
            ext = f.read(h.ext_size)
    return h.keyword_text, ext_records(path, ext, h.endian)


def write_keywords(path: str, main: bytes, records: list[RawRecord]) -> None:
    """Replaces both keyword stores of a finished BLUE file: the main-header
    text, and the extended header after the data on the next 512-byte
    boundary (records' values already in the file's byte order)."""
    if len(main) > KEYWORDS_FIELD:
        raise FormatError(path, f"main-header keywords of {len(main)} bytes exceed the {KEYWORDS_FIELD}-byte field")
    with open(path, "r+b") as f:
        h = parse_header(path, f.read(HEADER_BYTES))
        o = byte_order(h.endian)
        data_end = int(h.data_start + h.data_size)
        ext = b"".join(encode_record(r, o) for r in records)
        ext_at = -(-data_end // HEADER_BYTES) * HEADER_BYTES if ext else 0
        if ext_at // HEADER_BYTES > 2**31 - 1 or len(ext) > 2**31 - 1:
            raise FormatError(path, "the extended header does not fit the header's 32-bit location fields")
        f.seek(F.KEYLENGTH)
        f.write(struct.pack(o + "i", len(main)) + main + bytes(KEYWORDS_FIELD - len(main)))
        f.truncate(data_end)
        if ext:
            f.seek(data_end)
            f.write(bytes(ext_at - data_end) + ext)
        f.seek(F.EXT_START)
        f.write(struct.pack(o + "ii", ext_at // HEADER_BYTES, len(ext)))


def blue_t0(h: BlueHeader) -> float | None:
    return h.timecode - J1950_OFFSET if h.timecode != 0 else None


def blue_fs(h: BlueHeader) -> float | None:
    return 1.0 / h.xdelta if h.xdelta != 0 else None


def blue_fc(keywords: list[Keyword]) -> float | None:
    """Centre frequency: the typed FREQ record, else the header text entry."""
    for k in keywords:
        if k.tag == "FREQ" and k.source == "ext" and k.type in ("D", "F") and not isinstance(k.value, list):
            return float(k.value)
    for k in keywords:
        if k.tag == "FREQ" and k.source == "main":
            try:
                return float(k.value)
            except ValueError:
                return None
    return None


# -- layout: where the extended header and the samples are -------------------


def read_ext_header(path: str, h: BlueHeader) -> bytes:
    """The extended header's bytes: a bounded size, wholly inside the file."""
    size = regular_size(path)
    ext_off = h.ext_start * HEADER_BYTES
    if h.ext_size > EXT_HEADER_LIMIT:
        raise FormatError(path, f"extended header of {h.ext_size} bytes exceeds the {EXT_HEADER_LIMIT >> 20} MiB limit")
    if ext_off + h.ext_size > size:
        raise FormatError(
            path,
            f"truncated: the extended header ({h.ext_size} bytes at {ext_off}) ends past the end of the"
            f" file ({size} bytes)",
        )
    with open_regular(path) as f:
        f.seek(ext_off)
        ext = read_upto(f, h.ext_size)
    if len(ext) != h.ext_size:
        raise shrank(path, "the end of its extended header")
    return ext


class DataLayout(NamedTuple):
    path: str  # the file holding the samples
    header_path: str | None  # a detached header, else None
    offset: int
    samples: int  # whole samples readable
    declared: int  # samples the header declares
    complete: bool


def data_layout(hdr_path: str, h: BlueHeader, body: str | None = None) -> DataLayout:
    """Where the samples are and how many can be read: in the header's file
    after the header (before the extended header once close ran), or in the
    ``.det`` body beside a detached ``.hdr`` header. Warns CaptureWarning
    for an unfinished capture, FormatError for an inconsistent one."""
    if h.detached or body is not None:
        if body is None:
            stem = hdr_path[: -len(HEADER_SUFFIX)] if hdr_path.endswith(HEADER_SUFFIX) else hdr_path
            body = stem + DETACHED_SUFFIX
            if not os.path.exists(body):
                raise FormatError(hdr_path, f"detached BLUE header without its data file {body}")
        return _detached_layout(hdr_path, h, body)
    if int(h.data_start) < HEADER_BYTES:
        raise FormatError(hdr_path, f"BLUE data start {int(h.data_start)} lies inside the header")
    return _closed_layout(hdr_path, h) if h.ext_size else _attached_layout(hdr_path, h)


def _detached_layout(hdr_path: str, h: BlueHeader, body: str) -> DataLayout:
    """The samples in ``body``, from the header's data start."""
    offset, bps = int(h.data_start), h.wire.sample_bytes
    declared = int(h.data_size) // bps
    avail = regular_size(body) - offset
    if avail < 0:
        raise FormatError(body, f"shorter than the data start {offset} its header {hdr_path} gives")
    count = avail // bps
    complete = True
    # a detached header is written once; a data size of 0 states nothing
    if h.data_size and (h.data_size != avail):
        complete = False
        warn(
            f"{body}: the header {hdr_path} declares {declared} samples but the file holds"
            f" {count}; reading {count}"
        )
    elif avail % bps:
        complete = False
        warn(f"{body}: ends {avail % bps} bytes into a sample; reading {count} whole samples")
    return DataLayout(body, hdr_path, offset, count, declared, complete)


def _closed_layout(hdr_path: str, h: BlueHeader) -> DataLayout:
    """Close ran: the header's data size is final and must fit before the
    extended header."""
    offset, bps = int(h.data_start), h.wire.sample_bytes
    declared = int(h.data_size) // bps
    data_end = offset + h.data_size
    if data_end > h.ext_start * HEADER_BYTES:
        raise FormatError(
            hdr_path,
            f"inconsistent: {int(h.data_size)} data bytes from {offset} overlap the extended header"
            f" at {h.ext_start * HEADER_BYTES}",
        )
    if h.data_size % bps:
        raise FormatError(hdr_path, f"inconsistent: data size {int(h.data_size)} is not whole samples")
    return DataLayout(hdr_path, None, offset, declared, declared, True)


def _attached_layout(hdr_path: str, h: BlueHeader) -> DataLayout:
    """Close did not run: the samples the file holds after the header."""
    offset, bps = int(h.data_start), h.wire.sample_bytes
    declared = int(h.data_size) // bps
    size = regular_size(hdr_path)
    avail = size - offset
    if avail < 0:
        raise FormatError(hdr_path, f"truncated: {size} bytes, shorter than the data start {offset}")
    count = avail // bps
    complete = avail == h.data_size and not avail % bps
    if not complete:
        part = f" and {avail % bps} bytes of a partial one" if avail % bps else ""
        warn(
            f"{hdr_path}: unfinished capture: the header declares {declared} samples but the file"
            f" holds {count}{part}; reading {count}"
        )
    return DataLayout(hdr_path, None, offset, count, declared, complete)
