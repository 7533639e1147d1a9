"""Conversions: same-type identities, metadata carried or named, ranges, guards."""

import json
import os
import struct
import warnings

import numpy as np
import pytest

from kestrix.wfm import ConversionWarning, ConvertError, Writer, convert, read, sidecar_path
from kestrix.wfm.cli import main
from test_reader import WIRE, blue_file

OUT = {"raw": "out.raw", "csv": "out.csv", "blue": "out.blue", "sigmf": "out.sigmf-data"}
PACKED = ["raw", "blue", "sigmf"]


def stored_values(st):
    """(n, 2) native stored values: every ci8/ci16 code; extremes and random
    ci32 codes; float bit patterns with NaN payloads, subnormals, -0.0,
    infinities and +-full scale."""
    rng = np.random.default_rng(3)
    if st in ("ci8", "ci16"):
        info = np.iinfo(WIRE[st][1])
        return np.arange(info.min, info.max + 1, dtype=WIRE[st][1]).reshape(-1, 2)
    if st == "ci32":
        v = rng.integers(-(2**31), 2**31, 4000, dtype=np.int64)
        v[:6] = [-(2**31), 2**31 - 1, -(2**31 - 1), 0, 1, -1]
        return v.astype(np.int32).reshape(-1, 2)
    if st == "cf32":
        bits = rng.integers(0, 2**32, 4000, dtype=np.uint64).astype(np.uint32)
        bits[:10] = [0x7FC00000, 0xFFC00123, 0x7F800001, 0x00000001, 0x807FFFFF, 0x80000000,
                     0x7F800000, 0xFF800000, 0x3F800000, 0xBF800000]
        return bits.view(np.float32).reshape(-1, 2)
    bits = rng.integers(0, 2**63, 4000, dtype=np.uint64) * np.uint64(2) + np.uint64(1)
    bits[:10] = [0x7FF8000000000000, 0xFFF0000000000abc, 0x7FF4000000000001, 1, 0x800FFFFFFFFFFFFF,
                 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000, 0x3FF0000000000000,
                 0xBFF0000000000000]
    return bits.view(np.float64).reshape(-1, 2)


def bits(a):
    """Stored values as unsigned integers of their width, native order."""
    a = np.asarray(a)
    a = a.astype(a.dtype.newbyteorder("="))
    return a.view(f"u{a.dtype.itemsize}")


def make_source(tmp_path, container, st, endian, values, **kw):
    path = tmp_path / f"src-{endian}{'.sigmf-data' if container == 'sigmf' else '.' + container}"
    with Writer(path, 1e6, container, st, endian, fc=100e6, t0=1700000000.25, **kw) as w:
        assert w.write_stored(values) == len(values)
    return path


def convert_quietly(*a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConversionWarning)
        return convert(*a, **kw)


@pytest.mark.parametrize("st", list(WIRE))
@pytest.mark.parametrize("dst", ["raw", "csv", "blue", "sigmf"])
@pytest.mark.parametrize("src", ["raw", "csv", "blue", "sigmf"])
def test_same_wire_type_copies_stored_values(tmp_path, src, dst, st):
    values = stored_values(st)
    for src_endian in ("le", "be"):
        path = make_source(tmp_path, src, st, src_endian, values)
        for endian in ("le", "be"):
            out = tmp_path / f"{src_endian}{endian}-{OUT[dst]}"
            if dst == "csv" and st == "cf32" and src != "csv":  # nine decimals cannot hold every float
                with pytest.warns(ConversionWarning, match=r"nine decimals: \d+ of 4000 components changed"):
                    r = convert(path, out, endian=endian)
                assert not r.exact and r.changed > 0
            else:
                r = convert_quietly(path, out, endian=endian)
                assert r.exact
            assert r.samples == len(values)
            got = read(out)
            assert (got.sample_type, got.fs, got.fc, got.t0) == (st, 1e6, 100e6, 1700000000.25)
            if "csv" not in (src, dst):
                assert np.array_equal(bits(got.raw), bits(values))
                if dst != "csv" and got.endian:
                    assert got.endian == endian
                continue
            # text holds no NaN payloads (and cf32 text nine decimals): CSV
            # text is what the writer prints for the source's stored values
            expect = tmp_path / "expect.csv"
            with Writer(expect, 1e6, "csv", st, sidecar=False) as w:
                w.write_stored(read(path).raw)
            if dst == "csv":
                assert out.read_bytes() == expect.read_bytes()
                if src == "csv":
                    assert out.read_bytes() == path.read_bytes()
            else:
                src_raw = np.asarray(read(path).raw)
                nan = np.isnan(src_raw) if src_raw.dtype.kind == "f" else np.zeros(src_raw.shape, bool)
                assert np.array_equal(np.isnan(got.raw) if nan.any() else nan, nan)
                assert np.array_equal(bits(got.raw)[~nan], bits(src_raw)[~nan])


def test_repeated_conversions_do_not_drift(tmp_path):
    values = stored_values("ci16")
    path = make_source(tmp_path, "raw", "ci16", "le", values)
    for i in range(5):
        nxt = tmp_path / f"pass{i}.{'blue' if i % 2 else 'sigmf-data'}"
        convert_quietly(path, nxt, endian="be" if i % 2 else "le")
        path = nxt
    assert np.array_equal(read(path).raw, values)


def test_write_stored_takes_the_readers_raw_layout(tmp_path):
    values = stored_values("cf64")
    src = make_source(tmp_path, "blue", "cf64", "be", values)
    out = tmp_path / "copy.raw"
    with Writer(out, 1e6, "raw", "cf64", sidecar=False) as w:
        assert w.write_stored(read(src).raw) == len(values)
        assert w.write_stored(values.copy().view(np.complex128).ravel()) == len(values)
        for bad, exc in [(np.zeros((3, 2), np.float32), TypeError), (np.zeros(4), ValueError),
                         (np.zeros((2, 2), np.int64), TypeError), ([[1.0, 2.0]], None)]:
            if exc is None:
                assert w.write_stored(bad) == 1  # a list of float pairs is float64
            else:
                with pytest.raises(exc):
                    w.write_stored(bad)
    data = np.fromfile(out, "<f8").reshape(-1, 2)
    assert np.array_equal(bits(data[: len(values)]), bits(values))
    assert np.array_equal(bits(data[len(values) : 2 * len(values)]), bits(values))


# -- requantisation and its precision ------------------------------------------------------


@pytest.mark.parametrize("src_st, dst_st, unit", [("cf64", "cf32", "at unit scale"), ("ci32", "cf32", "LSB"),
                                                  ("cf64", "ci16", "at unit scale")])
def test_float_path_reports_what_it_changes(tmp_path, src_st, dst_st, unit):
    if src_st == "cf64":
        values = np.array([[0.1, 0.5], [1e-300, -0.25], [1.0 + 2**-40, 0.0]])
        changed, largest = 3, abs(0.1 - float(np.float32(0.1)))
    else:
        # full scale and small codes are held; 2^31 - 2 is 1 LSB off, the others up to 63.5
        values = np.array([[2**31 - 1, 3], [-(2**31 - 2), 2**30 + 64], [2**30 + 65, 2**30 + 31]], np.int32)
        changed, largest = 4, 63.5
    src = make_source(tmp_path, "raw", src_st, "le", values)
    with pytest.warns(ConversionWarning, match=rf"{src_st} values pass through complex64 here: {changed} of 6 "
                                               rf"components changed, by up to .* {unit}") as rec:
        r = convert(src, tmp_path / "out.raw", sample_type=dst_st)
    assert not r.exact and r.changed == changed
    assert r.largest_change == pytest.approx(largest, rel=1e-6)
    assert len(rec) == 1


def test_the_command_says_so_in_one_line(tmp_path, capsys):
    src = make_source(tmp_path, "raw", "cf64", "le", np.array([[0.1, 0.5]]))
    assert main(["convert", str(src), str(tmp_path / "o.raw"), "-s", "cf32"]) == 0
    out, err = capsys.readouterr()
    assert err == "wfm: warning: cf64 values pass through complex64 here: 1 of 2 components changed, by up to 1.49e-09 at unit scale\n"
    assert "wrote 1 samples (raw cf32 le)" in out


def test_headroom_requantises_even_the_same_type(tmp_path):
    values = stored_values("ci16")
    src = make_source(tmp_path, "raw", "ci16", "le", values)
    r = convert_quietly(src, tmp_path / "out.raw", headroom=6.0)
    assert not r.exact and r.headroom == 6.0
    assert np.abs(read(tmp_path / "out.raw").raw).max() == 16422


# -- metadata -------------------------------------------------------------------------------------


sigmf = pytest.importorskip("sigmf")


@pytest.fixture
def retuned(tmp_path):
    """A SigMF recording made with the sigmf package: a retune to 916 MHz at
    sample 50000, hardware and recorder keys, an author, an extension key
    and two annotations."""
    if not hasattr(sigmf, "fromfile"):
        pytest.skip("the sigmf package is not installed")
    from sigmf import SigMFFile

    comps = np.random.default_rng(8).integers(-32768, 32768, (100000, 2)).astype("<i2")
    data = tmp_path / "theirs.sigmf-data"
    comps.tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        "core:datatype": "ci16_le", "core:sample_rate": 1e6, "core:version": sigmf.__specification__,
        "core:author": "jane", "core:description": "retune test", "core:hw": "sdr rev b",
        "core:recorder": "rec 2.1", "core:license": "CC0", "core:extensions": [
            {"name": "antenna", "version": "1.0.0", "optional": True}],
        "antenna:gain": 3.5,
    })
    meta.add_capture(0, metadata={"core:frequency": 915e6, "core:datetime": "2024-01-31T12:00:00.123456Z"})
    meta.add_capture(50000, metadata={"core:frequency": 916e6, "core:datetime": "2024-01-31T12:00:00.173456Z",
                                      "core:global_index": 50000})
    meta.add_annotation(1000, 2000, metadata={"core:label": "early", "core:comment": "first"})
    meta.add_annotation(45000, 10000, metadata={"core:label": "spans the retune"})
    meta.tofile(str(tmp_path / "theirs.sigmf-meta"))
    return tmp_path / "theirs.sigmf-meta", comps


def load(meta):
    with open(meta) as f:
        return json.load(f)


def validate(meta, data):
    from sigmf import SigMFFile

    SigMFFile(metadata=load(meta), data_file=str(data)).validate()


@pytest.mark.parametrize("out_name", ["copy.sigmf-data", "copy.raw"])
def test_sigmf_metadata_travels(tmp_path, retuned, out_name):
    meta, comps = retuned
    src = load(meta)
    r = convert_quietly(meta, tmp_path / out_name)
    doc = load(r.meta_path)
    validate(r.meta_path, r.path)
    assert doc["captures"] == src["captures"]
    assert doc["annotations"] == src["annotations"]
    for key in ("core:author", "core:description", "core:hw", "core:recorder", "core:license",
                "core:extensions", "antenna:gain"):
        assert doc["global"][key] == src["global"][key]
    assert np.array_equal(read(r.path).raw, comps)


def test_range_cuts_and_shifts_captures_and_annotations(tmp_path, retuned, capsys):
    meta, comps = retuned
    rc = main(["convert", str(meta), str(tmp_path / "cut.sigmf-data"), "--start", "40ms", "--count", "20000"])
    assert rc == 0, capsys.readouterr().err
    doc = load(tmp_path / "cut.sigmf-meta")
    validate(tmp_path / "cut.sigmf-meta", tmp_path / "cut.sigmf-data")
    assert doc["captures"] == [
        {"core:sample_start": 0, "core:frequency": 915e6, "core:datetime": "2024-01-31T12:00:00.163456Z"},
        {"core:sample_start": 10000, "core:frequency": 916e6, "core:datetime": "2024-01-31T12:00:00.173456Z",
         "core:global_index": 50000},
    ]
    assert [(a["core:sample_start"], a["core:sample_count"]) for a in doc["annotations"]] == [(5000, 10000)]
    cap = read(tmp_path / "cut.sigmf-data")
    assert np.array_equal(cap.raw, comps[40000:60000])
    assert (cap.fc, cap.t0) == (915e6, pytest.approx(1706702400.163456, abs=1e-9))
    # inside the second segment: its frequency and a moved start time
    with pytest.warns(ConversionWarning, match="capture keys core:global_index"):
        r = convert(meta, tmp_path / "late.blue", start=60000, count="1ms")
    cap = read(r.path)
    assert (cap.sample_count, cap.fc) == (1000, 916e6)
    assert cap.t0 == pytest.approx(1706702400.183456, abs=1e-6)
    assert np.array_equal(cap.raw, comps[60000:61000])


def test_blue_target_names_what_it_cannot_hold(tmp_path, retuned, capsys):
    meta, _ = retuned
    rc = main(["convert", str(meta), str(tmp_path / "one.blue")])
    err = capsys.readouterr().err
    assert rc == 0
    assert err.count("\n") == 1 and err.startswith("wfm: warning: a BLUE file cannot hold:")
    for what in ("1 later capture segments (from samples 50000)", "2 annotations", "core:author", "core:hw",
                 "antenna:gain"):
        assert what in err


def test_writer_author_applies_only_where_the_source_has_none(tmp_path):
    src = make_source(tmp_path, "raw", "ci8", "le", stored_values("ci8"))
    r = convert_quietly(src, tmp_path / "o.sigmf-data")
    g = load(r.meta_path)["global"]
    assert (g["core:author"], g["core:description"]) == ("kestrix synvox", "kestrix synvox")


# -- BLUE keywords ----------------------------------------------------------------------------------


def raw_record(tag, code, value, o=">"):
    """One extended-header record laid out field by field (value as bytes)."""
    size = -(-(8 + len(tag) + len(value)) // 8) * 8
    rec = struct.pack(o + "ihB", size, size - len(value), len(tag)) + code.encode() + value + tag
    return rec + bytes(size - len(rec))


@pytest.fixture
def tagged_blue(tmp_path):
    """A big-endian BLUE file another program wrote: main-header entries with
    an empty value and a Latin-1 byte; extended records with non-UTF-8 text,
    integers, a float NaN with a payload and a double."""
    values = stored_values("ci16")[:300]
    ext = (raw_record(b"COMMENT", "A", b"caf\xe9")
           + raw_record(b"TC_PREC", "L", struct.pack(">ii", 1, -2))
           + raw_record(b"GAIN", "F", b"\x7f\xc0\x01\x23")
           + raw_record(b"RANGE", "D", struct.pack(">dd", -1.5, 1e300)))
    path = tmp_path / "tagged.blue"
    path.write_bytes(blue_file("ci16", "be", values, fc=915e6, t0=1.7e9, ext=ext,
                               main_kw=b"VER=\0OWNER=M\xfcller\0"))
    return path, values


def keyword_stores(path):
    from kestrix.wfm.io.blue import read_keywords

    main_text, records = read_keywords(str(path))
    return main_text, [(r.tag, r.type, r.value) for r in records]


def swapped(records):
    out = []
    for tag, code, value in records:
        size = {"A": 1, "B": 1, "I": 2, "L": 4, "T": 4, "X": 8, "F": 4, "D": 8}[code]
        out.append((tag, code, b"".join(value[i : i + size][::-1] for i in range(0, len(value), size))))
    return out


def test_blue_keywords_travel_byte_for_byte(tmp_path, tagged_blue):
    path, values = tagged_blue
    main_text, records = keyword_stores(path)
    assert main_text.startswith(b"FREQ=") and b"VER=\0OWNER=M\xfcller\0" in main_text
    same = convert_quietly(path, tmp_path / "same.blue")
    assert keyword_stores(same.path) == (main_text, records)
    other = convert_quietly(path, tmp_path / "le.blue", endian="le")
    assert keyword_stores(other.path) == (main_text, swapped(records))
    assert np.array_equal(read(other.path).raw, values)
    # through SigMF metadata and back
    mid = convert_quietly(path, tmp_path / "mid.sigmf-data")
    g = load(mid.meta_path)["global"]
    assert {"name": "blue", "version": "1.0.0", "optional": True} in g["core:extensions"]
    assert {"tag": "OWNER", "type": "A", "source": "main", "value_hex": "4dfc6c6c6572"} in g["blue:keywords"]
    validate(mid.meta_path, mid.path)
    back = convert_quietly(mid.path, tmp_path / "back.blue", endian="be")
    assert keyword_stores(back.path) == (main_text, records)


def test_restated_frequency_replaces_the_freq_keywords(tmp_path, tagged_blue):
    path, _ = tagged_blue
    r = convert_quietly(path, tmp_path / "re.blue", fc=2.4e9)
    cap = read(r.path)
    assert cap.fc == 2.4e9
    assert [k.value for k in cap.keywords if k.tag == "FREQ"] == ["2400000000", 2.4e9]
    _, records = keyword_stores(r.path)
    _, before = keyword_stores(path)
    assert [r for r in records if r[0] != b"FREQ"] == [r for r in before if r[0] != b"FREQ"]


def test_keywords_into_an_output_without_metadata_are_named(tmp_path, tagged_blue):
    path, _ = tagged_blue
    with pytest.warns(ConversionWarning, match="output without metadata cannot hold: BLUE keywords"):
        convert(path, tmp_path / "bare.raw", sidecar=False)


# -- guards -------------------------------------------------------------------------------------------


GUARDS = [
    (["--fs", "nan"], "sample rate nan (--fs) is not a finite number"),
    (["--fs", "inf"], "sample rate inf (--fs) is not a finite number"),
    (["--fs=-2e6"], "sample rate -2e+06 Hz (--fs) is negative"),
    (["--fc", "nan"], "centre frequency nan (--fc) is not a finite number"),
    (["--fc=-inf"], "centre frequency -inf (--fc) is not a finite number"),
    (["--t0", "1700000000000"], "milliseconds given as seconds?"),
    (["--t0", "-40000000000"], "outside the years 1000 to 9999"),
    (["--start", "2001"], "--start 2001 is past the end"),
    (["--count", "1.5"], "a sample count is a whole number"),
    (["--start", "10", "--count", "1991"], "runs past the end"),
    (["--start", "soon"], "is not a sample count or a time"),
]


@pytest.mark.parametrize("args, what", GUARDS, ids=[" ".join(a) for a, _ in GUARDS])
def test_guards_refuse_and_write_nothing(tmp_path, capsys, args, what):
    src = make_source(tmp_path, "raw", "ci16", "le", stored_values("ci16")[:2000])
    before = sorted(os.listdir(tmp_path))
    rc = main(["convert", str(src), str(tmp_path / "o.sigmf-data"), *args])
    err = capsys.readouterr().err
    assert rc == 2 and what in err and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("kw, says", [
    ({"start": 2001}, "start=2001 is past the end"),
    ({"start": "soon"}, "start='soon' is not a sample count"),
    ({"start": 10, "count": 1991}, "count=1991 from sample 10 runs past the end"),
    ({"fs": float("nan")}, "sample rate nan (fs=) is not a finite number"),
    ({"t0": 1.7e12}, "(t0=) is outside the years 1000 to 9999"),
    ({"sha512": True, "sidecar": False}, "sha512=True is stated in SigMF metadata"),
])
def test_python_errors_name_arguments_not_options(tmp_path, kw, says):
    src = make_source(tmp_path, "raw", "ci16", "le", stored_values("ci16")[:2000])
    with pytest.raises(ConvertError) as e:
        convert(src, tmp_path / "o.raw", **kw)
    assert says in str(e.value) and "--" not in str(e.value)
    convert(src, tmp_path / "o.raw")
    with pytest.raises(FileExistsError, match=r"give force=True to replace it"):
        convert(src, tmp_path / "o.raw")


def test_source_values_are_guarded_too(tmp_path, capsys):
    path = tmp_path / "neg.blue"
    path.write_bytes(blue_file("ci8", "le", np.zeros((4, 2), np.int8), fs=-1e6))
    assert main(["convert", str(path), str(tmp_path / "o.raw")]) == 2
    assert "is negative" in capsys.readouterr().err
    assert not (tmp_path / "o.raw").exists()
    with pytest.raises(ConvertError, match="not a finite number"):
        convert(path, tmp_path / "o.raw", fs=float("nan"))


@pytest.mark.parametrize("force", [[], ["--force"]])
def test_no_sidecar_never_touches_a_metadata_file_it_does_not_write(tmp_path, capsys, force):
    src = make_source(tmp_path, "blue", "ci8", "le", stored_values("ci8"))
    meta = tmp_path / "rec.sigmf-meta"
    meta.write_text("{}")
    rc = main(["convert", str(src), str(tmp_path / "rec.sigmf-data"), "-t", "raw", "--no-sidecar", *force])
    assert rc == 2 and "rec.sigmf-meta exists and would describe" in capsys.readouterr().err
    assert meta.read_text() == "{}" and not (tmp_path / "rec.sigmf-data").exists()
    # a BLUE output is not described by a sidecar: the file stays and the output is written
    (tmp_path / "x.blue.sigmf-meta").write_text("{}")
    assert main(["convert", str(src), str(tmp_path / "x.blue"), "--no-sidecar"]) == 0
    assert (tmp_path / "x.blue.sigmf-meta").read_text() == "{}"
    assert sidecar_path(tmp_path / "x.blue") == str(tmp_path / "x.blue.sigmf-meta")


def test_restated_start_time_moves_every_capture_segment(tmp_path, retuned):
    meta, _ = retuned
    # 2024-01-31T12:00:01.123456Z: one second later than the source states
    r = convert_quietly(meta, tmp_path / "moved.sigmf-data", t0=1706702401.123456)
    caps = load(r.meta_path)["captures"]
    assert caps[0]["core:datetime"].startswith("2024-01-31T12:00:01.123456")
    assert caps[1]["core:datetime"] == "2024-01-31T12:00:01.173456Z"
    assert (caps[0]["core:frequency"], caps[1]["core:frequency"]) == (915e6, 916e6)
