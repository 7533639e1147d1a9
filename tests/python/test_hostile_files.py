"""Damaged and hostile inputs: the reader and the wfm command end with a
FormatError (or an OSError for a real I/O fault) naming the file, never
hang, crash, read outside the capture's folder or take unbounded memory."""

import json
import re
import os
import struct
import subprocess
import sys
import tarfile
from pathlib import Path

import numpy as np
import pytest

from helpers import meta_doc
from kestrix.wfm.cli import main
from kestrix.wfm import CaptureWarning, FormatError, read, sidecar_path
from test_reader import blue_file, ext_record, sample_comps

PKG_ROOT = Path(__import__("kestrix.wfm").wfm.__file__).resolve().parents[2]


def wfm(*args, timeout=60):
    """The command in a subprocess, so that a hang is a failure, not a stuck run."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PKG_ROOT), os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-m", "kestrix.wfm", *map(str, args)], capture_output=True,
                       text=True, env=env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def one_error_line(err, *names):
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("wfm: "), err
    assert "Traceback" not in err and "internal error" not in err
    for n in names:
        assert str(n) in lines[0], (n, err)


def strict_json(text):
    def refuse(name):
        raise AssertionError(f"{name} is not JSON")

    return json.loads(text, parse_constant=refuse)


def sigmf(d, meta, data=b"\0" * 16, name="m"):
    (d / f"{name}.sigmf-data").write_bytes(data)
    path = d / f"{name}.sigmf-meta"
    path.write_text(meta if isinstance(meta, str) else json.dumps(meta))
    return path


def doc(**glob):
    """A ci16 metadata document with global members replaced or added."""
    d = json.loads(meta_doc("ci16", "le", 1e6, 1e8))
    d["global"].update(glob)
    return d


# -- core:dataset names a file beside the metadata, nothing else ----------------------


@pytest.mark.parametrize("dataset", ["/etc/passwd", "../../../../etc/hostname", "sub/x", "..", ".", "",
                                     "a\\b", "x\0y", 5, ["m.sigmf-data"]])
def test_dataset_outside_the_folder_is_refused(tmp_path, dataset):
    meta = sigmf(tmp_path, doc(**{"core:dataset": dataset}))
    with pytest.raises(FormatError, match="core:dataset") as e:
        read(meta)
    assert str(meta) in str(e.value)
    for cmd in (["info"], ["convert", "--fs", "1"], ["plot", "-o", tmp_path / "p.png"]):
        args = [cmd[0], meta] + ([tmp_path / "o.raw"] if cmd[0] == "convert" else []) + cmd[1:]
        rc, out, err = wfm(*args)
        assert rc == 1 and out == ""
        one_error_line(err, meta, "core:dataset")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.sigmf-data", "m.sigmf-meta"]


def test_dataset_beside_the_metadata_is_read(tmp_path):
    (tmp_path / "samples.bin").write_bytes(np.arange(8, dtype="<i2").tobytes())
    meta = sigmf(tmp_path, doc(**{"core:dataset": "samples.bin"}))
    cap = read(meta)
    assert cap.path == str(tmp_path / "samples.bin") and len(cap) == 4


# -- only regular files, checked without blocking ---------------------------------------


def _fifo(path):
    os.mkfifo(path)
    return path


SPECIAL = {  # name: (make the files in d, the path given, the file named in the error, its kind)
    "fifo data": (lambda d: (_fifo(d / "f.raw"), (d / "f.raw.sigmf-meta").write_text(meta_doc("ci16", "le"))),
                  "f.raw", "f.raw", "FIFO"),
    "fifo sidecar": (lambda d: ((d / "s.raw").write_bytes(bytes(8)), _fifo(d / "s.raw.sigmf-meta")),
                     "s.raw", "s.raw.sigmf-meta", "FIFO"),
    "fifo cf32": (lambda d: _fifo(d / "c.cf32"), "c.cf32", "c.cf32", "FIFO"),
    "fifo recording": (lambda d: (_fifo(d / "r.sigmf-data"), (d / "r.sigmf-meta").write_text(meta_doc("ci8", ""))),
                       "r.sigmf-meta", "r.sigmf-data", "FIFO"),
    "fifo det": (lambda d: ((d / "h.hdr").write_bytes(blue_file("ci8", "le", [], detached=1, data_start=0.0)[0]),
                            _fifo(d / "h.det")), "h.hdr", "h.det", "FIFO"),
    "zero sidecar": (lambda d: ((d / "z.raw").write_bytes(bytes(8)), os.symlink("/dev/zero", d / "z.raw.sigmf-meta")),
                     "z.raw", "z.raw.sigmf-meta", "character device"),
    "null cf32": (lambda d: os.symlink("/dev/null", d / "n.cf32"), "n.cf32", "n.cf32", "character device"),
    "fifo cu8": (lambda d: _fifo(d / "u.cu8"), "u.cu8", "u.cu8", "FIFO"),
    "fifo archive": (lambda d: _fifo(d / "a.sigmf"), "a.sigmf", "a.sigmf", "FIFO"),
    "zero archive": (lambda d: os.symlink("/dev/zero", d / "z.sigmf"), "z.sigmf", "z.sigmf", "character device"),
    "directory data": (lambda d: ((d / "x.sigmf-meta").write_text(meta_doc("ci16", "le")),
                                  (d / "x.sigmf-data").mkdir()), "x.sigmf-meta", "x.sigmf-data",
                       "directory"),
}


@pytest.mark.parametrize("case", list(SPECIAL))
def test_special_files_are_refused_without_blocking(tmp_path, case):
    make, given, named, kind = SPECIAL[case]
    make(tmp_path)
    rc, out, err = wfm("info", tmp_path / given, timeout=30)
    assert rc == 1
    one_error_line(err, tmp_path / named, kind)
    with pytest.raises(FormatError, match=f"is a {kind}, not a regular file"):
        read(tmp_path / given)


# -- bounded memory ---------------------------------------------------------------------


def test_metadata_size_is_limited(tmp_path):
    (tmp_path / "big.sigmf-data").write_bytes(bytes(4))
    with open(tmp_path / "big.sigmf-meta", "wb") as f:
        f.truncate(64 * 2**20 + 1)  # sparse: costs nothing to make
    with pytest.raises(FormatError, match="exceeds the 64 MiB limit"):
        read(tmp_path / "big.sigmf-data")


def test_extended_header_size_is_limited(tmp_path):
    b = bytearray(blue_file("ci16", "le", sample_comps("ci16", 4)))
    struct.pack_into("<ii", b, 24, 1, 16 * 2**20 + 8)
    path = tmp_path / "big.blue"
    path.write_bytes(b)
    with open(path, "r+b") as f:
        f.truncate(20 * 2**20)
    with pytest.raises(FormatError, match="extended header of 16777224 bytes exceeds the 16 MiB limit"):
        read(path)
    rec = ext_record("K", "B", [1])
    path.write_bytes(blue_file("ci16", "le", sample_comps("ci16", 4), ext=rec * 65536))
    assert len(read(path).keywords) == 65536
    path.write_bytes(blue_file("ci16", "le", sample_comps("ci16", 4), ext=rec * 65537))
    with pytest.raises(FormatError, match="more than 65536 keyword records"):
        read(path)


def _csv(d, text, name="c.csv", st="cf32"):
    path = d / name
    path.write_bytes(text)
    Path(sidecar_path(path)).write_text(meta_doc(st, "le"))
    return path


@pytest.mark.parametrize("text, line", [
    (b"0.5,0.25\n" * 200_000 + b"1" * 5000 + b",0\n" + b"1,2\n" * 10, 200_001),  # one 5,000-character field
    (b"1,2\n" + b"9" * 40_000 + b",1\n", 2),
    (b"1,2\n3,4\n" + b"1" * (16 * 2**20), 3),  # a long line without a newline
    (b"1," + b"2" * 255 + b"\n", 1),
])
def test_csv_line_length_is_limited(tmp_path, text, line):
    path = _csv(tmp_path, text)
    with pytest.raises(FormatError, match=f"line {line} is longer than a CSV line may be") as e:
        read(path)
    assert str(path) in str(e.value)


def test_csv_longest_line_is_read(tmp_path):
    field = b"0." + b"1" * 125  # 127 bytes, the most a field may hold
    cap = read(_csv(tmp_path, field + b"," + field + b"\n", st="cf64"))
    assert cap.samples[0] == np.complex64(complex(float(field), float(field)))


def test_csv_that_changed_after_opening_is_checked_again(tmp_path):
    path = _csv(tmp_path, b"1,2\n3,4\n")
    cap = read(path)
    path.write_bytes(b"1,2\n" + b"5" * 1000 + b",1\n")
    with pytest.raises(FormatError, match="line 2 is longer"):
        cap.samples


def test_long_keyword_values_are_elided(tmp_path, capsys):
    n = 2_000_000
    ext = ext_record("BIG", "I", np.arange(n) % 1000) + ext_record("TEXT", "A", "x" * 100_000)
    path = tmp_path / "k.blue"
    path.write_bytes(blue_file("ci16", "le", sample_comps("ci16", 4), ext=ext))
    cap = read(path)
    big = next(k for k in cap.keywords if k.tag == "BIG")
    assert isinstance(big.value, np.ndarray) and len(big.value) == n and big.value[999] == 999
    assert main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    assert max(map(len, out.splitlines())) < 200
    assert f"BIG = [0, 1, 2, 3, 4, 5, 6, 7, ...] ({n} elements, {2 * n} bytes) (I, ext)" in out
    assert "(100000 characters, 100000 bytes)" in out
    assert main(["info", "--json", str(path)]) == 0
    kws = {k["tag"]: k for k in strict_json(capsys.readouterr().out)[0]["keywords"]}
    assert kws["BIG"] == {"tag": "BIG", "type": "I", "value": None, "source": "ext",
                          "value_count": n, "value_bytes": 2 * n}
    assert kws["TEXT"]["value"] is None and kws["TEXT"]["value_count"] == 100_000


# -- a file that shrinks after it was opened ----------------------------------------------


def _shrinking(d, container):
    comps = sample_comps("ci16", 5000)
    if container == "blue":
        path = d / "s.blue"
        path.write_bytes(blue_file("ci16", "le", comps))
    elif container == "npy":
        path = d / "s.npy"
        np.save(path, comps.astype(np.float32).view(np.complex64).ravel())
    elif container == "csv":
        path = _csv(d, "".join(f"{i},{q}\n" for i, q in comps).encode(), st="ci16")
    elif container == "headerless":
        path = d / "s.cs16"
        path.write_bytes(comps.astype("<i2").tobytes())
    elif container == "archive":
        (d / "s.sigmf-data").write_bytes(comps.astype("<i2").tobytes())
        (d / "s.sigmf-meta").write_text(meta_doc("ci16", "le", 1e6))
        path = d / "s.sigmf"
        with tarfile.open(path, "w") as tar:
            for suffix in (".sigmf-meta", ".sigmf-data"):
                tar.add(d / f"s{suffix}", f"s/s{suffix}")
    else:
        path = d / ("s.sigmf-data" if container == "sigmf" else "s.raw")
        path.write_bytes(comps.astype("<i2").tobytes())
        Path(sidecar_path(path)).write_text(meta_doc("ci16", "le", 1e6))
    return path


ACCESS = {
    "samples": lambda c: c.samples,
    "slice": lambda c: c[4000:4100],
    "one sample": lambda c: c[-1],
    "raw slice": lambda c: c.raw[-10:],
    "raw whole": lambda c: np.asarray(c.raw),
    "raw strided": lambda c: c.raw[::100],
    "blocks": lambda c: list(c.blocks(1000)),
    "read": lambda c: c.read(100),
}


@pytest.mark.parametrize("access", list(ACCESS))
@pytest.mark.parametrize("container", ["raw", "sigmf", "blue", "npy", "csv", "headerless", "archive"])
def test_file_that_shrank_is_an_oserror(tmp_path, container, access):
    if container == "csv" and access.startswith("raw "):
        pytest.skip("CSV values are parsed into memory, not read per access")
    path = _shrinking(tmp_path, container)
    cap = read(path)
    assert len(cap) == 5000
    with open(cap.path, "r+b") as f:
        f.truncate(os.path.getsize(cap.path) // 3)
    with pytest.raises(OSError, match="shrank") as e:
        ACCESS[access](cap)
    assert cap.path in str(e.value) and not isinstance(e.value, FileNotFoundError)


# -- every malformed value is a FormatError naming its field ------------------------------


def _npy(d, header):
    h = header.encode("latin1")
    h += b" " * (-(10 + len(h) + 1) % 64) + b"\n"
    path = d / "a.npy"
    path.write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h + bytes(64))
    return path


def _blue_field(d, offset, value, **kw):
    b = bytearray(blue_file("ci16", "le", sample_comps("ci16", 4), t0=1.7e9, **kw))
    struct.pack_into("<d", b, offset, value)
    path = d / "f.blue"
    path.write_bytes(b)
    return path


MALFORMED = {  # name: (make the input in d, what the error says)
    "400-digit rate": (lambda d: sigmf(d, meta_doc("ci16", "le").replace('"core:version"', '"core:sample_rate": '
                       + "9" * 400 + ', "core:version"')), "core:sample_rate is not a finite number (an integer of 400"),
    "rate 1e400": (lambda d: sigmf(d, meta_doc("ci16", "le").replace('"core:version"',
                   '"core:sample_rate": 1e400, "core:version"')), "core:sample_rate is not a finite number (inf)"),
    "rate NaN": (lambda d: sigmf(d, meta_doc("ci16", "le").replace('"core:version"',
                 '"core:sample_rate": NaN, "core:version"')), "core:sample_rate is not a finite number (nan)"),
    "frequency -Infinity": (lambda d: sigmf(d, meta_doc("ci16", "le", fc=1.0).replace(
        '"core:frequency": 1.0', '"core:frequency": -Infinity')), "core:frequency is not a finite number"),
    "nested JSON": (lambda d: sigmf(d, '{"global": ' + "[" * 200_000 + "]" * 200_000 + "}"), "nested too deeply"),
    "datetime year 0": (lambda d: sigmf(d, meta_doc("ci16", "le", dt="0000-01-01T00:00:00Z")), "out of range"),
    "5000-digit integer": (lambda d: sigmf(d, '{"global": {"x": ' + "1" * 5000 + "}}"), "not valid JSON"),
    "timecode 1e300": (lambda d: _blue_field(d, 56, 1e300), "BLUE timecode 1e+300 is outside the years 1 to 9999"),
    "xdelta subnormal": (lambda d: _blue_field(d, 264, 5e-324), "BLUE xdelta 5e-324 gives no finite sample rate"),
    "npy negative shape": (lambda d: _npy(d, "{'descr': '<c8', 'fortran_order': False, 'shape': (-5,), }"),
                           "shape (-5,) is negative"),
    "npy syntax": (lambda d: _npy(d, "{'descr': '<c8', 'fortran_order': False, 'shape': (5,}"), "not a valid .npy"),
    "npy token": (lambda d: _npy(d, "{'descr': '<c8', 'fortran_order': False, 'shape': (5,), '''"),
                  "not a valid .npy"),
    "npy structured": (lambda d: _npy(d, "{'descr': [('a', '<c8')], 'fortran_order': False, 'shape': (5,), }"),
                       "1-D complex64 or complex128"),
}


@pytest.mark.parametrize("case", list(MALFORMED))
def test_malformed_values_are_format_errors(tmp_path, case):
    make, what = MALFORMED[case]
    path = make(tmp_path)
    with pytest.raises(FormatError, match=re.escape(what)) as e:
        read(path)
    assert str(path) in str(e.value)
    rc, out, err = wfm("info", path)
    assert rc == 1
    one_error_line(err, path)


def test_negative_npy_shape_is_not_converted(tmp_path):
    path = MALFORMED["npy negative shape"][0](tmp_path)
    rc, out, err = wfm("convert", path, tmp_path / "o.raw", "--fs", "1e6")
    assert rc == 1 and not (tmp_path / "o.raw").exists()
    one_error_line(err, path, "negative")


def test_long_datetime_fraction_reads(tmp_path):
    meta = sigmf(tmp_path, meta_doc("ci16", "le", dt="2023-11-14T22:13:20.25" + "0" * 5000 + "Z"))
    assert read(meta).t0 == 1700000000.25


@pytest.mark.parametrize("where, field", [
    ("sigmf rate", "core:sample_rate is null"),
    ("sigmf frequency", "core:frequency is null"),
    ("blue rate", "(xdelta) is nan"),
    ("blue time", "timecode is nan"),
    ("blue frequency", "FREQ keyword is inf"),
])
def test_unstated_values_the_writer_stores_warn(tmp_path, where, field):
    ww = pytest.importorskip("wfm_writer")
    nan, inf = float("nan"), float("inf")
    fs, fc, t0 = {"sigmf rate": (nan, 1e8, 0), "sigmf frequency": (1e6, inf, 0), "blue rate": (nan, 1e8, 0),
                  "blue time": (1e6, 1e8, nan), "blue frequency": (1e6, inf, 0)}[where]
    kind = where.split()[0]
    path = tmp_path / ("w.sigmf-data" if kind == "sigmf" else "w.blue")
    with ww.Writer(path, fs, kind, "ci16", fc=fc, t0=t0) as w:
        w.write(np.zeros(4, np.complex64))
    with pytest.warns(CaptureWarning, match=re.escape(field)):
        cap = read(path)
    assert None in (cap.fs, cap.fc, cap.t0) and len(cap) == 4
    rc, out, err = wfm("info", "--json", path)
    assert rc == 0 and "warning" in err and field in err
    strict_json(out)


# -- the command ---------------------------------------------------------------------------


def test_info_json_is_strict(tmp_path):
    ann = '[{"core:sample_start": 0, "core:freq_lower_edge": 1e400, "core:freq_upper_edge": ' + "7" * 400 + \
          ', "x": -Infinity, "y": NaN, "core:label": "' + "y" * 1000 + '"}, {"core:freq_lower_edge": 1e300,' \
          ' "core:freq_upper_edge": Infinity}]'

    meta = sigmf(tmp_path, meta_doc("ci16", "le", 1e6).replace('"annotations": []', '"annotations": ' + ann))
    rc, out, err = wfm("info", "--json", meta)
    assert rc == 0 and err == ""
    a = strict_json(out)[0]["annotations"][0]
    assert (a["core:freq_lower_edge"], a["core:freq_upper_edge"], a["x"], a["y"]) == (None, int("7" * 400), None, None)
    rc, out, err = wfm("info", meta)
    assert rc == 0 and err == "" and "(1000 characters)" in out and max(map(len, out.splitlines())) < 200


@pytest.mark.parametrize("fs, fc, what", [
    (1e308, 1e9, "cannot plot at 1e+308 Hz: its duration"),
    (1e-300, 1e9, "cannot plot at 1e-300 Hz: its frequencies"),
    (1e-320, 0.0, "cannot plot at 9.99989e-321 Hz: its frequencies"),
    (-1e6, 1e9, "the sample rate is negative"),
])
def test_plot_refuses_absurd_rates_in_one_line(tmp_path, fs, fc, what):
    pytest.importorskip("matplotlib")
    ww = pytest.importorskip("wfm_writer")
    src = tmp_path / "a.sigmf-data"
    with ww.Writer(src, fs, "sigmf", "ci16", fc=fc) as w:
        w.write(np.exp(0.3j * np.arange(2048)).astype(np.complex64) * 0.5)
    rc, out, err = wfm("plot", src, "-o", tmp_path / "a.png")
    assert rc == 1
    one_error_line(err, src, what)
    assert sorted(os.listdir(tmp_path)) == ["a.sigmf-data", "a.sigmf-meta"]


def test_plot_output_errors_name_the_output(tmp_path):
    pytest.importorskip("matplotlib")
    src = tmp_path / "a.cf32"
    (np.exp(0.3j * np.arange(256)).astype(np.complex64)).tofile(src)
    rc, _, err = wfm("plot", src, "-o", tmp_path)
    assert rc == 2
    one_error_line(err, tmp_path, "is a directory")
    rc, _, err = wfm("plot", src, "-o", tmp_path / "no" / "p.png")
    assert rc == 1
    one_error_line(err, tmp_path / "no" / "p.png")
    assert ".part" not in err


# -- the fuzz target's kept inputs ----------------------------------------------------------


FUZZ_DIR = Path(__file__).resolve().parents[2] / "fuzz" / "reader"


@pytest.mark.skipif(not (FUZZ_DIR / "fuzz_reader.py").exists(), reason="needs the source tree")
def test_fuzz_corpus_and_crashers_pass(tmp_path):
    """Hand-made reproducers, the kept corpus and the crashers once found, each
    in the fuzz target's bounded worker: no finding."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PKG_ROOT), os.environ.get("PYTHONPATH", "")]))
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]); import fuzz_reader as f, tempfile, os\n"
        "d = sys.argv[4]; os.makedirs(os.path.join(d, 'x'))\n"
        "cases = [os.path.join(d, 'x', f'{i}.case') for i in range(len(f.reproducers()))]\n"
        "for c, b in zip(cases, f.reproducers()): open(c, 'wb').write(b)\n"
        "sys.exit(f.replay([os.path.join(d, 'x'), sys.argv[2], sys.argv[3]], 60, 1024))\n"
    )
    p = subprocess.run([sys.executable, "-c", script, str(FUZZ_DIR), str(FUZZ_DIR / "corpus"),
                        str(FUZZ_DIR / "crashers"), str(tmp_path)], capture_output=True, text=True, env=env, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    assert " 0 findings" in p.stdout
