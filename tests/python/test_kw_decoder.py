"""The reader's extended-header keyword decoder agrees with the library's
wfm_kw_decode on every record: well-formed ones of each type code in both
byte orders, and truncated, mislabelled and random ones. The record encoder
that carries keywords through a conversion agrees with wfm_kw_encode."""

import ctypes
import struct

import numpy as np
import pytest

import wfm_writer
from kestrix.wfm import FormatError
from kestrix.wfm.io.blue import RawRecord, encode_record, ext_keywords

hypothesis = pytest.importorskip("hypothesis")  # absent from the NumPy 1 environment
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

CODES = "ABILTXFD"
WIDTH = {"A": 1, "B": 1, "I": 2, "L": 4, "T": 4, "X": 8, "F": 4, "D": 8}
KIND = {"A": "S1", "B": "i1", "I": "i2", "L": "i4", "T": "i4", "X": "i8", "F": "f4", "D": "f8"}


class Kw(ctypes.Structure):
    _fields_ = [
        ("tag", ctypes.c_char * 256),
        ("type", ctypes.c_char),
        ("elem_size", ctypes.c_uint64),
        ("count", ctypes.c_uint64),
        ("value", ctypes.c_void_p),
    ]


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(wfm_writer.__file__)
    lib.wfm_kw_decode.restype = ctypes.c_int
    lib.wfm_kw_decode.argtypes = [
        ctypes.c_char_p, ctypes.c_uint64, ctypes.c_int, ctypes.POINTER(Kw), ctypes.POINTER(ctypes.c_uint64),
    ]
    lib.wfm_kw_encode.restype = ctypes.c_uint64
    lib.wfm_kw_encode.argtypes = [
        ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_int,
    ]
    lib.wfm_free.restype = None
    lib.wfm_free.argtypes = [ctypes.c_void_p]
    return lib


def c_decode(lib, buf: bytes, big: bool):
    """Walks the records with wfm_kw_decode: (tag, code, host-order values)
    of each decoded one, or "malformed"."""
    out = []
    pos = 0
    while pos < len(buf):
        kw, used = Kw(), ctypes.c_uint64()
        rc = lib.wfm_kw_decode(buf[pos:], len(buf) - pos, int(big), ctypes.byref(kw), ctypes.byref(used))
        if rc < 0:
            return "malformed"
        if rc == 0:
            raw = ctypes.string_at(kw.value, kw.elem_size * kw.count)
            lib.wfm_free(kw.value)
            code = kw.type.decode("latin-1")
            out.append((kw.tag, code, raw if code == "A" else np.frombuffer(raw, "=" + KIND[code])))
        pos += used.value
    return out


def py_decode(buf: bytes, big: bool):
    try:
        keywords = ext_keywords("x", buf, "be" if big else "le")
    except FormatError:
        return "malformed"
    out = []
    for k in keywords:
        tag = k.tag.encode("utf-8", "surrogateescape")
        if k.type == "A":
            value = k.value.encode("utf-8", "surrogateescape")
        else:
            value = np.atleast_1d(np.asarray(k.value, "=" + KIND[k.type]))
        out.append((tag, k.type, value))
    return out


def assert_agree(lib, buf: bytes, big: bool):
    c, p = c_decode(lib, buf, big), py_decode(buf, big)
    if c == "malformed" or p == "malformed":
        assert c == p
        return
    assert len(c) == len(p)
    for (ctag, ccode, cval), (ptag, pcode, pval) in zip(c, p):
        assert (ctag, ccode) == (ptag, pcode)
        if ccode == "A":
            assert cval == pval
        else:
            np.testing.assert_array_equal(cval, pval)  # NaNs compare equal here


def record(tag: bytes, code: bytes, value: bytes, big: bool, *, length=None, non_data=None, tag_len=None) -> bytes:
    """A record laid out field by field, each field overridable."""
    size = -(-(8 + len(value) + len(tag)) // 8) * 8
    length = size if length is None else length
    non_data = size - len(value) if non_data is None else non_data
    tag_len = len(tag) if tag_len is None else tag_len
    o = ">" if big else "<"
    body = struct.pack(o + "ihB", length, non_data, tag_len) + code + value + tag
    return body + bytes(max(0, size - len(body)))


tags = st.binary(min_size=0, max_size=12)


@st.composite
def records(draw, big: bool) -> bytes:
    code = draw(st.sampled_from(CODES))
    n = draw(st.integers(0, 6))
    value = draw(st.binary(min_size=n * WIDTH[code], max_size=n * WIDTH[code]))
    return record(draw(tags), code.encode(), value, big)


@st.composite
def streams(draw):
    """Well-formed records, then perhaps a field overwritten, an unknown code,
    or a cut anywhere."""
    big = draw(st.booleans())
    buf = bytearray(b"".join(draw(st.lists(records(big), max_size=4))))
    how = draw(st.sampled_from(["whole", "poke", "cut", "junk"]))
    if how == "poke" and buf:
        at = draw(st.integers(0, len(buf) - 1))
        buf[at] = draw(st.integers(0, 255))
    elif how == "cut":
        del buf[draw(st.integers(0, len(buf))):]
    elif how == "junk":
        buf += draw(st.binary(max_size=40))
    return bytes(buf), big


@settings(max_examples=400, deadline=None)
@given(streams())
def test_decoders_agree_on_records_and_their_damage(lib, case):
    assert_agree(lib, *case)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=64), st.booleans())
def test_decoders_agree_on_random_bytes(lib, buf, big):
    assert_agree(lib, buf, big)


@pytest.mark.parametrize("big", [False, True])
@pytest.mark.parametrize(
    "rec",
    [
        pytest.param(lambda big: record(b"FREQ", b"D", struct.pack(">d" if big else "<d", 1e9), big), id="valid"),
        pytest.param(lambda big: record(b"ODD", b"Q", b"\1\2\3\4", big), id="unknown-code"),
        pytest.param(lambda big: record(b"UNEVEN", b"L", b"\1\2\3", big), id="uneven-value"),
        pytest.param(lambda big: record(b"EMPTY", b"D", b"", big), id="no-value"),
        pytest.param(lambda big: record(b"T", b"B", b"\1", big, tag_len=200), id="tag-past-record"),
        pytest.param(lambda big: record(b"T", b"B", b"\1", big, non_data=4), id="short-non-data"),
        pytest.param(lambda big: record(b"T", b"B", b"\1", big, non_data=40), id="non-data-past-record"),
        pytest.param(lambda big: record(b"T", b"B", b"\1", big, length=4), id="short-length"),
        pytest.param(lambda big: record(b"T", b"B", b"\1", big, length=64), id="length-past-end"),
        pytest.param(lambda big: record(b"T", b"B", b"\1", big, length=-8), id="negative-length"),
        pytest.param(lambda big: record(b"A\0B", b"A", b"x", big), id="nul-in-tag"),
        pytest.param(lambda big: record(b"FREQ", b"D", b"", big)[:5], id="cut-head"),
    ],
)
def test_decoders_agree_on_each_kind_of_damage(lib, rec, big):
    assert_agree(lib, rec(big), big)


@settings(max_examples=300, deadline=None)
@given(tag=st.binary(min_size=1, max_size=255).filter(lambda t: b"\0" not in t), code=st.sampled_from(CODES),
       count=st.integers(1, 9), big=st.booleans(), data=st.data())
def test_encoders_agree(lib, tag, code, count, big, data):
    host = data.draw(st.binary(min_size=count * WIDTH[code], max_size=count * WIDTH[code]))
    dst = ctypes.create_string_buffer(512)
    size = lib.wfm_kw_encode(dst, len(dst), tag, ord(code), host, count, int(big))
    assert size
    # the library takes values in host order; the encoder takes them as stored
    dt = np.dtype("=" + KIND[code])
    stored = np.frombuffer(host, dt).astype(dt.newbyteorder(">" if big else "<")).tobytes()
    assert encode_record(RawRecord(tag, code, stored), ">" if big else "<") == dst.raw[:size]
