"""The format facts base/facts.py states in Python are the C sources' own:
read from their tables here, or asked of the library that holds them."""

import ctypes
import json
import re
import struct

import numpy as np
import pytest

import wfm_writer
from helpers import HEADER
from kestrix.wfm.base.facts import (
    HEADER_BYTES,
    J1950_OFFSET,
    KEYWORD_RECORD_HEAD,
    KEYWORD_TYPES,
    KEYWORDS_FIELD,
    WIRE_TYPES,
    BlueField,
    headroom_gain,
)
from kestrix.wfm.convert.metadata import WRITER_DEFAULTS, WRITER_GLOBAL, WRITER_TEXT

SOURCES = HEADER.parents[1]


def test_wire_types_are_the_c_table():
    text = (SOURCES / "core" / "wire_types.h").read_text()
    table = re.search(r"WIRE_TYPES\[kNumSampleTypes\] = \{(.*?)\n\};", text, re.S).group(1)
    rows = re.findall(r'\{"(\w+)", "(\w+)", (\d+), ([\d.]+)\}', table)
    # in code order: the extension's sample type codes index both tables
    assert [(n, b, int(s), float(f)) for n, b, s, f in rows] == [
        (w.name, w.blue_format, w.component_bytes, float(w.full_scale)) for w in WIRE_TYPES.values()
    ]


def test_blue_header_layout_is_the_c_header():
    text = (SOURCES / "blue" / "blue_internal.h").read_text()
    fields = re.search(r"namespace blue_field \{(.*?)\}", text, re.S).group(1)
    c = {name.lower(): int(v) for name, v in re.findall(r"\bk(\w+) = (\d+)", fields)}
    py = {name.replace("_", "").lower(): v for name, v in vars(BlueField).items() if name.isupper()}
    assert py and {k: c.get(k) for k in py} == py
    constants = dict(re.findall(r"constexpr \w+ (k\w+) = (\d+);", text))
    assert (int(constants["kBlueBlock"]), int(constants["kMainKwCap"])) == (HEADER_BYTES, KEYWORDS_FIELD)


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(wfm_writer.__file__)
    lib.wfm_kw_elem_size.restype = ctypes.c_uint64
    lib.wfm_kw_elem_size.argtypes = [ctypes.c_int]
    lib.wfm_kw_entry_size.restype = ctypes.c_uint64
    lib.wfm_kw_entry_size.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
    return lib


def test_keyword_element_widths_are_the_librarys(lib):
    c = {chr(code): lib.wfm_kw_elem_size(code) for code in range(128) if lib.wfm_kw_elem_size(code)}
    assert c == {code: np.dtype(kind).itemsize for code, kind in KEYWORD_TYPES.items()}
    assert lib.wfm_kw_entry_size(0, 0) == KEYWORD_RECORD_HEAD


@pytest.mark.parametrize("headroom", [0.0, 0.1, 3.0, 6.0206, 20.0, 47.3])
def test_headroom_gain_is_the_writers(tmp_path, headroom):
    path = tmp_path / "g.raw"
    with wfm_writer.Writer(path, 1e6, "raw", "cf32", headroom=headroom, sidecar=False) as w:
        w.write(np.array([1 + 0j, 0.3 - 0.7j], np.complex64))
    stored = np.fromfile(path, "<f4")
    expect = np.array([1, 0, 0.3, -0.7], np.float32) * headroom_gain(headroom)
    assert stored.tobytes() == expect.astype("<f4").tobytes()


@pytest.mark.parametrize("t0", [1.7e9, -1.0e9, 0.5])
def test_j1950_offset_is_the_writers(tmp_path, t0):
    path = tmp_path / "t.blue"
    with wfm_writer.Writer(path, 1e6, "blue", "ci16", t0=t0):
        pass
    timecode, = struct.unpack_from("<d", path.read_bytes(), BlueField.TIMECODE)
    assert timecode == t0 + J1950_OFFSET


def test_writer_global_keys_and_texts_are_the_writers(tmp_path):
    path = tmp_path / "m.sigmf-data"
    with wfm_writer.Writer(path, 1e6, "sigmf", "ci16"):
        pass
    glob = json.loads((tmp_path / "m.sigmf-meta").read_text())["global"]
    assert set(glob) == set(WRITER_GLOBAL) | set(WRITER_DEFAULTS)
    assert {glob[k] for k in WRITER_DEFAULTS} == {WRITER_TEXT}
