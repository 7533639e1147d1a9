"""wfm record against cat: a pipe fed by cat of a page-cache file written
as the same wire type and as cf32 in, ci16 out; UDP on loopback with seq64
headers (the highest rate recorded with no gap); resident memory against
the buffer size.

    bench/bench_record.py [SIZE] [--udp-seconds S]     (SIZE default 2GiB)
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
from kestrix.wfm.record.sizes import parse_size  # noqa: E402

MB = 1e6
CHUNK = 16 << 20


def make_input(path, size, pattern):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(pattern))
            f.write(pattern[:n])
            left -= n
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # into the page cache


def timed(cmd, env=None):
    """Wall time and the largest resident size among the shell's children."""
    os.sync()  # the last run's written pages go to disk first, not during this one
    t = time.perf_counter()
    p = subprocess.Popen(["bash", "-c", cmd], env=env, stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - t
    err = p.stderr.read()
    out = p.stdout.read()
    if status:
        raise SystemExit(f"failed: {cmd}\n{err}")
    return elapsed, usage.ru_maxrss * 1024, out


def env(d):
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), e.get("PYTHONPATH", "")]))
    # compiled once, beside the benchmark's files, as an installed package is:
    # compiling the sources on every run is no part of recording
    e.pop("PYTHONDONTWRITEBYTECODE", None)
    e["PYTHONPYCACHEPREFIX"] = str(d / "pycache")
    return e


def warm_up(d):
    """One recording of nothing, so later runs load compiled modules."""
    (d / "warm.ci16").touch()
    timed(record_cmd(d / "warm.ci16", d / "warm.sigmf-data", "--in-type", "ci16", "--fs", "1e6"), env(d))


def record_cmd(src, out, *args):
    return f"cat {src} | {sys.executable} -m kestrix.wfm record - {out} --no-progress {' '.join(args)}"


def pipe_rows(d, size):
    rows = []
    for in_type, out_type, bps in (("ci16", "ci16", 4), ("cf32", "ci16", 8)):
        src = d / f"in.{in_type}"
        make_input(src, size, os.urandom(CHUNK) if in_type == "ci16" else _cf32_pattern())
        t_cat, _, _ = timed(f"cat {src} | cat > {d / 'cat.out'}")
        os.unlink(d / "cat.out")
        t_rec, rss, _ = timed(record_cmd(src, d / "rec.sigmf-data", "--in-type", in_type, "--fs", "1e6",
                                         "-s", out_type), env(d))
        for f in d.glob("rec*"):
            os.unlink(f)
        os.unlink(src)
        n = size // bps
        rows.append((f"pipe {in_type} -> {out_type}", n / t_rec / 1e6, size / t_rec / MB, t_rec / t_cat, rss))
    return rows


def _cf32_pattern():
    import numpy as np

    rng = np.random.default_rng(1)
    return rng.uniform(-1, 1, CHUNK // 4).astype("<f4").tobytes()


SENDER = r"""
import socket, sys, time
port, rate, seconds, payload = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
s.connect(("127.0.0.1", port))
body = bytes(payload)
per = payload // 4
seq = 1
start = time.perf_counter()
end = start + seconds
burst = 32
while True:
    now = time.perf_counter()
    if now >= end:
        break
    due = int((now - start) * rate / per) + 1 if rate > 0 else seq + burst
    while seq < due:
        try:
            s.send(seq.to_bytes(8, "little") + body)
        except OSError:
            time.sleep(0.0001)
            continue
        seq += 1
    if rate > 0:
        time.sleep(0.0002)
print(seq - 1, time.perf_counter() - start)
"""


def udp_run(d, rate, seconds, payload):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    rec = subprocess.Popen([sys.executable, "-m", "kestrix.wfm", "record", f"udp://127.0.0.1:{port}",
                            str(d / "udp.sigmf-data"), "--in-type", "ci16", "--fs", f"{max(rate, 1e6):.0f}",
                            "--udp-header", "seq64", "--json", "--no-progress", "--force"],
                           env=env(d), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)  # the recorder binds its port
    snd = subprocess.run([sys.executable, "-c", SENDER, str(port), str(rate), str(seconds), str(payload)],
                         capture_output=True, text=True, check=True)
    sent, took = snd.stdout.split()
    time.sleep(0.5)
    rec.send_signal(2)
    out, _ = rec.communicate(timeout=60)
    r = json.loads(out)
    for f in d.glob("udp*"):
        os.unlink(f)
    return int(sent) * (payload // 4) / float(took), r["samples"], r["lost"]


def udp_rows(d, seconds, payload):
    rows = []
    unpaced, _, _ = udp_run(d, 0, min(seconds, 3), payload)
    print(f"UDP sender alone (unpaced, {payload} B payload): {unpaced / 1e6:.1f} Ms/s of ci16", file=sys.stderr)
    best = 0.0
    for rate in (2e6, 5e6, 10e6, 20e6, 30e6, 40e6, 60e6, 80e6, 120e6):
        if rate > unpaced:
            break
        got, samples, lost = udp_run(d, rate, seconds, payload)
        print(f"  {rate / 1e6:5.0f} Ms/s offered: sent {got / 1e6:.1f} Ms/s, recorded {samples}, lost {lost}",
              file=sys.stderr)
        if lost:
            break
        best = got
    rows.append((f"udp seq64 no-gap ({seconds:g} s)", best / 1e6, best * 4 / MB, float("nan"), 0))
    rows.append(("udp sender alone", unpaced / 1e6, unpaced * 4 / MB, float("nan"), 0))
    return rows


def memory_rows(d, size):
    rows = []
    src = d / "in.ci16"
    make_input(src, size, os.urandom(CHUNK))
    for buf in ("16MiB", "64MiB", "256MiB"):
        t, rss, _ = timed(record_cmd(src, d / "m.sigmf-data", "--in-type", "ci16", "--fs", "1e6",
                                     "-s", "cf32", "--buffer", buf), env(d))  # cf32 out: the writer is slower
        for f in d.glob("m*"):
            os.unlink(f)
        rows.append((f"rss, buffer {buf}", size / 4 / t / 1e6, size / t / MB, float("nan"), rss))
    os.unlink(src)
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("size", nargs="?", default="2GiB")
    p.add_argument("--udp-seconds", type=float, default=30.0)
    p.add_argument("--udp-payload", type=int, default=1464, help="sample bytes per datagram (1472 with the header)")
    a = p.parse_args()
    size = parse_size(a.size)
    d = Path(tempfile.mkdtemp(prefix="wfm-bench-record-"))
    try:
        warm_up(d)
        rows = pipe_rows(d, size) + memory_rows(d, size) + udp_rows(d, a.udp_seconds, a.udp_payload)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print(f"\nwfm record ({a.size} through a pipe from cat of a page-cache file)")
    print(f"{'case':<30} {'Ms/s':>8} {'MB/s':>8} {'x cat':>6} {'max RSS MiB':>12}")
    for name, ms, mbs, ratio, rss in rows:
        r = f"{ratio:6.2f}" if ratio == ratio else "     -"
        m = f"{rss / 2**20:12.0f}" if rss else "           -"
        print(f"{name:<30} {ms:8.1f} {mbs:8.1f} {r} {m}")


if __name__ == "__main__":
    main()
