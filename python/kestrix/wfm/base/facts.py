"""Format facts, each stated once: wire types (names, sizes, full scales,
BLUE format codes, SigMF datatypes), containers and byte orders, the SigMF
suffixes and the sidecar name rule, the writer's headroom gain, and the
BLUE header's field offsets and keyword element widths."""

from __future__ import annotations

import os
from typing import Literal, NamedTuple, TypeGuard, get_args

import numpy as np

# The names the writer takes; the extension's type stub uses these aliases.
WireTypeName = Literal["cf32", "cf64", "ci32", "ci16", "ci8"]
ContainerName = Literal["raw", "csv", "blue", "sigmf"]
EndianName = Literal["le", "be"]
KeywordTypeCode = Literal["A", "B", "I", "L", "T", "X", "F", "D"]
ByteOrder = Literal["<", ">"]  # NumPy's characters for "le" and "be"

CONTAINERS: tuple[str, ...] = get_args(ContainerName)
ENDIANS: tuple[str, ...] = get_args(EndianName)


def is_wire_type(name: object) -> TypeGuard[WireTypeName]:
    return name in get_args(WireTypeName)


def is_container(name: object) -> TypeGuard[ContainerName]:
    return name in CONTAINERS


def is_endian(name: object) -> TypeGuard[EndianName]:
    return name in ENDIANS


def byte_order(endian: str | None) -> ByteOrder:
    """NumPy's byte-order character: ">" for "be", else "<"."""
    return ">" if endian == "be" else "<"

# BLUE timecodes count seconds from 1950-01-01; UNIX time from 1970-01-01.
J1950_OFFSET = 631152000.0

META_SUFFIX = ".sigmf-meta"
DATA_SUFFIX = ".sigmf-data"
ARCHIVE_SUFFIX = ".sigmf"  # an uncompressed tar of recordings
# a detached BLUE header and its data file
HEADER_SUFFIX = ".hdr"
DETACHED_SUFFIX = ".det"


class WireType(NamedTuple):
    name: str
    blue_format: str  # BLUE "format" field
    component_bytes: int
    full_scale: int  # 0 for the float types

    @property
    def is_integer(self) -> bool:
        return self.full_scale != 0

    @property
    def sample_bytes(self) -> int:
        return 2 * self.component_bytes

    def component_dtype(self, endian: str | None) -> np.dtype:
        kind = "i" if self.is_integer else "f"
        order = "|" if self.component_bytes == 1 else byte_order(endian)
        return np.dtype(f"{order}{kind}{self.component_bytes}")


WIRE_TYPES: dict[str, WireType] = {
    "cf32": WireType("cf32", "CF", 4, 0),
    "cf64": WireType("cf64", "CD", 8, 0),
    "ci32": WireType("ci32", "CL", 4, 2147483647),
    "ci16": WireType("ci16", "CI", 2, 32767),
    "ci8": WireType("ci8", "CB", 1, 127),
}
BLUE_FORMATS = {w.blue_format: w for w in WIRE_TYPES.values()}


def sigmf_data_path(out: str) -> str:
    """The data file a SigMF output named ``out`` writes: the recording's
    name with ".sigmf-data", whichever SigMF suffix ``out`` has."""
    for suffix in (META_SUFFIX, ARCHIVE_SUFFIX):
        if out.endswith(suffix):
            return out[: -len(suffix)] + DATA_SUFFIX
    return out if out.endswith(DATA_SUFFIX) else out + DATA_SUFFIX


def sidecar_path(data_path: str | os.PathLike[str]) -> str:
    """Metadata file name for a data file: x.sigmf-data gives x.sigmf-meta,
    anything else gets ".sigmf-meta" appended (cap.raw gives cap.raw.sigmf-meta)."""
    p = os.fspath(data_path)
    if p.endswith(DATA_SUFFIX):
        return p[: -len(DATA_SUFFIX)] + META_SUFFIX
    return p + META_SUFFIX


def headroom_gain(headroom: float) -> np.float32:
    """The writer's gain for a headroom in dB, rounded to float32 as it
    multiplies in float32."""
    return np.float32(10.0 ** (headroom * -0.05)) if headroom else np.float32(1.0)


# -- BLUE type-1000 header ----------------------------------------------------

HEADER_BYTES = 512  # the header block; the extended header starts on a multiple
KEYWORDS_FIELD = 92  # bytes of main-header keyword text


class BlueField:
    """Byte offsets of the header fields the package reads or patches."""

    HEAD_REP = 4  # b"EEEI" or b"IEEE"
    DATA_REP = 8
    DETACHED = 12  # then inlet, outlet, ext_start, ext_size: five int32
    EXT_START = 24  # int32 block number, then int32 ext_size
    DATA_START = 32  # float64 byte offset, then float64 data_size
    TYPE = 48  # int32, 1000
    FORMAT = 52  # two characters: "CF", "CI", ...
    TIMECODE = 56  # float64 seconds since 1950
    KEYLENGTH = 160  # int32 bytes of keyword text
    KEYWORDS = 164  # KEYWORDS_FIELD bytes of "TAG=value" entries ended by NUL
    XDELTA = 264  # float64 sample interval


# keyword type code -> element dtype (without byte order)
KEYWORD_TYPES: dict[str, str] = {
    "A": "S1",
    "B": "i1",
    "I": "i2",
    "L": "i4",
    "T": "i4",
    "X": "i8",
    "F": "f4",
    "D": "f8",
}
KEYWORD_RECORD_HEAD = 8  # length int32, non-data length int16, tag length, type code
