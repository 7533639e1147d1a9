"""BLUE type-1000 header and keyword parsing."""

from __future__ import annotations

import struct
from typing import Any, NamedTuple

import numpy as np

from ._types import BLUE_FORMATS, J1950_OFFSET, WireType

HEADER_BYTES = 512
KEYWORDS_FIELD = 92

# keyword type code -> element dtype (without byte order)
KEYWORD_TYPES = {
    "A": "S1",
    "B": "i1",
    "I": "i2",
    "L": "i4",
    "T": "i4",
    "X": "i8",
    "F": "f4",
    "D": "f8",
}


class FormatError(ValueError):
    """A file that is not a capture this package can read, or a damaged one."""

    def __init__(self, path: str, what: str):
        super().__init__(f"{path}: {what}")
        self.path = path
        self.what = what


# values of more elements than this read as a read-only NumPy array
LIST_LIMIT = 65536
# the most keyword records an extended header may hold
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


def parse_header(path: str, block: bytes) -> BlueHeader:
    if len(block) < HEADER_BYTES:
        raise FormatError(path, f"BLUE header is truncated ({len(block)} of {HEADER_BYTES} bytes)")
    head_rep = block[4:8]
    data_rep = block[8:12]
    if head_rep == b"EEEI":
        endian, o = "le", "<"
    elif head_rep == b"IEEE":
        endian, o = "be", ">"
    else:
        raise FormatError(path, f"BLUE header has an unknown byte order {head_rep!r}")
    if data_rep != head_rep:
        raise FormatError(
            path, f"BLUE header and data byte orders differ ({head_rep.decode()} / {data_rep!r})"
        )
    (detached, _prot, _pipe, ext_start, ext_size) = struct.unpack_from(o + "5i", block, 12)
    data_start, data_size = struct.unpack_from(o + "2d", block, 32)
    (htype,) = struct.unpack_from(o + "i", block, 48)
    fmt = block[52:54]
    (timecode,) = struct.unpack_from(o + "d", block, 56)
    (keylength,) = struct.unpack_from(o + "i", block, 160)
    (xdelta,) = struct.unpack_from(o + "d", block, 264)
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
        endian=endian,
        detached=detached != 0,
        ext_start=ext_start,
        ext_size=ext_size,
        data_start=data_start,
        data_size=data_size,
        wire=wire,
        timecode=timecode,
        keyword_text=bytes(block[164 : 164 + keylength]),
        xdelta=xdelta,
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
    return _walk(path, buf, "<" if endian == "le" else ">")


def _walk(path: str, buf: bytes, o: str) -> list[RawRecord]:
    out: list[RawRecord] = []
    pos = 0
    while pos < len(buf):
        if len(out) == RECORD_LIMIT:
            raise FormatError(path, f"extended header holds more than {RECORD_LIMIT} keyword records")
        avail = len(buf) - pos
        if avail < 8:
            raise FormatError(path, f"extended header ends inside a keyword record at byte {pos}")
        rec_len, nondata = struct.unpack_from(o + "ih", buf, pos)
        tag_len = buf[pos + 6]
        code = chr(buf[pos + 7])
        if rec_len < 8 or nondata < 8 or rec_len > avail or rec_len < nondata:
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
    o = "<" if endian == "le" else ">"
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
                out.append(Keyword(_text(rec.tag), rec.type, value, "ext"))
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
        o = "<" if h.endian == "le" else ">"
        data_end = int(h.data_start + h.data_size)
        ext = b"".join(encode_record(r, o) for r in records)
        ext_at = -(-data_end // HEADER_BYTES) * HEADER_BYTES if ext else 0
        if ext_at // HEADER_BYTES > 2**31 - 1 or len(ext) > 2**31 - 1:
            raise FormatError(path, "the extended header does not fit the header's 32-bit location fields")
        f.seek(160)
        f.write(struct.pack(o + "i", len(main)) + main + bytes(KEYWORDS_FIELD - len(main)))
        f.truncate(data_end)
        if ext:
            f.seek(data_end)
            f.write(bytes(ext_at - data_end) + ext)
        f.seek(24)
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
