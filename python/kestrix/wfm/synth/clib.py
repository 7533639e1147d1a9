"""The planner, the keyed draws and the metadata builder of the library,
called through the C interface the extension module exports.

The records mirror ``wfm_signal``, ``wfm_segment`` and ``wfm_span`` of the C
header field for field; their sizes and offsets are checked by the tests."""

from __future__ import annotations

import ctypes
import functools
from collections.abc import Sequence
from typing import Any

c_int32, c_uint32, c_uint64, c_double = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_double

RANDOM_NUM_SAMPLES = 0x10
RANDOM_GAP = 0x20
RANDOM_LEAD = 0x40


class Signal(ctypes.Structure):
    """``wfm_signal``, 272 bytes.  The reserved areas are kept zero."""

    _fields_ = [
        ("kind", c_int32),
        ("reserved_4", ctypes.c_uint8 * 4),
        ("freq_offset", c_double),
        ("snr", c_double),
        ("snr_mode", c_int32),
        ("seed", c_uint32),
        ("sps", c_int32),
        ("pn_length", c_int32),
        ("pn_poly", c_uint64),
        ("reserved_48", ctypes.c_uint8 * 24),
        ("chirp_end", c_double),
        ("reserved_80", ctypes.c_uint8 * 160),
        ("symbol_rate", c_double),
        ("no_data", c_int32),
        ("reserved_252", ctypes.c_uint8 * 20),
    ]


class Segment(ctypes.Structure):
    """``wfm_segment``, 96 bytes."""

    _fields_ = [
        ("signals", ctypes.POINTER(Signal)),
        ("num_signals", c_uint64),
        ("fs", c_double),
        ("num_samples", c_uint64),
        ("gap", c_uint64),
        ("flags", c_uint32),
        ("reserved_44", ctypes.c_uint8 * 4),
        ("num_samples_max", c_uint64),
        ("gap_max", c_uint64),
        ("repeat", c_uint64),
        ("lead", c_uint64),
        ("lead_max", c_uint64),
        ("reserved_88", c_uint64),
    ]


class Span(ctypes.Structure):
    """``wfm_span``, 48 bytes."""

    _fields_ = [(name, c_uint64) for name in ("segment", "rep", "start", "lead", "length", "gap")]


@functools.cache
def library() -> Any:
    """The extension module's shared object, with the prototypes set."""
    import wfm_writer

    lib = ctypes.CDLL(wfm_writer.__file__)
    lib.wfm_compose_spans.restype = c_uint64
    lib.wfm_compose_spans.argtypes = [ctypes.POINTER(Segment), c_uint64, ctypes.POINTER(Span), c_uint64]
    lib.wfm_draw_samples.restype = c_uint64
    lib.wfm_draw_samples.argtypes = [c_uint32, c_uint64, c_uint64, c_uint64, c_uint32, c_uint64, c_uint64]
    lib.wfm_draw_range.restype = c_double
    lib.wfm_draw_range.argtypes = [c_uint32, c_uint64, c_uint64, c_uint64, c_uint64, c_uint32, c_double, c_double]
    # a char * that is ours to release with wfm_free: keep it as a raw address
    lib.wfm_sigmf_meta_json.restype = ctypes.c_void_p
    lib.wfm_sigmf_meta_json.argtypes = [
        c_int32, c_int32, ctypes.POINTER(Segment), c_uint64, c_double, c_double, c_double,
    ]
    lib.wfm_free.restype = None
    lib.wfm_free.argtypes = [ctypes.c_void_p]
    return lib


def draw_samples(seed: int, sub: int, rep: int, segment: int, tag: int, lo: int, hi: int) -> int:
    return int(library().wfm_draw_samples(seed, sub, rep, segment, tag, lo, hi))


def draw_range(seed: int, sub: int, rep: int, segment: int, item: int, tag: int, lo: float, hi: float) -> float:
    return float(library().wfm_draw_range(seed, sub, rep, segment, item, tag, lo, hi))


def compose_spans(segments: ctypes.Array[Segment]) -> ctypes.Array[Span]:
    lib = library()
    n = int(lib.wfm_compose_spans(segments, len(segments), None, 0))
    out = (Span * n)()
    lib.wfm_compose_spans(segments, len(segments), out, n)
    return out


def meta_json(sample_type: int, big_endian: bool, segments: ctypes.Array[Segment] | None,
              fs: float, fc: float, t0: float) -> bytes:
    """The library's metadata document, byte for byte."""
    lib = library()
    n = len(segments) if segments is not None else 0
    ptr = lib.wfm_sigmf_meta_json(sample_type, int(big_endian), segments, n, fs, fc, t0)
    if not ptr:
        raise MemoryError("the metadata document could not be built")
    try:
        return ctypes.string_at(ptr)
    finally:
        lib.wfm_free(ptr)


def segment_array(segments: Sequence[Segment]) -> ctypes.Array[Segment]:
    return (Segment * len(segments))(*segments)
