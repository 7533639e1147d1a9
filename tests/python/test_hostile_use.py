"""Hostile and concurrent use: outputs whole or absent, one writer per
output, bounded plans and ranges, digests never laundered, and nothing
written that the reader refuses."""

import json
import os
import socket
import re
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import kestrix.wfm
import kestrix.wfm.synth as synth_mod
from kestrix.wfm import CaptureWarning, ConversionWarning, ConvertError, FormatError, Writer, convert, read, synth
from kestrix.wfm.cli import main
from kestrix.wfm.io import staging
from helpers import meta_doc

PKG_PATH = os.path.dirname(os.path.dirname(os.path.dirname(kestrix.wfm.__file__)))
N = 4096


def source(tmp_path, name="in.sigmf-data", st="ci16", n=N, **kw):
    x = (np.exp(0.01j * np.arange(n)) * 0.5).astype(np.complex64)
    with Writer(tmp_path / name, 1e6, "sigmf" if name.endswith(".sigmf-data") else "raw", st, **kw) as w:
        w.write(x)
    return tmp_path / name


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def state(out):
    """What a reader finds at a SigMF output: None, or (type, samples)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            cap = read(out)
    except (FormatError, FileNotFoundError):
        return None
    assert cap.complete
    return cap.sample_type, len(cap)


# -- whole or absent ---------------------------------------------------------------


@pytest.mark.parametrize("fail_at", [1, 2, 3])
def test_an_interrupted_commit_leaves_old_new_or_none(tmp_path, monkeypatch, fail_at):
    """The interrupt lands at each step of the commit in turn: removing the
    old metadata, renaming the data, renaming the metadata."""
    src = source(tmp_path)
    out = tmp_path / "o.sigmf-data"
    convert(src, out, sample_type="ci8")
    steps = []
    real_unlink, real_replace = os.unlink, os.replace

    def step(real):
        def call(*a, **kw):
            if str(a[0]).endswith(".sigmf-meta") or ".part" in str(a[0]):
                steps.append(a[0])
                if len(steps) == fail_at:
                    raise KeyboardInterrupt
            return real(*a, **kw)
        return call

    monkeypatch.setattr(os, "unlink", step(real_unlink))
    monkeypatch.setattr(os, "replace", step(real_replace))
    with pytest.raises(KeyboardInterrupt):
        convert(src, out, sample_type="cf64", force=True)
    monkeypatch.undo()
    assert state(out) in (None, ("ci8", N), ("cf64", N))
    assert state(out) != ("ci8", N) or fail_at == 1
    assert leftovers(tmp_path) == []


def test_killed_conversions_never_mix_two_outputs(tmp_path):
    """SIGKILL at staggered moments of a replacing conversion, in a real
    process: the reader finds the old output, the new one, or none."""
    src = source(tmp_path, n=1 << 20)
    out = tmp_path / "o.sigmf-data"
    env = {**os.environ, "PYTHONPATH": PKG_PATH}
    seen = set()
    for i in range(8):
        convert(src, out, sample_type="ci8", force=True)
        child = subprocess.Popen([sys.executable, "-m", "kestrix.wfm", "convert", str(src), str(out), "-f", "-s",
                                  "cf64"], env=env, stderr=subprocess.DEVNULL)
        try:
            child.wait(timeout=0.05 * (i + 4))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        seen.add(state(out))
        assert state(out) in (None, ("ci8", 1 << 20), ("cf64", 1 << 20))
    # the dead writers' temporary files go with the next write of that output
    convert(src, out, sample_type="ci8", force=True)
    assert leftovers(tmp_path) == []


def test_two_writers_of_one_new_output(tmp_path):
    """Two threads convert to the same new output at once, many times: at
    most one of each pair succeeds, and the pair on disk is one run's."""
    srcs = [source(tmp_path, "a.sigmf-data", "ci16"), source(tmp_path, "b.sigmf-data", "cf32")]
    for round_ in range(40):
        out = tmp_path / f"o{round_}.sigmf-data"
        gate = threading.Barrier(2)
        outcome = []

        def run(src):
            gate.wait()
            try:
                convert(src, out)
                outcome.append("ok")
            except FileExistsError as e:
                assert "exists" in str(e) or "being written by another process" in str(e)
                outcome.append("refused")

        threads = [threading.Thread(target=run, args=(s,)) for s in srcs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcome) == ["ok", "refused"]
        assert state(out) in (("ci16", N), ("cf32", N))
        data_bytes = os.path.getsize(out)
        assert data_bytes == N * {"ci16": 4, "cf32": 8}[state(out)[0]]
    assert leftovers(tmp_path) == []


def test_a_held_output_is_refused_and_dead_leftovers_are_swept(tmp_path, capsys):
    src = source(tmp_path)
    out = tmp_path / "o.raw"
    lock = staging.Lock(str(tmp_path), "o.raw", str(out))
    try:
        assert main(["convert", str(src), str(out)]) == 2
        assert f"{out} is being written by another process" in capsys.readouterr().err
    finally:
        lock.release()
    host = re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname())[:32] or "host"
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    dead, live = f".o.raw.{host}.{child.pid}.0badf00d.part", f".o.raw.{host}.{os.getpid()}.0badf00d.part"
    dead_pair = [f".s.{host}.{child.pid}.0badf00d.part.sigmf-{k}" for k in ("data", "meta")]
    for name in [dead, live, dead + ".sigmf-meta", f".o.raw.{host}.{child.pid}.0badf00d.part.d"] + dead_pair:
        (tmp_path / name).write_bytes(b"junk")
    convert(src, out)
    convert(src, tmp_path / "s.sigmf-data")
    assert leftovers(tmp_path) == [live]


def test_long_output_names(tmp_path):
    src = source(tmp_path)
    for name in ("n" * 240 + ".raw", "d" * 244 + ".sigmf-data"):
        r = convert(src, tmp_path / name)
        assert len(read(r.path)) == N and os.path.basename(r.meta_path) in os.listdir(tmp_path)
    assert leftovers(tmp_path) == []


def test_archive_output_is_staged(tmp_path):
    src = source(tmp_path)
    convert(src, tmp_path / "a.sigmf")
    with pytest.raises(FileExistsError):
        convert(src, tmp_path / "a.sigmf")
    assert len(read(tmp_path / "a.sigmf")) == N and leftovers(tmp_path) == []


# -- convert: what it refuses and what it says -------------------------------------


def test_conversion_refusals(tmp_path, capsys):
    src = source(tmp_path, "cap.raw")
    sidecar = tmp_path / "cap.raw.sigmf-meta"
    before = sidecar.read_bytes()
    doc = json.loads(meta_doc("ci16", "le", fs=1e6))
    doc["global"]["blue:keywords"] = [5]
    (tmp_path / "kw.sigmf-meta").write_text(json.dumps(doc))
    (tmp_path / "kw.sigmf-data").write_bytes(bytes(16))
    cases = [
        (["convert", src, tmp_path / "cap.raw.sigmf-meta", "-f"], "is a file of the input"),
        (["convert", src, tmp_path / "x.raw", "--start", "1e100000000s"], "exponent beyond"),
        (["convert", src, tmp_path / "x.raw", "--count", "9" * 5000], "not a sample count"),
        (["convert", tmp_path / "kw.sigmf-data", tmp_path / "x.raw"], r"blue:keywords[0] is not an object"),
    ]
    for args, what in cases:
        assert main([str(a) for a in args]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and what in err, err
    assert sidecar.read_bytes() == before
    assert not (tmp_path / "x.raw").exists() and leftovers(tmp_path) == []


def stated_digest_source(tmp_path):
    src = source(tmp_path)
    convert(src, tmp_path / "d.sigmf-data", sha512=True)
    data = tmp_path / "d.sigmf-data"
    raw = bytearray(data.read_bytes())
    raw[100] ^= 1  # corrupted after the digest was taken
    data.write_bytes(raw)
    return data


def test_a_digest_that_no_longer_matches_is_never_laundered(tmp_path, capsys):
    data = stated_digest_source(tmp_path)
    with pytest.warns(ConversionWarning, match="do not match the core:sha512 its metadata states; the output"
                                               " states no core:sha512"):
        convert(data, tmp_path / "o.sigmf-data")
    assert "core:sha512" not in json.loads((tmp_path / "o.sigmf-meta").read_text())["global"]
    with pytest.warns(ConversionWarning, match="states the digest of what was written"):
        convert(data, tmp_path / "h.sigmf-data", sha512=True)
    read(tmp_path / "h.sigmf-data", verify=True)
    assert main(["convert", str(data), str(tmp_path / "s.sigmf-data"), "--strict"]) == 2
    assert "not converted (--strict)" in capsys.readouterr().err
    assert not (tmp_path / "s.sigmf-data").exists()
    # an intact source keeps its digest, taken anew
    convert(tmp_path / "in.sigmf-data", tmp_path / "i.sigmf-data", sha512=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        convert(tmp_path / "i.sigmf-data", tmp_path / "j.sigmf-data", strict=True)
    assert read(tmp_path / "j.sigmf-data", verify=True).verified


def test_cf32_csv_text_is_named_lossy(tmp_path):
    x = np.array([1e-10 + 0j, -7e-12 + 0.5j], np.complex64)
    with Writer(tmp_path / "s.sigmf-data", 1e6, "sigmf", "cf32") as w:
        w.write(x)
    with pytest.warns(ConversionWarning, match=r"nine decimals: 2 of 4 components changed, by up to 1e-10"):
        r = convert(tmp_path / "s.sigmf-data", tmp_path / "o.csv")
    assert not r.exact and r.changed == 2
    got = read(tmp_path / "o.csv").raw
    assert np.asarray(got).tolist() == [[0.0, 0.0], [-0.0, 0.5]] and np.signbit(got[1, 0])


def test_a_later_segments_datetime_that_is_not_a_time_is_left_out(tmp_path):
    src = source(tmp_path, "t.sigmf-data")
    meta = tmp_path / "t.sigmf-meta"
    doc = json.loads(meta.read_text())
    doc["captures"] = [{"core:sample_start": 0, "core:datetime": "2024-01-01T00:00:00Z"},
                       {"core:sample_start": 100, "core:datetime": 12345},
                       {"core:sample_start": 200, "core:datetime": "9999-12-31T23:59:59.999999Z"}]
    meta.write_text(json.dumps(doc))
    with pytest.warns(ConversionWarning, match="capture segment 0's core:datetime 12345 is not a time"):
        convert(src, tmp_path / "o.sigmf-data", start=150)
    cap = read(tmp_path / "o.sigmf-data")
    assert cap.t0 is None and [c.get("core:datetime") for c in cap.captures] == [None, "9999-12-31T23:59:59.999999Z"]
    # a restated start time that would push a later segment past 9999
    with pytest.warns(ConversionWarning) as seen:
        convert(src, tmp_path / "p.sigmf-data", t0=253402300000.0, start=50)
    assert any(re.search(r"capture segment 2's core:datetime \"\d{5}-", str(w.message)) for w in seen)
    assert len(read(tmp_path / "p.sigmf-data").captures) == 3


# -- the reader --------------------------------------------------------------------


def test_reader_cases(tmp_path):
    src = source(tmp_path, "r.sigmf-data")
    meta = tmp_path / "r.sigmf-meta"
    doc = json.loads(meta.read_text())
    doc["global"]["core:sha512"] = 12345
    meta.write_text(json.dumps(doc))
    with pytest.raises(FormatError, match="core:sha512 12345 is not a string"):
        read(src, verify=True)
    # a stated type counts whole samples of the file's length
    (tmp_path / "f.raw").write_bytes(bytes(15))
    (tmp_path / "f.raw.sigmf-meta").write_text(meta_doc("cf32", "le", fs=1e6))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CaptureWarning)
        cap = read(tmp_path / "f.raw", sample_type="ci8")
    assert (len(cap), cap.complete) == (7, False)


@pytest.mark.parametrize("t0, text", [(-40000003200.0, '"702-06-15T00:00:00.000000Z"'),
                                      (253402300800.5, '"10000-01-01T00:00:00.500000Z"')])
def test_start_times_outside_four_digit_years_read_back(tmp_path, t0, text):
    with Writer(tmp_path / "w.sigmf-data", 1e6, "sigmf", "ci8", t0=t0) as w:
        w.write(np.zeros(4, np.complex64))
    assert text in (tmp_path / "w.sigmf-meta").read_text()  # as the writer states it
    with pytest.warns(CaptureWarning, match="has a year outside 1000 to 9999; read as stated"):
        cap = read(tmp_path / "w.sigmf-data")
    assert cap.t0 == t0


# -- plans -------------------------------------------------------------------------

BASE = "[[segment]]\nfs = 1e6\nnum_samples = 100\n"


def sig(body):
    return BASE + "[[segment.signal]]\n" + body + "\n"


def pn_signals(n):
    polys = [p for p in range(1 << 12, 1 << 13) if p & 1 and synth_mod.pn_chips(p) is not None][:n]
    return "".join(sig(f'kind = "pn"\nsps = 2\npn_poly = {p}') for p in polys)


@pytest.mark.parametrize("text, key", [
    (sig('kind = "bpsk"\nsps = 10000000'), "segment[0].signal[0].sps: must be between 0 and 4096"),
    (pn_signals(9), "segment.signal.pn_poly: the plan uses 9 pn polynomials; at most 8"),
    ("[[segment]]\nfs = " + "9" * 401 + "\nnum_samples = 1\n", "segment[0].fs: an integer of 401 digits"),
    ("[capture]\nnoise_dbfs = 4000.0\n" + BASE, "capture.noise_dbfs: must be between -200 and 100 dB"),
    (sig('kind = "tone"\nsnr = 1e308'), "segment[0].signal[0].snr: must be between -200 and 200 dB"),
    (sig('kind = "symbols"\nsps = 2\nsymbols = [1e-50]'), "signal[0].symbols: every symbol's magnitude is below"),
    (sig('kind = "symbols"\nsps = 2\nsymbols = [1e300]'), "signal[0].symbols: a component beyond"),
    ("x = " + "[" * 3000 + "]" * 3000 + "\n" + BASE, "nested too deeply"),
    (BASE + "gap = " + "9" * 5000 + "\n", "gap: an integer of more than 4300 digits"),
])
def test_hostile_plans_are_one_plan_error(text, key):
    with pytest.raises(synth.PlanError) as e:
        synth.parse(text, source="p.toml")
    assert str(e.value).startswith("p.toml: ") and key in str(e.value)


def test_synth_refuses_metadata_the_reader_would_refuse(tmp_path, monkeypatch):
    plan = synth.parse(BASE.replace("100", "10") + "repeat = 200\n[[segment.signal]]\nkind = \"tone\"\n")
    limit = len(synth.metadata(plan)) - 1
    monkeypatch.setattr(synth_mod, "METADATA_LIMIT", limit)
    with pytest.raises(synth.PlanError, match=f"over the reader's {limit >> 20} MiB limit"):
        synth.synthesize(plan, tmp_path / "big")
    monkeypatch.undo()
    with pytest.raises(synth.PlanError, match=r"capture.t0: 1.0*1e\+300 is outside the years 1000 to 9999"):
        synth.synthesize(synth.parse("[capture]\nt0 = 1e300\n" + BASE), tmp_path / "t0")
    assert os.listdir(tmp_path) == []


# -- info and plot -------------------------------------------------------------------


def test_info_escapes_control_characters_and_bounds_nesting(tmp_path, capsys):
    src = source(tmp_path, "e.sigmf-data")
    meta = tmp_path / "e.sigmf-meta"
    doc = json.loads(meta.read_text())
    deep = "x"
    for _ in range(500):
        deep = [deep]
    doc["annotations"] = [{"core:sample_start": 0, "core:sample_count": 1, "core:label": "\x1b[2J\u202egone"},
                          {"core:sample_start": 1, "core:label": deep, "deep": deep}]
    meta.write_text(json.dumps(doc))
    assert main(["info", str(src)]) == 0
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\u202e" not in out and "\\x1b[2J\\u202egone" in out
    assert main(["info", "--json", str(src)]) == 0
    shown = json.loads(capsys.readouterr().out)[0]["annotations"][1]["deep"]
    levels = 0
    while isinstance(shown, list):
        shown, levels = shown[0], levels + 1
    assert shown == "(nested more than 64 levels deep; not shown)" and levels < 64


def test_plot_nfft_is_bounded(tmp_path, capsys):
    src = source(tmp_path)
    assert main(["plot", str(src), "-o", str(tmp_path / "p.png"), "--nfft", "67108864"]) == 2
    assert "--nfft must be at most 8192" in capsys.readouterr().err
