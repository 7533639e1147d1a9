"""How wfm record ends: signals, a killed recorder, a full disk."""

import os
import resource
import signal
import threading
import time
import warnings

import numpy as np
import pytest

from kestrix.wfm import read
from record_helpers import assert_ramp, meta, ramp, spawn_record


class FifoSender:
    """Writes the ramp into a FIFO and holds it open until told to close."""

    def __init__(self, fifo, n):
        os.mkfifo(fifo)
        self.fifo, self.n = fifo, n
        self.done = threading.Event()
        self.close = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        with open(self.fifo, "wb") as f:
            f.write(ramp(0, self.n))
            f.flush()
            self.done.set()
            self.close.wait(120)


def wait_for(cond, what):
    for _ in range(6000):
        if cond():
            return
        time.sleep(0.01)
    raise AssertionError(f"never: {what}")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_finalises_and_summarises(tmp_path, sig):
    tx = FifoSender(tmp_path / "rx", 3000)
    data = tmp_path / "rec-000000.sigmf-data"
    p = spawn_record(tmp_path / "rx", tmp_path / "rec", "--in-type", "ci32", "--fs", "1e6",
                     "--rotate-size", "16000", "--checkpoint", "0.05")
    tx.done.wait(120)
    # both files exist once the first is full and the second checkpointed
    wait_for(lambda: (tmp_path / "rec-000001.sigmf-meta").exists(), "a checkpoint of the second file")
    p.send_signal(sig)
    out, err = p.communicate(timeout=120)
    tx.close.set()
    assert p.returncode == 0, err
    assert err.startswith("wfm: recorded 3000 samples into 2 files") and err.count("\n") == 1, err
    assert err.rstrip().endswith("stopped: interrupted")
    files = [data, tmp_path / "rec-000001.sigmf-data"]
    assert assert_ramp(files) == (3000, 0)
    assert meta(files[1])["captures"][0]["core:global_index"] == 2000
    assert (tmp_path / "rec.sigmf-collection").exists()


def test_killed_recorder_leaves_readable_files(tmp_path):
    tx = FifoSender(tmp_path / "rx", 3000)
    p = spawn_record(tmp_path / "rx", tmp_path / "rec", "--in-type", "ci32", "--fs", "1e6",
                     "--checkpoint", "0.05", "--meta", "core:hw=bench rig")
    data = tmp_path / "rec.sigmf-data"
    wait_for(lambda: data.exists() and data.stat().st_size == 24000, "the checkpointed data")
    p.kill()
    p.communicate(timeout=120)
    tx.close.set()
    cap = read(str(data))
    np.testing.assert_array_equal(cap.raw, np.frombuffer(ramp(0, 3000), "<i4").reshape(-1, 2))
    assert meta(data)["global"]["core:hw"] == "bench rig"


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_003, resource.RLIM_INFINITY))


def test_full_disk_finalises_what_reached_the_file(tmp_path):
    src = tmp_path / "in.iq"
    src.write_bytes(ramp(0, 100_000))
    p = spawn_record(src, tmp_path / "rec", "--in-type", "ci32", "--fs", "1e6", preexec_fn=_limit_file_size)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 1
    assert err.startswith("wfm: recorded ") and err.count("\n") == 1 and "disk full" in err, err
    data = tmp_path / "rec.sigmf-data"
    assert data.stat().st_size == 100_003
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the partial last sample
        cap = read(str(data))
    assert cap.sample_count == 12_500
    assert meta(data)["global"]["wfm:t0_source"] == "host clock at first sample"
    np.testing.assert_array_equal(cap.raw, np.frombuffer(ramp(0, 12_500), "<i4").reshape(-1, 2))


def test_second_interrupt_stops_at_once_leaving_the_checkpoint(tmp_path):
    tx = FifoSender(tmp_path / "rx", 1000)
    p = spawn_record(tmp_path / "rx", tmp_path / "rec", "--in-type", "ci32", "--fs", "1e6", "--checkpoint", "0.05")
    data = tmp_path / "rec.sigmf-data"
    wait_for(lambda: data.exists() and data.stat().st_size == 8000, "the checkpointed data")
    p.send_signal(signal.SIGINT)
    time.sleep(0.05)  # two signals at once would be delivered as one
    p.send_signal(signal.SIGINT)  # while the first is still being acted on
    _, err = p.communicate(timeout=120)
    tx.close.set()
    assert p.returncode == 128 + signal.SIGINT and err == "wfm: stopped at once\n"
    np.testing.assert_array_equal(read(str(data)).raw, np.frombuffer(ramp(0, 1000), "<i4").reshape(-1, 2))
