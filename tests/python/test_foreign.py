"""Files without our metadata: headerless files read in a stated type, CSV
without a sidecar, stated values over a file's metadata, and SigMF
recordings of every datatype written by the sigmf package."""

import json
import math
import struct
import warnings
from fractions import Fraction

import numpy as np
import pytest

from kestrix.wfm import CaptureWarning, FormatError, read
from kestrix.wfm.convert import ConversionWarning, ConvertError, convert
from kestrix.wfm.cli import main
from helpers import meta_doc

# name: (struct code, real?, codes or values). Codes cover both ends, the
# middle and its neighbours; expected values are worked out below from the
# definitions, not by the reader.
FOREIGN = {
    "cu8": ("B", False, [0, 255, 127, 128, 1, 254]),
    "cu16": ("H", False, [0, 65535, 32767, 32768, 1, 65534]),
    "cu32": ("I", False, [0, 2**32 - 1, 2**31 - 1, 2**31, 12345, 2**32 - 2]),
    "ci8": ("b", False, [-128, 127, 0, -1, 1, -127]),
    "ci16": ("h", False, [-32768, 32767, 0, -1, 12345, -32767]),
    "ci32": ("i", False, [-(2**31), 2**31 - 1, 0, -1, 2**24 + 1, 7]),
    "cf32": ("f", False, [0.5, -0.25, 1.5, -0.0, 3.0e-39, -2.0]),
    "cf64": ("d", False, [0.1, -1e-300, 2.0, -0.0, 1.0 / 3, 1e10]),
    "ri8": ("b", True, [-128, 127, 0, -1]),
    "ri16": ("h", True, [-32768, 32767, 0, -2]),
    "ri32": ("i", True, [-(2**31), 2**31 - 1, 0, 3]),
    "ru8": ("B", True, [0, 255, 127, 128]),
    "ru16": ("H", True, [0, 65535, 32767, 32768]),
    "rf32": ("f", True, [0.5, -0.25, 1.0, -7.5]),
    "rf64": ("d", True, [0.1, -0.2, 1e-300, 4.0]),
}


def expected(name, values):
    """Unit-scale value of each stored component, float32."""
    code, _, _ = FOREIGN[name]
    bits = 8 * struct.calcsize(code)
    out = []
    for v in values:
        if code in "fd":
            q = float(v)
        elif code.isupper():  # offset binary: (u - m) / m, m = (2^n - 1) / 2
            q = float(Fraction(2 * v - (2**bits - 1), 2**bits - 1))
        else:
            q = float(Fraction(v, 2 ** (bits - 1) - 1))
        out.append(np.float32(q))
    return np.array(out, np.float32)


def stored(name, endian):
    code, real, values = FOREIGN[name]
    order = "<" if endian == "le" else ">"
    return struct.pack(order + code * len(values), *values)


def expected_samples(name):
    _, real, values = FOREIGN[name]
    comps = expected(name, values)
    if real:
        return comps.astype(np.complex64)
    return comps.view(np.complex64)  # I, Q interleaved


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("name", list(FOREIGN))
def test_headerless_file_in_a_stated_type(tmp_path, name, endian):
    path = tmp_path / "rec.iq"
    path.write_bytes(stored(name, endian))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cap = read(path, sample_type=name, endian=endian, fs=2.4e6, fc=1e8, t0="2024-01-31T12:00:00.5Z")
    want = expected_samples(name)
    assert (cap.container, cap.sample_type, len(cap)) == ("raw", name, len(want))
    assert (cap.fs, cap.fc, cap.t0) == (2.4e6, 1e8, 1706702400.5)
    assert cap.endian == (None if name[2:] == "8" else endian)
    for got in (cap.samples, cap[:], cap.read(), np.concatenate(list(cap.blocks(1)))):
        assert got.dtype == np.complex64
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))  # bit for bit, -0.0 too
    assert np.array_equal(np.array([cap[1]]).view(np.uint32), want[1:2].view(np.uint32))
    assert np.array_equal(cap[::-3].view(np.uint32), np.ascontiguousarray(want[::-3]).view(np.uint32))
    assert cap.raw.shape == np.asarray(cap.raw).shape == (len(want), 1 if FOREIGN[name][1] else 2)


def test_unsigned_scale_is_symmetric_about_the_middle(tmp_path):
    (tmp_path / "u.bin").write_bytes(bytes([0, 255, 127, 128]))
    x = read(tmp_path / "u.bin", sample_type="cu8").samples
    assert x[0] == np.complex64(-1 + 1j)
    assert x[1] == np.complex64(complex(-1 / 255, 1 / 255))


@pytest.mark.parametrize(
    "name, st, endian",
    [("a.cu8", "cu8", None), ("a.cs8", "ci8", None), ("a.cs16", "ci16", "le"), ("a.cfile", "cf32", "le")],
)
def test_extensions_other_recorders_use(tmp_path, name, st, endian):
    (tmp_path / name).write_bytes(bytes(range(16)))
    cap = read(tmp_path / name)
    assert (cap.container, cap.sample_type, cap.endian) == ("raw", st, endian)
    # a stated byte order applies to the named type without a warning
    if endian:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert read(tmp_path / name, endian="be").endian == "be"


CSV_CASES = [
    ("cf32", "0.5,-0.25\n1e-3,2\n", [0.5 - 0.25j, 0.001 + 2j]),
    ("cf64", "0.5,-0.25\n-1,1\n", [0.5 - 0.25j, -1 + 1j]),
    ("ci16", "32767,-32767\n0,16384\n", [1 - 1j, 16384j / 32767]),
    ("ci8", "-127,64\n", [-1 + 64j / 127]),
]


@pytest.mark.parametrize("st, text, want", CSV_CASES)
def test_csv_without_a_sidecar(tmp_path, st, text, want):
    path = tmp_path / "iq.csv"
    path.write_text(text)
    cap = read(path, sample_type=st, fs=1e3)
    assert (cap.container, cap.sample_type, cap.fs) == ("csv", st, 1e3)
    np.testing.assert_array_equal(cap.samples, np.array(want, np.complex64))


def test_csv_without_a_sidecar_needs_a_complex_wire_type(tmp_path):
    path = tmp_path / "iq.csv"
    path.write_text("1,2\n")
    with pytest.raises(FormatError, match="state what it holds"):
        read(path)
    with pytest.raises(FormatError, match="CSV text holds one of"):
        read(path, sample_type="cu8")


def test_stated_values_override_metadata_with_a_warning(tmp_path):
    comps = np.array([[1, -2], [300, 4]], "<i2")
    (tmp_path / "m.sigmf-data").write_bytes(comps.tobytes())
    (tmp_path / "m.sigmf-meta").write_text(meta_doc("ci16", "le", fs=1e6, fc=915e6, dt="2024-01-31T12:00:00Z"))
    with warnings.catch_warnings():  # agreeing values: silent
        warnings.simplefilter("error")
        read(tmp_path / "m.sigmf-data", sample_type="ci16", endian="le", fs=1e6, fc=915e6, t0=1706702400.0)
    with pytest.warns(CaptureWarning) as said:
        cap = read(tmp_path / "m.sigmf-data", fs=2e6, fc=1e9, endian="be")
    text = " ".join(str(w.message) for w in said)
    assert "stated fs 2000000 Hz overrides the file's 1000000 Hz" in text
    assert "stated fc" in text and "stated byte order be overrides the file's le" in text
    assert (cap.fs, cap.fc, cap.t0, cap.endian) == (2e6, 1e9, 1706702400.0, "be")
    assert np.array_equal(cap.raw, comps.view(">i2"))  # the same bytes, read the stated way
    with pytest.warns(CaptureWarning, match="stated sample type cu8 overrides the file's ci16"):
        cap = read(tmp_path / "m.sigmf-data", sample_type="cu8")
    assert len(cap) == 4 and np.asarray(cap.raw).tobytes() == comps.tobytes()


@pytest.mark.parametrize(
    "kw, what",
    [({"sample_type": "cx8"}, "in_type must be one of"), ({"endian": "middle"}, "endian must be"),
     ({"fs": -1.0}, "fs must be positive"), ({"fc": math.nan}, "fc must be finite"),
     ({"t0": "noon"}, "not an ISO-8601"), ({"verify": "yes"}, "verify must be")],
)
def test_bad_stated_values(tmp_path, kw, what):
    (tmp_path / "a.iq").write_bytes(bytes(8))
    with pytest.raises(ValueError, match=what):
        read(tmp_path / "a.iq", **{"sample_type": "cf32", **kw})


sigmf = pytest.importorskip("sigmf")


@pytest.mark.parametrize("name", list(FOREIGN))
def test_sigmf_package_recordings_of_every_datatype(tmp_path, name):
    code, real, values = FOREIGN[name]
    endian = "be" if name in ("cu16", "ri16", "rf64", "ci32") else "le"
    datatype = name if struct.calcsize(code) == 1 else f"{name}_{endian}"
    (tmp_path / "r.sigmf-data").write_bytes(stored(name, endian))
    rec = sigmf.SigMFFile(
        data_file=str(tmp_path / "r.sigmf-data"),
        global_info={"core:datatype": datatype, "core:sample_rate": 48000, "core:version": "1.0.0"},
    )
    rec.add_capture(0, metadata={"core:frequency": 1.5e6})
    rec.tofile(str(tmp_path / "r.sigmf-meta"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cap = read(tmp_path / "r.sigmf-meta")
    assert (cap.sample_type, cap.fs, cap.fc) == (name, 48000, 1.5e6)
    assert np.array_equal(cap.samples.view(np.uint32), expected_samples(name).view(np.uint32))
    # sigmf's own reading of the same file recovers the same stored codes
    theirs = np.asarray(sigmf.fromfile(str(tmp_path / "r.sigmf-meta")).read_samples())
    theirs = theirs.astype(np.float64) if real else theirs.astype(np.complex128).view(np.float64)
    ours = cap.samples.astype(np.complex128).view(np.float64)
    ours = ours[0::2] if real else ours
    if code in "fd":
        np.testing.assert_allclose(ours, theirs, rtol=1e-7)
        return
    bits = 8 * struct.calcsize(code)
    if code.isupper():  # sigmf: (u - 2^(n-1)) / 2^(n-1); here (u - m) / m
        m = (2**bits - 1) / 2
        codes = (ours * m + m, theirs * 2 ** (bits - 1) + 2 ** (bits - 1))
    else:  # sigmf: q / 2^(n-1); here q / (2^(n-1) - 1)
        codes = (ours * (2 ** (bits - 1) - 1), theirs * 2 ** (bits - 1))
    np.testing.assert_allclose(*codes, rtol=0, atol=2.0 ** (bits - 23))  # float32 resolution
    np.testing.assert_allclose(codes[0], values, rtol=0, atol=2.0 ** (bits - 23))  # float32 resolution


def run(capsys, *args):
    rc = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return rc, out, err


def test_wfm_reads_headerless_inputs(capsys, tmp_path):
    src = tmp_path / "dongle.bin"
    src.write_bytes(stored("cu8", "le"))
    rc, _, err = run(capsys, "info", src)
    assert rc == 1 and "--in-type" in err
    rc, out, err = run(capsys, "info", src, "--in-type", "cu8", "--fs", "2.4e6", "--fc", "100e6")
    assert rc == 0 and "cu8, no byte order" in out and "2.4 MHz" in out and "100 MHz" in out
    assert "3 (1.25 us)" in out
    rc, out, err = run(capsys, "info", "--json", src, "--in-type", "ri16", "--in-endian", "be")
    assert rc == 0 and json.loads(out)[0]["sample_type"] == "ri16" and json.loads(out)[0]["endian"] == "be"
    # SigMF states cu8: the bytes are kept as they are
    rc, out, err = run(capsys, "convert", src, tmp_path / "o.sigmf-data", "--in-type", "cu8", "--fs", "1e6")
    assert rc == 0 and "(sigmf cu8, exact copy)" in out, err
    out_cap = read(tmp_path / "o.sigmf-data")
    assert (out_cap.sample_type, out_cap.fs) == ("cu8", 1e6)
    assert (tmp_path / "o.sigmf-data").read_bytes() == stored("cu8", "le")
    # a wire type asked for: the requantisation is named, with its count
    rc, out, err = run(capsys, "convert", src, tmp_path / "q.sigmf-data", "--in-type", "cu8", "--fs", "1e6",
                       "-s", "ci8")
    assert rc == 0 and err.startswith("wfm: warning: cu8 values requantised to ci8: ") and err.count("\n") == 1
    assert "components changed" in err


def test_wfm_plot_of_a_headerless_input(capsys, tmp_path):
    pytest.importorskip("matplotlib")
    src = tmp_path / "tone.dat"
    src.write_bytes(np.round(127.5 + 100 * np.cos(0.2 * np.arange(4096))).astype(np.uint8).repeat(2).tobytes())
    rc, out, err = run(capsys, "plot", src, "--in-type", "cu8", "--fs", "1e6", "-o", tmp_path / "p.png")
    assert rc == 0, err
    assert "4096 samples" in out and (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize("name, datatype", [("cu8", "cu8"), ("ri16", "ri16_be"), ("ri32", "ri32_be"),
                                            ("rf64", "rf64_be"), ("cu16", "cu16_be")])
@pytest.mark.parametrize("out_name", ["o.sigmf-data", "o.raw", "o.sigmf"])
def test_foreign_types_are_kept_where_sigmf_states_them(tmp_path, name, datatype, out_name):
    src = tmp_path / "in.iq"
    src.write_bytes(stored(name, "be"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = convert(src, tmp_path / out_name, in_type=name, in_endian="be", fs=1e6, sha512=True)
    assert (r.sample_type, r.exact, r.samples) == (name, True, len(expected_samples(name)))
    got = read(tmp_path / out_name, verify=True)
    assert np.asarray(got.raw).tobytes() == stored(name, "be")  # every byte, in its byte order
    assert got.global_meta["core:datatype"] == datatype
    assert np.array_equal(got.samples.view(np.uint32), expected_samples(name).view(np.uint32))
    if out_name == "o.raw":
        assert (tmp_path / "o.raw").read_bytes() == stored(name, "be")


@pytest.mark.parametrize(
    "name, lost",
    [("cu8", None), ("ri16", None), ("ri32", "1 of 4 components changed"), ("rf64", "3 of 4 components changed")],
)
def test_foreign_types_go_to_cf32_where_they_cannot_be_kept(tmp_path, name, lost):
    src = tmp_path / "in.iq"
    src.write_bytes(stored(name, "be"))
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        r = convert(src, tmp_path / "o.blue", in_type=name, in_endian="be", fs=1e6)
    assert (r.sample_type, r.exact, r.samples) == ("cf32", False, len(expected_samples(name)))
    got = read(tmp_path / "o.blue")
    assert np.array_equal(got.samples.view(np.uint32), expected_samples(name).view(np.uint32))
    # float32 cannot hold every 32-bit code or float64 value: counted, not silent
    text = [str(w.message) for w in said if issubclass(w.category, ConversionWarning)]
    if lost:
        assert len(text) == 1 and f"{name} values pass through complex64 here: {lost}" in text[0]
    else:
        assert not text
    with pytest.raises(ConvertError, match="describe a path"):
        convert(read(src, sample_type=name), tmp_path / "p.raw", in_type=name)
