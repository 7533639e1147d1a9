"""Datasets of synthetic captures: names, the SigMF collection, resume, and
the same bytes from one worker, a Dask cluster and `wfm synth`."""

import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrix.wfm
from kestrix.wfm import CaptureWarning, FormatError, dataset, read, synth
from kestrix.wfm.cli import main

# the package's own folder for child processes: the source tree when tests run from it
PKG_PATH = os.path.dirname(os.path.dirname(os.path.dirname(kestrix.wfm.__file__)))

PLAN = textwrap.dedent("""
    [capture]
    sample_type = "ci16"
    noise_dbfs = -30
    fc = 915e6
    [[segment]]
    fs = 1e6
    num_samples = [2000, 4000]
    gap = 500
    [[segment.signal]]
    kind = ["qpsk", "tone", "chirp"]
    sps = 8
    freq_offset = [-1e5, 1e5]
    chirp_end = 2e5
    snr = [5, 15]
    seed = 77
""")


@pytest.fixture
def plan_file(tmp_path):
    path = tmp_path / "scene.toml"
    path.write_text(PLAN)
    return path


def files(directory):
    return {f.name: f.read_bytes() for f in sorted(directory.iterdir())}


def test_dataset_captures_equal_single_renders_and_are_listed(plan_file, tmp_path):
    out = tmp_path / "ds"
    seen = []
    r = dataset.render_dataset(plan_file, 4, out, progress=lambda d, t: seen.append((d, t)))
    assert (r.count, r.rendered) == (4, 4) and seen[-1] == (4, 4)
    names = [f"scene-{i:06d}.sigmf-{k}" for i in range(4) for k in ("data", "meta")]
    assert sorted(files(out)) == sorted(names + ["scene.sigmf-collection"])
    got = files(out)
    for i in (0, 3):
        synth.synthesize(plan_file, tmp_path / f"one{i}", index=i)
        assert got[f"scene-{i:06d}.sigmf-data"] == (tmp_path / f"one{i}.sigmf-data").read_bytes()
        assert got[f"scene-{i:06d}.sigmf-meta"] == (tmp_path / f"one{i}.sigmf-meta").read_bytes()
    assert got["scene-000000.sigmf-data"] != got["scene-000001.sigmf-data"]
    coll = json.loads(got["scene.sigmf-collection"])["collection"]
    assert coll["core:streams"] == [
        {"name": f"scene-{i:06d}", "hash": hashlib.sha512(got[f"scene-{i:06d}.sigmf-meta"]).hexdigest()}
        for i in range(4)
    ]


def test_collection_reads_with_the_sigmf_package(plan_file, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    dataset.render_dataset(plan_file, 3, tmp_path / "ds")
    coll = sigmf.sigmffile.fromfile(str(tmp_path / "ds" / "scene.sigmf-collection"))
    assert coll.get_stream_names() == [f"scene-{i:06d}" for i in range(3)]
    coll.verify_stream_hashes()  # raises on a mismatch
    rec = coll.get_SigMFFile(stream_index=2)
    assert len(rec.get_annotations()) == 1 and rec.read_samples().shape == (rec.sample_count,)


def part_name(stem, pid):
    """A temporary name as a writer with that process id on this host makes it."""
    host = re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname())[:32] or "host"
    return f".{stem}.{host}.{pid}.1234abcd.part.sigmf-data"


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_rerun_resumes_an_interrupted_dataset(plan_file, tmp_path):
    out = tmp_path / "ds"
    dataset.render_dataset(plan_file, 5, out)
    before = files(out)
    stamps = {n: os.stat(out / n).st_mtime_ns for n in before}
    # capture 2 was cut short before its metadata was renamed into place; a
    # killed render left its temporary file behind, a live one (this
    # process) and another dataset's are at work
    (out / "scene-000002.sigmf-meta").unlink()
    (out / "scene-000002.sigmf-data").write_bytes(b"partial")
    dead, live, other = (part_name("scene-000004", dead_pid()), part_name("scene-000004", os.getpid()),
                         part_name("scene2-000004", dead_pid()))
    for name in (dead, live, other):
        (out / name).write_bytes(b"junk")
    r = dataset.render_dataset(plan_file, 6, out)
    assert r.rendered == 2  # captures 2 and 5
    after = files(out)
    assert sorted(after) == sorted(set(before) | {"scene-000005.sigmf-data", "scene-000005.sigmf-meta", live, other})
    for name, data in before.items():
        if name != "scene.sigmf-collection":
            assert after[name] == data, name
        if "000002" not in name and "collection" not in name:
            assert os.stat(out / name).st_mtime_ns == stamps[name], name
    assert len(json.loads(after["scene.sigmf-collection"])["collection"]["core:streams"]) == 6


def test_resume_renders_tampered_captures_again(plan_file, tmp_path):
    out = tmp_path / "ds"
    dataset.render_dataset(plan_file, 6, out)
    before = files(out)
    meta0 = out / "scene-000000.sigmf-meta"
    meta0.write_bytes(meta0.read_bytes().replace(b'"ci16_le"', b'"ci8"'))
    with open(out / "scene-000001.sigmf-data", "r+b") as f:
        f.truncate(100)
    (tmp_path / "elsewhere").write_bytes(before["scene-000002.sigmf-data"])
    (out / "scene-000002.sigmf-data").unlink()
    (out / "scene-000002.sigmf-data").symlink_to(tmp_path / "elsewhere")
    with open(out / "scene-000003.sigmf-meta", "r+b") as f:  # 8 GiB, sparse: never read whole
        f.truncate(8 << 30)
    (out / "scene-000004.sigmf-data").write_bytes(before["scene-000004.sigmf-data"][:-4] + b"\0\0\0\1")
    r = dataset.render_dataset(plan_file, 6, out)
    # capture 4 has the right size and metadata: only the collection's hashes
    # and a read of every sample could tell, and resume does not read samples
    assert r.rendered == 4
    after = files(out)
    del after["scene-000004.sigmf-data"], before["scene-000004.sigmf-data"]
    assert after == before
    assert not (out / "scene-000002.sigmf-data").is_symlink()


def test_a_second_run_into_the_same_dataset_fails_cleanly(plan_file, tmp_path, capsys):
    out = tmp_path / "ds"
    out.mkdir()
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; from kestrix.wfm.io.staging import Lock;"
         f" Lock({str(out)!r}, 'scene.dataset', 'x'); print('held', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={**os.environ, "PYTHONPATH": PKG_PATH})
    try:
        assert holder.stdout.readline() == b"held\n"
        assert main(["dataset", str(plan_file), "--count", "2", "-o", str(out)]) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "is being written by another process" in err
        assert sorted(files(out)) == [".scene.dataset.lock"]
    finally:
        holder.kill()
        holder.wait()
    # the lock died with its holder
    assert dataset.render_dataset(plan_file, 2, out).rendered == 2
    assert sorted(files(out)) == ["scene-000000.sigmf-data", "scene-000000.sigmf-meta", "scene-000001.sigmf-data",
                                  "scene-000001.sigmf-meta", "scene.sigmf-collection"]


def test_a_huge_count_starts_at_once(plan_file, tmp_path):
    """The work list is not built up front: capture 0 is rendered first."""

    class Stop(Exception):
        pass

    def progress(done, total):
        if done:
            raise Stop

    with pytest.raises(Stop):
        dataset.render_dataset(plan_file, 1 << 32, tmp_path / "ds", progress=progress)
    assert sorted(files(tmp_path / "ds")) == ["scene-000000.sigmf-data", "scene-000000.sigmf-meta"]


def test_a_changed_plan_does_not_mix_into_a_dataset(plan_file, tmp_path):
    out = tmp_path / "ds"
    dataset.render_dataset(plan_file, 2, out)
    before = files(out)
    plan_file.write_text(PLAN.replace("snr = [5, 15]", "snr = [5, 25]"))
    with pytest.raises(ValueError, match="scene-000000.sigmf-meta: made from another plan"):
        dataset.render_dataset(plan_file, 3, out)
    assert files(out) == before


def test_two_dask_workers_give_the_same_bytes(plan_file, tmp_path, monkeypatch):
    pytest.importorskip("dask.distributed")
    monkeypatch.setattr(dataset, "cluster_pays", lambda *a: True)  # small as it is
    dataset.render_dataset(plan_file, 6, tmp_path / "one")
    r = dataset.render_dataset(plan_file, 6, tmp_path / "two", workers=2, processes=False)
    assert r.rendered == 6
    assert files(tmp_path / "one") == files(tmp_path / "two")


@pytest.mark.parametrize("seconds, captures, workers, pays", [
    (0.005, 10**6, 2, False),  # rendering is cheaper than handing a capture over
    (0.1, 100, 2, False),      # 100 x 30 ms saved does not win back the start
    (0.1, 1000, 2, True),
    (1.0, 17, 2, True), (1.0, 16, 2, False),
])
def test_a_cluster_is_started_only_where_it_pays(seconds, captures, workers, pays):
    assert dataset.cluster_pays(seconds, captures, workers) is pays


def test_a_small_dataset_renders_here_and_says_why(plan_file, tmp_path, capsys):
    pytest.importorskip("dask.distributed")
    assert main(["dataset", str(plan_file), "--count", "3", "-o", str(tmp_path / "ds"), "--workers", "2"]) == 0
    out, err = capsys.readouterr()
    assert err.startswith("wfm: warning: 2 more captures of about ") and "rendering here" in err
    assert "3 rendered now" in out and err.count("\n") == 1


def test_missing_dask_is_one_clear_error(plan_file, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "dask.distributed", None)
    with pytest.raises(RuntimeError, match=r"kestrix-wfm\[dask\]"):
        dataset.render_dataset(plan_file, 2, tmp_path / "ds", workers=2)
    assert main(["dataset", str(plan_file), "--count", "2", "-o", str(tmp_path / "ds"), "--workers", "2"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "kestrix-wfm[dask]" in err
    # one worker needs no Dask
    assert main(["dataset", str(plan_file), "--count", "2", "-o", str(tmp_path / "ds")]) == 0


@pytest.mark.parametrize("file_type, names", [
    ("raw", ["scene-000000.raw", "scene-000000.raw.sigmf-meta", "scene.sigmf-collection"]),
    ("blue", ["scene-000000.blue"]),
])
def test_other_containers(tmp_path, file_type, names, capsys):
    plan = tmp_path / "scene.toml"
    plan.write_text(PLAN.replace("[capture]", f'[capture]\nfile_type = "{file_type}"'))
    assert main(["dataset", str(plan), "--count", "1", "-o", str(tmp_path / "ds")]) == 0
    assert sorted(files(tmp_path / "ds")) == names
    err = capsys.readouterr().err
    assert ("no SigMF collection" in err) == (file_type == "blue")


def test_cli_dataset_matches_cli_synth(plan_file, tmp_path, capsys):
    assert main(["dataset", str(plan_file), "--count", "3", "-o", str(tmp_path / "ds"), "--no-progress"]) == 0
    assert "3 captures, 3 rendered now" in capsys.readouterr().out
    assert main(["synth", str(plan_file), "-o", str(tmp_path / "s"), "--index", "2"]) == 0
    assert (tmp_path / "s.sigmf-data").read_bytes() == (tmp_path / "ds" / "scene-000002.sigmf-data").read_bytes()
    assert main(["dataset", str(plan_file), "--count", "3", "-o", str(tmp_path / "ds")]) == 0
    assert "0 rendered now, 3 already complete" in capsys.readouterr().out


WINDOWED = textwrap.dedent("""
    [capture]
    noise_dbfs = -30
    [[segment]]
    fs = 1e6
    num_samples = 100
    [[segment]]
    fs = 1e6
    num_samples = 250
    gap = 10
    repeat = 2
    [[segment.signal]]
    kind = "tone"
    freq_offset = 1e5
""")


@pytest.fixture(scope="module")
def windowed(tmp_path_factory):
    """Two captures, each with two 250-sample tone annotations at 100 and 360."""
    d = tmp_path_factory.mktemp("win")
    (d / "w.toml").write_text(WINDOWED)
    dataset.render_dataset(d / "w.toml", 2, d / "ds")
    return d / "ds"


@pytest.mark.parametrize("length, hop, short, per_annotation, tail", [
    (None, None, "pad", 1, 250),  # one window per annotation, as long as it
    (100, None, "pad", 3, 50),    # 0-99, 100-199, and 200-249 padded
    (100, None, "drop", 2, 100),
    (100, 50, "pad", 4, 100),     # the last window ends with the annotation
    (300, None, "pad", 1, 250),   # shorter than a window: padded
    (300, None, "drop", 0, 0),
])
def test_load_cuts_windows_from_the_annotations(windowed, length, hop, short, per_annotation, tail):
    w = dataset.load(windowed, length=length, hop=hop, short=short)
    assert len(w) == 4 * per_annotation and w.skipped == 0
    if not per_annotation:
        return
    step = hop or length or 0
    for i, (x, label) in enumerate(w):
        k = i % per_annotation
        ann = w.annotation(i)
        start = ann["core:sample_start"] + k * step
        take = tail if k == per_annotation - 1 else length
        assert label == "tone" and len(x) == (length or 250)
        assert np.array_equal(x[:take], w.recording(i).read(start, take))
        assert not x[take:].any()  # padding is zeros
        assert w.capture(i)["core:sample_start"] == 0
    assert [w.annotation(i)["core:sample_start"] for i in (0, per_annotation)] == [100, 360]
    assert w.recording(-1).path.endswith("w-000001.sigmf-data")


def test_load_takes_the_collection_and_names_bad_arguments(windowed):
    w = dataset.load(windowed / "w.sigmf-collection", label="synvox:seed")
    assert len(w) == 4 and w.label(0) == 1 and w.classes == [1]
    assert len(dataset.load(windowed, label="no:such")) == 0
    assert dataset.load(windowed, label="no:such").skipped == 4
    for kw in ({"length": 0}, {"hop": 5}, {"length": 8, "hop": 0}, {"length": 8, "short": "cut"}):
        with pytest.raises(ValueError):
            dataset.load(windowed, **kw)
    with pytest.raises(IndexError):
        w[4]


def test_load_feeds_a_torch_data_loader(windowed):
    torch = pytest.importorskip("torch")  # not in the test requirements: a large install
    w = dataset.load(windowed, length=64, hop=64, short="drop")
    batch = next(iter(torch.utils.data.DataLoader(w.torch(), batch_size=5)))
    x, y = batch
    assert x.shape == (5, 2, 64) and x.dtype == torch.float32 and y.tolist() == [0] * 5
    first = w[0][0]
    assert np.array_equal(x[0, 0].numpy(), first.real) and np.array_equal(x[0, 1].numpy(), first.imag)


def test_info_and_read_take_a_collection(windowed, capsys):
    coll = windowed / "w.sigmf-collection"
    assert main(["info", str(coll)]) == 0
    out = capsys.readouterr().out
    assert out.count("collection recording w-00000") == 2 and f"{coll}:w-000001" in out
    with pytest.raises(FormatError, match="lists 2 recordings"):
        read(coll)
    assert read(coll, recording="w-000001").sample_count == read(windowed / "w-000001.sigmf-data").sample_count
    # a metadata file changed after it was listed is named
    meta = windowed / "w-000000.sigmf-meta"
    saved = meta.read_bytes()
    try:
        meta.write_bytes(saved.replace(b'"core:label":"tone"', b'"core:label":"TONE"'))
        with pytest.warns(CaptureWarning, match="not the one .* states"):
            read(f"{coll}:w-000000")
    finally:
        meta.write_bytes(saved)
