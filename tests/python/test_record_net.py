"""wfm record from the network: UDP with and without sequence numbers,
TCP, ZeroMQ, and a full buffer on a lossy source."""

import json
import signal
import socket
import threading
import time
from fractions import Fraction

import numpy as np
import pytest

from kestrix.wfm import record
from kestrix.wfm.record import output, ring
from record_helpers import assert_ramp, datetime_text, meta, ramp, spawn_record

N = 100  # samples per datagram


class Recording(threading.Thread):
    """record() in a thread of its own; `result` once it returns."""

    def __init__(self, source, out, **kw):
        super().__init__(daemon=True)
        self.args = (source, str(out))
        self.kw = dict(in_type="ci32", fs=1e6, t0=1.7e9, **kw)
        self.result = self.error = None
        self.stop = threading.Event()

    def run(self):
        try:
            self.result = record(*self.args, stop=self.stop, **self.kw)
        except Exception as e:  # noqa: BLE001 - handed to the test
            self.error = e

    def finish(self):
        self.join(20)
        assert not self.is_alive() and self.error is None, self.error
        return self.result


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_udp_bound(port):
    """Until a socket is bound to the port (as /proc/net/udp lists them)."""
    want = f":{port:04X} "
    for _ in range(6000):
        with open("/proc/net/udp") as f:
            if any(want in line.split("00000000:0000")[0] for line in f.readlines()[1:]):
                return
        time.sleep(0.01)
    raise AssertionError("the recorder never bound its port")


def start_udp(tmp_path, **kw):
    port = free_port()
    rec = Recording(f"udp://127.0.0.1:{port}", tmp_path / "rec", **kw)
    rec.start()
    wait_udp_bound(port)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.connect(("127.0.0.1", port))
    return rec, tx


def seq64(seq, payload):
    return seq.to_bytes(8, "little") + payload


def test_udp_seq64_gaps_malformed_and_out_of_order(tmp_path):
    # files of 250 stream samples (2.5 datagrams): gaps inside them and across their ends
    rec, tx = start_udp(tmp_path, udp_header="seq64", count=12 * N, rotate_time=250 / 1e6)
    with tx:
        for seq in (1, 2, 3, 5, 3, 6, 9, 10, 11, 12):  # 4, 7, 8 never come; 3 again, late
            payload = ramp((seq - 1) * N, N) + (b"xyz" if seq == 10 else b"")
            tx.send(seq64(seq, payload))
    r = rec.finish()
    files = sorted(tmp_path.glob("rec-*.sigmf-data"))
    assert assert_ramp(files) == (800, 400)
    # [0, 250), [250, 500) with 300..399 lost, [500, 750) ending in a gap to 800,
    # [800, 1000) ending in the malformed datagram's gap, [1000, 1200)
    assert [meta(f)["captures"][0]["core:global_index"] for f in files] == [0, 250, 500, 800, 1000]
    assert [c["core:global_index"] for c in meta(files[1])["captures"]] == [250, 400]
    assert (r.samples, r.lost, r.lost_source, r.malformed, r.out_of_order) == (800, 400, 300, 1, 1)
    assert r.gaps == [(3 * N, N), (6 * N, 2 * N), (9 * N, N)]
    assert r.error is None and r.stopped == "duration or count reached"
    sigmffile = pytest.importorskip("sigmf.sigmffile")
    sigmffile.fromfile(str(files[0])).validate()


def test_killed_after_a_rotation_its_checkpoints_state_stream_indices_and_times(tmp_path):
    port = free_port()
    p = spawn_record(f"udp://127.0.0.1:{port}", tmp_path / "rec", "--in-type", "ci32", "--fs", "1e6",
                     "--t0", "1700000000.25", "--udp-header", "seq64", "--rotate-size", 8 * 250,
                     "--checkpoint", "0.05")
    second = tmp_path / "rec-000001.sigmf-meta"

    def gap_checkpointed():
        try:
            return len(json.loads(second.read_text())["captures"]) == 2
        except (OSError, ValueError):
            return False

    try:
        wait_udp_bound(port)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            tx.connect(("127.0.0.1", port))
            for seq in (1, 2, 3, 5):  # 4 never comes: a gap inside the second file
                tx.send(seq64(seq, ramp((seq - 1) * N, N)))
        for _ in range(1000):
            if gap_checkpointed():
                break
            time.sleep(0.01)
    finally:
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=20)
    files = sorted(tmp_path.glob("rec-*.sigmf-data"))
    assert assert_ramp(files) == (400, 100)
    caps = meta(files[1])["captures"]
    assert [c["core:global_index"] for c in caps] == [250, 400]
    assert [c["core:datetime"] for c in caps] == [datetime_text(Fraction("1700000000.25"), i, 10**6)
                                                  for i in (250, 400)]


def test_udp_without_header_records_what_arrives_until_an_empty_datagram(tmp_path):
    rec, tx = start_udp(tmp_path, rotate_size=8 * 250)
    sent = [ramp(k * N, N) for k in range(20) if k not in (5, 12)]
    with tx:
        for d in sent:
            tx.send(d)
        tx.send(b"")  # the end of stream a UDP sink sends when it stops
    r = rec.finish()
    assert r.stopped == "end of source"
    files = sorted(tmp_path.glob("rec-*.sigmf-data"))
    assert len(files) == 8 and b"".join(f.read_bytes() for f in files) == b"".join(sent)
    assert (r.samples, r.lost) == (18 * N, 0)  # drops a headerless sender makes are invisible


def test_full_buffer_drops_whole_datagrams_as_counted_gaps(tmp_path, monkeypatch):
    # The writer holds its first block until the source has dropped what
    # cannot fit: 8 datagrams of 8000 bytes fill the 64 KiB buffer, 32 do not.
    m = 1000
    dropped = []
    gap = ring.Ring.gap

    def counted(self, lost):
        dropped.append(lost)
        gap(self, lost)

    write = output.Output.write

    def held(self, view):
        for _ in range(6000):
            if sum(dropped) >= 32 * m:
                break
            time.sleep(0.01)
        return write(self, view)

    monkeypatch.setattr(ring.Ring, "gap", counted)
    monkeypatch.setattr(output.Output, "write", held)
    rec, tx = start_udp(tmp_path, udp_header="seq64", count=40 * m, buffer=1 << 16, rotate_size=8 * 3000)
    with tx:
        for seq in range(1, 41):
            tx.send(seq64(seq, ramp((seq - 1) * m, m)))
    r = rec.finish()
    files = sorted(tmp_path.glob("rec-*.sigmf-data"))
    assert assert_ramp(files) == (8 * m, 0)  # the gap is at the end: no sample after it
    assert (r.samples, r.lost, r.lost_overflow, r.gaps) == (8 * m, 32 * m, 32 * m, [(8 * m, 32 * m)])
    assert [f.name for f in files] == ["rec-000000.sigmf-data", "rec-000001.sigmf-data", "rec-000002.sigmf-data"]


def test_tcp_server_stream_to_its_end(tmp_path):
    data = ramp(0, 5000)
    srv = socket.create_server(("127.0.0.1", 0))
    port = srv.getsockname()[1]

    def serve():
        conn, _ = srv.accept()
        with conn:
            for a in range(0, len(data), 4093):  # pieces that split samples
                conn.sendall(data[a: a + 4093])

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    rec = Recording(f"tcp://127.0.0.1:{port}", tmp_path / "rec")
    rec.start()
    r = rec.finish()
    srv.close()
    assert (tmp_path / "rec.sigmf-data").read_bytes() == data
    assert (r.samples, r.lost, r.stopped) == (5000, 0, "end of source")


def test_zmq_pub_messages(tmp_path):
    zmq = pytest.importorskip("zmq")
    ctx = zmq.Context()
    pub = ctx.socket(zmq.XPUB)  # an XPUB sees the subscription, so nothing is sent before it
    port = pub.bind_to_random_port("tcp://127.0.0.1")
    rec = Recording(f"zmq+tcp://127.0.0.1:{port}", tmp_path / "rec", count=10 * N)
    rec.start()
    assert pub.poll(10000) and pub.recv() == b"\x01"
    for k in range(10):
        pub.send(ramp(k * N, N) + (b"?" if k == 6 else b""))
    r = rec.finish()
    pub.close(linger=0)
    ctx.term()
    assert assert_ramp([tmp_path / "rec.sigmf-data"]) == (9 * N, N)
    assert (r.samples, r.lost, r.malformed, r.gaps) == (9 * N, N, 1, [(6 * N, N)])
