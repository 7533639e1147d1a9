"""A recording that tells its own story: global fields, retunes, annotations
and gaps added while writing, checkpoints that survive a SIGKILL, and
metadata replaced atomically."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

from kestrix.wfm import CaptureWarning, Writer, convert, read, sidecar_path
from kestrix.wfm.cli import main
from helpers import HEADER

T0 = 1700000000.0
FS = 1e6
X = (0.5 * np.exp(2j * np.pi * 0.01 * np.arange(1000))).astype(np.complex64)
POINT = {"type": "Point", "coordinates": [-1.5, 52.25, 30.0]}


def data_path(tmp_path, container):
    return tmp_path / {"sigmf": "cap.sigmf-data", "raw": "cap.raw", "csv": "cap.csv"}[container]


def record_story(path, container, sample_type="ci16", endian="le", **kwargs):
    """A recording with every kind of story item; returns what was written."""
    with Writer(path, FS, file_type=container, sample_type=sample_type, endian=endian, fc=915e6, t0=T0,
                **kwargs) as w:
        w.set_global_field("core:author", "Ada")
        w.set_global_field("core:hw", "rx-1 with LNA")
        w.set_global_field("core:geolocation", POINT)
        w.set_global_field("lab:run", {"id": 7, "tags": ["a", "b"]})
        w.write(X)
        w.add_capture(fc=920e6, metadata={"lab:gain_db": 20})
        w.add_annotation(1500, 100, label="burst", comment="seen", freq_lower=919e6, freq_upper=921e6,
                         metadata={"lab:snr": 12.5})
        w.add_annotation(10, 5, label="early")
        w.write(X)
        w.mark_gap(500)
        w.write(X)
        assert w.samples_lost == 500
    return 3000


EXPECTED_CAPTURES = [
    {"core:sample_start": 0, "core:global_index": 0, "core:datetime": "2023-11-14T22:13:20.000000Z",
     "core:frequency": 915000000},
    {"core:sample_start": 1000, "core:global_index": 1000, "core:datetime": "2023-11-14T22:13:20.001000Z",
     "core:frequency": 920000000, "lab:gain_db": 20},
    {"core:sample_start": 2000, "core:global_index": 2500, "core:datetime": "2023-11-14T22:13:20.002500Z",
     "core:frequency": 920000000},
]
EXPECTED_ANNOTATIONS = [
    {"core:sample_start": 10, "core:sample_count": 5, "core:label": "early"},
    {"core:sample_start": 1500, "core:sample_count": 100, "core:label": "burst", "core:comment": "seen",
     "core:freq_lower_edge": 919000000, "core:freq_upper_edge": 921000000, "lab:snr": 12.5},
]


@pytest.mark.parametrize("container,sample_type,endian", [
    ("sigmf", "ci16", "le"), ("sigmf", "cf32", "be"), ("sigmf", "ci8", "le"),
    ("raw", "ci32", "be"), ("raw", "cf64", "le"), ("csv", "cf32", "le"),
])
def test_story_is_written_validated_and_read_back(tmp_path, container, sample_type, endian):
    sigmf = pytest.importorskip("sigmf")
    path = data_path(tmp_path, container)
    n = record_story(path, container, sample_type, endian, checkpoint=60.0, durable=True)
    doc = json.loads(open(sidecar_path(str(path))).read())
    assert doc["captures"] == EXPECTED_CAPTURES
    assert doc["annotations"] == EXPECTED_ANNOTATIONS
    g = doc["global"]
    assert (g["core:author"], g["core:hw"], g["core:geolocation"]) == ("Ada", "rx-1 with LNA", POINT)
    assert g["lab:run"] == {"id": 7, "tags": ["a", "b"]}
    assert g["core:extensions"] == [{"name": "lab", "version": "1.0.0", "optional": True}]
    sigmf.SigMFFile(metadata=doc).validate()

    cap = read(path)
    assert len(cap) == n
    assert cap.captures == EXPECTED_CAPTURES and cap.annotations == EXPECTED_ANNOTATIONS
    assert [(s.start, s.global_index, s.fc) for s in cap.segments] == [
        (0, 0, 915e6), (1000, 1000, 920e6), (2000, 2500, 920e6)]
    assert cap.samples_lost == 500
    assert cap.global_meta["core:author"] == "Ada"
    if container == "sigmf":
        rec = sigmf.fromfile(str(path))
        assert [c["core:sample_start"] for c in rec.get_captures()] == [0, 1000, 2000]
        assert [a["core:label"] for a in rec.get_annotations()] == ["early", "burst"]
        assert len(rec.read_samples()) == n


def test_nothing_added_leaves_the_document_as_it_was(tmp_path):
    """Checkpoints and durability alone change no byte of the document."""
    docs = []
    for i, kwargs in enumerate([{}, {"checkpoint": 0.001, "durable": True}]):
        path = tmp_path / f"c{i}.sigmf-data"
        with Writer(path, FS, file_type="sigmf", sample_type="ci16", fc=915e6, t0=T0, **kwargs) as w:
            for _ in range(5):
                w.write(X)
                time.sleep(0.002)
            w.checkpoint()
        docs.append((tmp_path / f"c{i}.sigmf-meta").read_bytes())
    assert docs[0] == docs[1]
    assert not list(tmp_path.glob("*.tmp"))


def test_segments_merge_inherit_and_follow_the_rate(tmp_path):
    path = tmp_path / "m.sigmf-data"
    with Writer(path, 2e6, file_type="sigmf", fc=100e6, t0=T0) as w:
        w.write(X)
        w.add_capture(2000, t0=T0 + 5.0)
        w.add_capture(2000, fc=101e6, metadata={"lab:a": 1})  # same start: merged
        w.add_capture(3000)
        w.mark_gap(0)  # nothing lost: nothing recorded
    caps = json.loads((tmp_path / "m.sigmf-meta").read_text())["captures"]
    assert caps[1:] == [
        {"core:sample_start": 2000, "core:datetime": "2023-11-14T22:13:25.000000Z", "core:frequency": 101000000,
         "lab:a": 1},
        {"core:sample_start": 3000, "core:datetime": "2023-11-14T22:13:25.000500Z", "core:frequency": 101000000},
    ]


REFUSED = [  # (call, text the ValueError names)
    (lambda w: w.set_global_field("core:sample_rate", 1.0), "core:sample_rate"),
    (lambda w: w.set_global_field("core:metadata_only", True), "core:metadata_only"),
    (lambda w: w.set_global_field("core:num_channels", 1), "core:num_channels"),
    (lambda w: w.set_global_field("core:dataset", "x"), "core:dataset"),
    (lambda w: w.set_global_field("core:colour", "red"), "core:colour"),
    (lambda w: w.set_global_field("nonamespace", 1), "nonamespace"),
    (lambda w: w.set_global_field("core:author", 5), "core:author"),
    (lambda w: w.set_global_field("lab:x", float("nan")), "lab:x"),
    (lambda w: w.set_global_field("lab:x", [1.0, float("inf")]), "lab:x"),
    (lambda w: w.add_capture(20, fc=float("nan")), "core:frequency"),
    (lambda w: w.add_capture(10, metadata={"lab:y": float("-inf")}), "lab:y"),
    (lambda w: w.add_capture(10, metadata={"core:hw": "x"}), "core:hw"),
    (lambda w: w.add_capture(-1), "core:sample_start"),
    (lambda w: w.add_capture(5), "core:sample_start"),  # before the segment at 10
    (lambda w: w.add_annotation(2.5, 1), "core:sample_start"),
    (lambda w: w.add_annotation(0, -3), "core:sample_count"),
    (lambda w: w.add_annotation(0, 1, freq_lower=float("nan")), "core:freq_lower_edge"),
    (lambda w: w.add_annotation(0, 1, label="a", metadata={"core:label": "b"}), "core:label"),
    (lambda w: w.add_annotation(0, 1, metadata={"core:frequency": 1.0}), "core:frequency"),
    (lambda w: w.mark_gap(-1), "lost"),
    (lambda w: w.mark_gap(1.0), "lost"),
]


def test_refusals_name_the_key_and_leave_the_document(tmp_path):
    path = tmp_path / "r.sigmf-data"
    with Writer(path, FS, file_type="sigmf", fc=915e6) as w:
        w.add_capture(10)
        for call, key in REFUSED:
            with pytest.raises(ValueError, match=key):
                call(w)
    doc = json.loads((tmp_path / "r.sigmf-meta").read_text())
    assert doc["captures"] == [{"core:sample_start": 0, "core:frequency": 915000000},
                               {"core:sample_start": 10, "core:frequency": 915000000}]
    assert doc["annotations"] == [] and "core:extensions" not in doc["global"]


@pytest.mark.parametrize("file_type,kwargs", [("blue", {}), ("raw", {"sidecar": False}),
                                              ("csv", {"sidecar": False})])
def test_captures_without_a_metadata_document_refuse(tmp_path, file_type, kwargs):
    with Writer(tmp_path / "x.bin", FS, file_type=file_type, **kwargs) as w:
        for call in (lambda: w.set_global_field("core:author", "a"), lambda: w.add_capture(fc=1e6),
                     lambda: w.add_annotation(0, 1), lambda: w.mark_gap(3)):
            with pytest.raises(ValueError, match="no metadata document"):
                call()
        w.checkpoint()  # still flushes and, for blue, patches the header


def test_a_capture_continuing_a_stream_states_its_indices_at_every_checkpoint(tmp_path):
    path = tmp_path / "r.sigmf-data"
    with Writer(path, FS, file_type="sigmf", sample_type="ci16", global_index=10**6, checkpoint=3600) as w:
        meta = tmp_path / "r.sigmf-meta"
        assert [c["core:global_index"] for c in json.loads(meta.read_text())["captures"]] == [10**6]
        w.write(np.zeros(100, np.complex64))
        w.mark_gap(50)
        w.write(np.zeros(10, np.complex64))
        w.checkpoint()
        assert [c["core:global_index"] for c in json.loads(meta.read_text())["captures"]] == [10**6, 10**6 + 150]


@pytest.mark.parametrize("file_type, kwargs, value, match", [
    ("sigmf", {}, -1, "global_index"),
    ("sigmf", {}, 1.5, "global_index"),
    ("sigmf", {}, 10**15, "core:global_index"),
    ("raw", {"sidecar": False}, 0, "no metadata document"),
    ("blue", {}, 0, "no metadata document"),
])
def test_global_index_refusals(tmp_path, file_type, kwargs, value, match):
    name = "x.sigmf-data" if file_type == "sigmf" else "x.bin"
    with pytest.raises(ValueError, match=match):
        Writer(tmp_path / name, FS, file_type=file_type, global_index=value, **kwargs)


@pytest.mark.parametrize("bad", [0, -1.0, float("nan"), float("inf")])
def test_checkpoint_interval_must_be_positive_seconds(tmp_path, bad):
    with pytest.raises(ValueError, match="checkpoint"):
        Writer(tmp_path / "c.raw", FS, checkpoint=bad)


def test_document_stays_within_the_readers_limit(tmp_path):
    from kestrix.wfm.io.files import METADATA_LIMIT
    assert "#define WFM_META_MAX_BYTES (64u << 20)" in HEADER.read_text() and METADATA_LIMIT == 64 << 20
    path = tmp_path / "big.sigmf-data"
    with Writer(path, FS, file_type="sigmf") as w:
        w.set_global_field("core:description", "d" * (METADATA_LIMIT - 8192))
        with pytest.raises(ValueError, match="add_annotation.*64 MiB"):
            w.add_annotation(0, 1, comment="c" * 16384)
    size = (tmp_path / "big.sigmf-meta").stat().st_size
    assert METADATA_LIMIT - 8192 < size <= METADATA_LIMIT
    assert read(path).global_meta["core:description"].startswith("ddd")


def test_blue_checkpoint_makes_the_written_samples_readable(tmp_path):
    path = tmp_path / "b.blue"
    w = Writer(path, FS, file_type="blue", sample_type="ci16", checkpoint=3600.0)
    w.write(X[:300])
    w.checkpoint()
    cap = read(path)  # while the writer is still open, as after a crash
    assert len(cap) == 300 and np.allclose(cap.samples, X[:300], atol=2 / 32767)
    w.close()


def test_info_and_convert_carry_the_story(tmp_path, capsys):
    path = tmp_path / "s.sigmf-data"
    record_story(path, "sigmf")
    assert main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    for text in ("author       Ada", "hardware     rx-1 with LNA", "lab:run", "segments     3, 500 samples lost",
                 "sample 1000 (index 1000)  920 MHz  2023-11-14T22:13:20.001000Z",
                 "sample 2000 (index 2500)  920 MHz  2023-11-14T22:13:20.002500Z"):
        assert text in out
    assert main(["info", "--json", str(path)]) == 0
    d = json.loads(capsys.readouterr().out)[0]
    assert d["samples_lost"] == 500 and d["global"]["core:author"] == "Ada"
    assert [(s["start"], s["global_index"], s["fc"], s["datetime"]) for s in d["segments"]] == [
        (0, 0, 915e6, "2023-11-14T22:13:20.000000Z"), (1000, 1000, 920e6, "2023-11-14T22:13:20.001000Z"),
        (2000, 2500, 920e6, "2023-11-14T22:13:20.002500Z")]

    for out_name in ("c.sigmf-data", "c.raw"):
        convert(str(path), str(tmp_path / out_name))
        back = read(tmp_path / out_name)
        assert back.captures == EXPECTED_CAPTURES and back.annotations == EXPECTED_ANNOTATIONS
        assert back.global_meta["lab:run"] == {"id": 7, "tags": ["a", "b"]}


# The child of the crash loop: ci16 codes k % 30000 (I) and -(k % 30000)
# (Q) for sample k, a retune and an annotation per block, a gap every
# fourth block, and a checkpoint after each, reported on stdout once done.
CHILD = textwrap.dedent("""
    import sys, numpy as np
    from kestrix.wfm import Writer
    path = sys.argv[1]
    w = Writer(path, 1e6, file_type="sigmf", sample_type="ci16", fc=1e8, t0=1.7e9, checkpoint=0.005)
    print("open", flush=True)
    k = 0
    for b in range(100000):
        n = 4096
        i = (np.arange(k, k + n) % 30000).astype(np.int16)
        w.write_stored(np.stack([i, -i], axis=1))
        w.add_capture(k, fc=1e8 + b)
        w.add_annotation(k, n, label=f"block {b}")
        if b % 4 == 3:
            w.mark_gap(7)
        k += n
        w.checkpoint()
        print("done", b + 1, k, flush=True)
""")


def test_crash_loop_keeps_every_sample_and_every_checkpointed_item(tmp_path):
    rng = random.Random(21)
    for attempt in range(5):
        path = tmp_path / f"k{attempt}.sigmf-data"
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "open\n"
        time.sleep(rng.uniform(0.05, 0.4))
        child.send_signal(signal.SIGKILL)
        lines = child.stdout.read().splitlines()
        child.wait()
        child.stdout.close()
        # the kill may cut the last line short: only whole "done B K" lines count
        done = [f for f in (line.split() for line in lines) if len(f) == 3 and f[0] == "done"]
        blocks, written = (int(done[-1][1]), int(done[-1][2])) if done else (0, 0)

        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a whole-sample file reads without a warning
            cap = read(path)
        assert cap.sample_count >= written
        codes = np.asarray(cap.raw)
        k = np.arange(cap.sample_count) % 30000
        assert np.array_equal(codes[:, 0], k) and np.array_equal(codes[:, 1], -k)
        labels = [a["core:label"] for a in cap.annotations]
        assert labels[:blocks] == [f"block {b}" for b in range(blocks)]
        assert [s.fc for s in cap.segments][1:blocks] == [1e8 + b for b in range(1, blocks)]
        assert cap.samples_lost >= 7 * (blocks // 4)
    # A sample cut short by the kill is left out, with a warning.
    with open(path, "ab") as f:
        f.write(b"\x01\x02")
    with pytest.warns(CaptureWarning, match="2 bytes into a sample"):
        assert read(path).sample_count == cap.sample_count


POLLED_CHILD = textwrap.dedent("""
    import sys, numpy as np
    from kestrix.wfm import Writer
    x = np.zeros(64, np.complex64)
    with Writer(sys.argv[1], 1e6, file_type="sigmf") as w:
        for b in range(400):
            w.write(x)
            w.add_annotation(64 * b, 64, comment="c" * (b % 50) * 100)
            w.checkpoint()
""")


def test_a_reader_polling_the_metadata_never_sees_a_partial_document(tmp_path):
    path = tmp_path / "p.sigmf-data"
    meta = tmp_path / "p.sigmf-meta"
    child = subprocess.Popen([sys.executable, "-c", POLLED_CHILD, str(path)])
    seen = []
    while child.poll() is None:
        try:
            text = meta.read_bytes()
        except FileNotFoundError:
            continue
        seen.append(len(json.loads(text)["annotations"]))  # raises on a partial document
    assert child.wait() == 0
    assert len(json.loads(meta.read_bytes())["annotations"]) == 400
    assert seen == sorted(seen) and len(set(seen)) >= 2  # documents seen between checkpoints
