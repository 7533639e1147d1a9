"""wfm record from pipes, FIFOs and files: rotation, start times, the
collection, limits and bad input."""

import hashlib
import json
import os
import random
import threading
from fractions import Fraction

import numpy as np
import pytest

from kestrix.wfm import read
from kestrix.wfm.record.ring import Ring
from kestrix.wfm.record.sizes import parse_size
from record_helpers import assert_ramp, datetime_text, meta, ramp, read_all, run_record, unit_cu8

T0 = "1700000000.25"


@pytest.mark.parametrize("text, size", [
    ("4096", 4096), ("2GB", 2_000_000_000), ("2G", 2_000_000_000), ("500k", 500_000), ("1MiB", 1_048_576),
    ("1.5Ki", 1536), ("3Gi", 3 * 2**30), ("10 MB", 10_000_000), ("1001b", 1001), ("0.5M", 500_000),
])
def test_sizes(text, size):
    assert parse_size(text) == size


@pytest.mark.parametrize("text", ["", "0", "-5", "1X", "MB", "1.5.2M", "1 GiBB", "nan"])
def test_bad_sizes(text):
    with pytest.raises(ValueError):
        parse_size(text)


def test_pipe_rotates_at_sample_boundaries_with_exact_start_times(tmp_path):
    # 1001 bytes per file holds 125 ci32 samples (8 bytes), not a whole number of bytes
    data = ramp(0, 1000)
    out = tmp_path / "rec"
    p = run_record("-", out, "--in-type", "ci32", "--fs", "3000000", "--fc", "433.92e6", "--t0", T0,
                   "--rotate-size", "1001B", "--meta", "core:author=Ann", "--meta", 'ant:gain_db=12.5',
                   input=data)
    assert p.returncode == 0, p.stderr
    files = sorted(tmp_path.glob("rec-*.sigmf-data"))
    assert [f.name for f in files] == [f"rec-{k:06d}.sigmf-data" for k in range(8)]
    assert b"".join(f.read_bytes() for f in files) == data
    assert assert_ramp(files) == (1000, 0)
    for k, f in enumerate(files):
        m = meta(f)
        (c,) = m["captures"]
        assert c["core:global_index"] == 125 * k
        assert c["core:datetime"] == datetime_text(Fraction(T0), 125 * k, 3_000_000)
        assert c["core:frequency"] == 433.92e6
        g = m["global"]
        assert g["core:author"] == "Ann" and g["ant:gain_db"] == 12.5
        assert g["core:recorder"].startswith("kestrix.wfm") and g["wfm:t0_source"] == "stated"
        assert {e["name"] for e in g["core:extensions"]} == {"ant", "wfm"}
    coll = json.loads((tmp_path / "rec.sigmf-collection").read_text())["collection"]
    assert coll["core:streams"] == [
        {"name": f.name[: -len(".sigmf-data")],
         "hash": hashlib.sha512(f.with_suffix(".sigmf-meta").read_bytes()).hexdigest()} for f in files]
    assert p.stderr.startswith("wfm: recorded 1000 samples into 8 files") and p.stderr.count("\n") == 1
    sigmffile = pytest.importorskip("sigmf.sigmffile")
    peer = sigmffile.fromfile(str(tmp_path / "rec.sigmf-collection"))  # checks the hashes
    assert peer.get_stream_names() == [f"rec-{k:06d}" for k in range(8)]
    peer.get_SigMFFile(stream_name="rec-000007").validate()


def test_fifo_cu8_in_cf32_out_split_by_time(tmp_path):
    fifo = tmp_path / "rx.fifo"
    os.mkfifo(fifo)
    codes = np.arange(2 * 5000, dtype=np.uint32).astype(np.uint8)

    def sender():
        with open(fifo, "wb") as f:
            for a in range(0, len(codes), 777):  # odd chunks: samples split between writes
                f.write(codes[a: a + 777].tobytes())

    t = threading.Thread(target=sender)
    t.start()
    p = run_record(fifo, tmp_path / "rec.sigmf-data", "--in-type", "cu8", "--fs", "1e6",
                   "--rotate-time", "0.0015", "--json")
    t.join()
    assert p.returncode == 0, p.stderr
    files = sorted(tmp_path.glob("rec-*.sigmf-data"))
    assert len(files) == 4  # 1500, 1500, 1500, 500 samples
    assert [read(str(f)).sample_count for f in files] == [1500, 1500, 1500, 500]
    got = read_all(files).view(np.float32)
    np.testing.assert_array_equal(got, unit_cu8(codes))
    r = json.loads(p.stdout)
    assert (r["samples"], r["lost"], r["sample_type"]) == (5000, 0, "cf32")
    assert meta(files[0])["global"]["wfm:t0_source"] == "host clock at first sample"


def test_file_source_with_partial_last_sample_and_count(tmp_path):
    src = tmp_path / "in.iq"
    src.write_bytes(ramp(0, 300) + b"\x01\x02\x03")
    p = run_record(src, tmp_path / "a.sigmf-data", "--in-type", "ci32", "--fs", "1e3", "--json")
    r = json.loads(p.stdout)
    assert p.returncode == 0 and r["samples"] == 300 and r["trailing_bytes"] == 3
    assert "3 bytes of a partial last sample not written" in p.stderr
    p = run_record(src, tmp_path / "b.sigmf-data", "--in-type", "ci32", "--fs", "1e3", "--duration", "0.1s")
    assert p.returncode == 0 and (tmp_path / "b.sigmf-data").read_bytes() == ramp(0, 100)
    p = run_record(src, tmp_path / "c.raw", "--in-type", "ci32", "--fs", "1e3", "--count", "42", "-s", "ci16")
    assert p.returncode == 0
    c = read(str(tmp_path / "c.raw"))
    assert c.sample_count == 42 and c.sample_type == "ci16"


@pytest.mark.parametrize("out, ending, meta_ending", [
    ("rec", ".sigmf-data", ".sigmf-meta"),
    ("rec.raw", ".raw", ".raw.sigmf-meta"),
])
def test_force_replaces_the_whole_older_recording(tmp_path, out, ending, meta_ending):
    args = ("-", tmp_path / out, "--in-type", "ci32", "--fs", "1e6", "--rotate-size", 8 * 100)
    assert run_record(*args, input=ramp(0, 450)).returncode == 0  # 5 files
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_bytes(b"kept")
    kept = ["rec-00001" + ending, "rec-000001" + ending + ".bak", "rec-x-000001" + ending, "other-000001" + ending,
            "rec-000007" + ending]
    for name in kept[:-1]:
        (tmp_path / name).write_bytes(b"kept")
    (tmp_path / kept[-1]).symlink_to(elsewhere)  # not a regular file
    (tmp_path / ("rec-000008" + ending)).mkdir()
    kept += ["rec-000008" + ending, "elsewhere"]
    p = run_record(*args, "--force", input=ramp(0, 150))  # 2 files
    assert p.returncode == 0, p.stderr
    new = [f"rec-{k:06d}{e}" for k in range(2) for e in (ending, meta_ending)] + ["rec.sigmf-collection"]
    assert sorted(os.listdir(tmp_path)) == sorted(new + kept)
    assert b"".join((tmp_path / f"rec-{k:06d}{ending}").read_bytes() for k in range(2)) == ramp(0, 150)
    assert elsewhere.read_bytes() == b"kept"
    coll = json.loads((tmp_path / "rec.sigmf-collection").read_text())["collection"]
    assert [s["name"] + ".sigmf-meta" for s in coll["core:streams"]] == [f"rec-{k:06d}{meta_ending}" for k in range(2)]


def test_max_files_keeps_a_ring_and_the_collection_follows(tmp_path):
    src = tmp_path / "in.iq"
    src.write_bytes(ramp(0, 1000))
    p = run_record(src, tmp_path / "ring", "--in-type", "ci32", "--fs", "1e3", "--rotate-size", "800",
                   "--max-files", "3")
    assert p.returncode == 0, p.stderr
    names = sorted(f.name for f in tmp_path.iterdir() if f.name.startswith("ring-"))
    assert names == [f"ring-{k:06d}.sigmf-{s}" for k in (7, 8, 9) for s in ("data", "meta")]
    coll = json.loads((tmp_path / "ring.sigmf-collection").read_text())["collection"]
    assert [s["name"] for s in coll["core:streams"]] == ["ring-000007", "ring-000008", "ring-000009"]
    assert assert_ramp(sorted(tmp_path.glob("ring-*.sigmf-data"))) == (300, 0)
    assert "7 older files removed" in p.stderr


@pytest.mark.parametrize("args, what", [
    (["-", "OUT", "--fs", "1e6"], "--in-type"),
    (["-", "OUT", "--in-type", "cu8"], "--fs"),
    (["-", "OUT", "--in-type", "cu7", "--fs", "1e6"], "cu7"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "-1"], "sample rate"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "nan"], "sample rate"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--rotate-size", "2XB"], "--rotate-size"),
    (["-", "OUT", "--in-type", "ci16", "--fs", "1e6", "--rotate-size", "3"], "smaller than one sample"),
    (["-", "OUT.csv", "--in-type", "ci16", "--fs", "1e6", "--rotate-size", "1M"], "CSV"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--max-files", "3"], "--max-files needs"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--max-files", "0"], "--max-files"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--meta", "author=Ann"], "namespace:name"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--meta", "core:sample_rate=5"], "writer itself"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--duration", "soon"], "--duration"),
    (["-", "OUT", "--in-type", "cu8", "--fs", "1e6", "--buffer", "1K"], "buffer"),
    (["-", "OUT.sigmf", "--in-type", "cu8", "--fs", "1e6"], "archive"),
    (["-", "nodir/OUT", "--in-type", "cu8", "--fs", "1e6"], "no such directory"),
    (["missing.fifo", "OUT", "--in-type", "cu8", "--fs", "1e6"], "missing.fifo"),
    (["DIR", "OUT", "--in-type", "cu8", "--fs", "1e6"], "not a FIFO or a regular file"),
    (["udp://127.0.0.1:x", "OUT", "--in-type", "cu8", "--fs", "1e6"], "HOST:PORT"),
    (["udp://192.0.2.1:9", "OUT", "--in-type", "cu8", "--fs", "1e6"], "cannot bind"),
    (["tcp://127.0.0.1:1", "OUT", "--in-type", "cu8", "--fs", "1e6"], "cannot connect"),
    (["ftp://host:1", "OUT", "--in-type", "cu8", "--fs", "1e6"], "unknown source"),
    (["-", "EXISTS", "--in-type", "cu8", "--fs", "1e6"], "exists"),
    (["-", "DIR", "--in-type", "cu8", "--fs", "1e6"], "is a directory"),
    (["-", "DIR/", "--in-type", "cu8", "--fs", "1e6"], "is a directory"),
])
def test_bad_input_is_one_line(tmp_path, args, what):
    (tmp_path / "DIR").mkdir()
    (tmp_path / "EXISTS.sigmf-data").write_bytes(b"")
    p = run_record(*args, cwd=tmp_path)
    assert p.returncode != 0
    assert p.stderr.startswith("wfm: ") and p.stderr.count("\n") == 1 and what in p.stderr, p.stderr
    assert sorted(os.listdir(tmp_path)) == ["DIR", "EXISTS.sigmf-data"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_unwritable_folder(tmp_path):
    ro = tmp_path / "ro"
    ro.mkdir(mode=0o500)
    p = run_record("-", ro / "rec", "--in-type", "cu8", "--fs", "1e6")
    assert p.returncode != 0 and p.stderr == f"wfm: {ro}: the output folder is not writable\n"



def _drain(ring, out):
    """Everything the ring holds into `out`, each gap as zeros of its size."""
    while True:
        lost, view = ring.take(12, timeout=0)
        if view is None:
            return
        out += b"\0" * (4 * lost) + view
        ring.release(len(view))


@pytest.mark.parametrize("lossy", [False, True])
def test_ring_keeps_bytes_and_gaps_in_order_across_wraps(lossy):
    # samples are their own 4-byte index (from 1, so no sample is zeros);
    # a 10-sample ring wraps many times
    rng = random.Random(7)
    ring = Ring(42, 4)
    assert ring.capacity == 40
    stream = bytearray(b"".join(i.to_bytes(4, "little") for i in range(1, 3001)))
    expect = bytearray(stream)
    pos, out = 0, bytearray()
    while pos < len(stream):
        if lossy:  # whole datagrams of 1 to 4 samples, or a gap of them
            k = 4 * rng.randint(1, 4)
            if not ring.put(memoryview(stream)[pos: pos + k]):
                ring.gap(k // 4)
                expect[pos: pos + k] = bytes(k)
            pos += k
        else:  # a stream: any number of bytes
            view = ring.space(rng.randint(1, 9), wait=False)
            if view is not None:
                n = min(len(view), len(stream) - pos)
                view[:n] = stream[pos: pos + n]
                ring.commit(n)
                pos += n
        if rng.random() < 0.3:
            _drain(ring, out)
    ring.finish()
    _drain(ring, out)
    assert out == expect
    assert (expect != stream) == lossy


@pytest.mark.parametrize("out, pattern, meta_files", [
    ("rec.raw", "rec-*.raw", True), ("rec.csv", "rec-*.csv", True), ("rec.blue", "rec-*.blue", False),
])
def test_other_containers_rotate_too(tmp_path, out, pattern, meta_files):
    src = tmp_path / "in.iq"
    src.write_bytes(ramp(0, 1000))
    p = run_record(src, tmp_path / out, "--in-type", "ci32", "--fs", "1e3", "--t0", T0, "--rotate-time", "0.3")
    assert p.returncode == 0, p.stderr
    files = sorted(tmp_path.glob(pattern))
    assert len(files) == 4 and all(f.with_name(f.name + ".sigmf-meta").exists() == meta_files for f in files)
    caps = [read(str(f)) for f in files]
    got = np.concatenate([c.raw for c in caps])
    np.testing.assert_array_equal(got, np.frombuffer(ramp(0, 1000), "<i4").reshape(-1, 2))
    assert [c.t0 for c in caps] == [pytest.approx(float(Fraction(T0)) + 0.3 * k, abs=1e-6) for k in range(4)]
    assert (tmp_path / "rec.sigmf-collection").exists() == meta_files
