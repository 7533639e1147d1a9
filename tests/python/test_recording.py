"""Recording beside other threads: counts after a failed file, keywords on a
pipe, release_gil and its per-writer lock, and round to nearest."""

import json
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

from helpers import samples
from kestrix.wfm import Writer, read, sidecar_path

FULL = {"ci16": 32767, "ci8": 127}
INT = {"ci16": np.int16, "ci8": np.int8}


# ---- counts once the file has failed ---------------------------------------

@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="needs /dev/full")
@pytest.mark.parametrize("file_type, block", [("raw", 300_000), ("csv", 100_000)])
def test_blocks_after_a_failed_write_count_nothing(tmp_path, file_type, block):
    path = tmp_path / "cap"
    path.symlink_to("/dev/full")
    x = np.full(block, 0.25 + 0.5j, np.complex64)
    w = Writer(path, 1e6, file_type=file_type, sample_type="ci16", sidecar=False)
    counts = [w.write(x) for _ in range(6)]
    assert counts[0] < block          # the device took nothing
    assert counts[1:] == [0] * 5      # and nothing later is claimed
    with pytest.raises(OSError, match="flush failed"):
        w.flush()
    with pytest.raises(OSError, match="failed to finalise"):
        w.close()


# ---- keywords on a stream without a position ---------------------------------

def test_blue_on_a_fifo_refuses_keywords_it_could_never_write(tmp_path):
    fifo = tmp_path / "cap.blue"
    os.mkfifo(fifo)
    out = tmp_path / "out.blue"
    with open(out, "wb") as sink:
        cat = subprocess.Popen(["cat", str(fifo)], stdout=sink)
        w = Writer(fifo, 1e6, file_type="blue", sample_type="ci16", fc=1e8)
        for tag, code, value in [("COMMENT", "A", "A"), ("GAIN", "D", 12.5), ("VER", "A", "1.0")]:
            with pytest.raises(ValueError, match="add_keyword failed"):
                w.add_keyword(tag, code, value)
        assert w.write(samples(0.5, -0.5)) == 2
        w.close()                      # the header written at open stands
        assert cat.wait(timeout=60) == 0
    data = out.read_bytes()
    assert len(data) == 512 + 8
    assert data[160:180] == b"\x0f\x00\x00\x00FREQ=100000000\x00\x00"


# ---- release_gil --------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    ({"rounding": "round"}, ValueError,
     """rounding must be one of "truncate", "nearest", got 'round'"""),
    ({"rounding": "Nearest"}, ValueError,
     """rounding must be one of "truncate", "nearest", got 'Nearest'"""),
    ({"rounding": 1}, TypeError, None),
])
def test_bad_rounding_is_refused_before_the_file_is_touched(tmp_path, kwargs, error, message):
    with pytest.raises(error) as info:
        Writer(tmp_path / "cap.raw", 1e6, **kwargs)
    if message:
        assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


def test_release_gil_and_rounding_are_keyword_only(tmp_path):
    with pytest.raises(TypeError):
        Writer(tmp_path / "cap.raw", 1e6, "raw", "cf32", "le", 0.0, 0, 0.0, 0.0, True, True)


def test_a_python_thread_drains_the_pipe_the_writer_fills():
    # The writer fills a pipe that only a Python thread of the same process
    # empties: with the interpreter lock held through the write that would
    # never finish.  A child process, so that a hang ends in its timeout.
    code = textwrap.dedent("""
        import os, tempfile, threading
        import numpy as np
        from kestrix.wfm import Writer
        d = tempfile.mkdtemp()
        fifo = os.path.join(d, "cap.raw")
        os.mkfifo(fifo)
        got = []
        def drain():
            with open(fifo, "rb") as f:
                while chunk := f.read(65536):
                    got.append(len(chunk))
        t = threading.Thread(target=drain)
        t.start()
        w = Writer(fifo, 1e6, sample_type="ci16", sidecar=False, release_gil=True)
        x = np.full(1 << 20, 0.5, np.complex64)
        n = sum(w.write(x) for _ in range(4))
        w.close()
        t.join()
        print(n, sum(got))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(4 << 20), str(16 << 20)]


def blocks_of(path, n):
    """The capture as whole blocks of n ci16 samples, one id per block."""
    data = np.fromfile(path, "<i2")
    assert data.size % (2 * n) == 0, "a block landed in part"
    rows = data.reshape(-1, 2 * n)
    assert (rows == rows[:, :1]).all(), "blocks interleaved"
    return list(rows[:, 0])


def test_threads_hammering_one_writer_land_every_block_whole(tmp_path):
    # Writers, a flusher, a meter reader and a thread that closes the capture
    # and opens a second one on the same Writer, all at once.  Each block is
    # one constant code, its id: every block that was counted is in one of
    # the two files exactly once and in one piece, and nothing else is.
    n = 4096
    first, second = tmp_path / "one.ci16", tmp_path / "two.ci16"
    w = Writer(first, 1e6, sample_type="ci16", sidecar=False, release_gil=True,
               rounding="nearest")
    landed, refused, errors = [], [], []
    lock = threading.Lock()
    go = threading.Barrier(7)
    some_landed = threading.Event()

    def writer(t):
        go.wait()
        for i in range(60):
            block_id = 1 + t * 100 + i
            x = np.full(n, complex(block_id, block_id) / 32767, np.complex64)
            try:
                count = w.write(x)
            except RuntimeError as e:        # between the close and the re-open
                assert str(e) == "destroyed"
                with lock:
                    refused.append(block_id)
                continue
            with lock:
                (landed if count == n else errors).append(block_id)
                if len(landed) >= 20:
                    some_landed.set()

    def flusher():
        go.wait()
        for _ in range(200):
            try:
                w.flush()
            except RuntimeError:
                pass

    def meter():
        go.wait()
        for _ in range(200):
            try:
                assert w.peak_dbfs <= 0.0
            except RuntimeError:
                pass

    def reopen():
        go.wait()
        some_landed.wait(timeout=60)
        w.close()
        w.__init__(second, 1e6, sample_type="ci16", sidecar=False, release_gil=True,
                   rounding="nearest")

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    threads += [threading.Thread(target=f) for f in (flusher, meter, reopen)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.close()
    assert errors == []
    in_files = blocks_of(first, n) + blocks_of(second, n)
    assert sorted(in_files) == sorted(landed)
    assert len(set(in_files)) == len(in_files)
    assert len(landed) + len(refused) == 240


def test_close_waits_for_the_write_in_flight_then_every_call_finds_it_destroyed(tmp_path):
    path = tmp_path / "cap.ci16"
    w = Writer(path, 1e6, sample_type="ci16", sidecar=False, release_gil=True)
    x = np.full(1 << 20, 0.5, np.complex64)
    started = threading.Event()
    result = []

    def write():
        started.set()
        try:
            result.append(w.write(x))
        except RuntimeError as e:
            result.append(str(e))

    t = threading.Thread(target=write)
    t.start()
    started.wait()
    w.close()
    t.join()
    # Either the write ran first and landed whole, or the close did and the
    # write was refused; never a part.
    size = path.stat().st_size
    assert (result == [1 << 20] and size == 4 << 20) or (result == ["destroyed"] and size == 0)
    for call in (lambda: w.write(x), w.flush, lambda: w.peak_dbfs):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()


# ---- round to nearest -----------------------------------------------------------

@pytest.mark.parametrize("sample_type", ["ci8", "ci16"])
@pytest.mark.parametrize("file_type", ["raw", "sigmf"])
def test_nearest_writes_a_capture_read_back_to_the_same_codes(tmp_path, sample_type, file_type):
    full = FULL[sample_type]
    codes = np.arange(-full, full + 1)
    stored = np.stack([codes, codes[::-1]], axis=1).astype(INT[sample_type])
    src = tmp_path / ("src.sigmf-data" if file_type == "sigmf" else "src.raw")
    stored.tofile(src)
    datatype = sample_type + ("_le" if sample_type == "ci16" else "")
    Path(sidecar_path(src)).write_text(json.dumps({
        "global": {"core:datatype": datatype, "core:sample_rate": 1e6, "core:version": "1.0.0"},
        "captures": [{"core:sample_start": 0}], "annotations": []}))
    x = read(src).samples
    out = tmp_path / ("out.sigmf-data" if file_type == "sigmf" else "out.raw")
    with Writer(out, 1e6, file_type=file_type, sample_type=sample_type,
                rounding="nearest") as w:
        assert w.write(x) == len(codes)
    assert out.read_bytes() == src.read_bytes()
    # Truncation loses codes on the same round trip.
    with Writer(out, 1e6, file_type=file_type, sample_type=sample_type) as w:
        w.write(x)
    assert out.read_bytes() != src.read_bytes()


@pytest.mark.parametrize("rounding, text", [
    ("truncate", "16383,-16383\n32767,-32767\n0,0\n"),
    ("nearest", "16384,-16384\n32767,-32767\n1,0\n"),
])
def test_csv_lines_print_the_values_of_the_quantiser(tmp_path, rounding, text):
    path = tmp_path / "cap.csv"
    with Writer(path, 1e6, file_type="csv", sample_type="ci16", sidecar=False,
                rounding=rounding) as w:
        w.write(samples(0.5 - 0.5j, 1.0 - 2.0j, complex(0.6 / 32767, float("nan"))))
    assert path.read_text() == text
