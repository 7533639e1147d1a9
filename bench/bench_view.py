"""make bench: the viewer (wfm view) on big captures.

Writes ci16 SigMF captures of 64 MiB, 1 GiB and 4 GiB (noise, written
block by block; deleted afterwards) in a temporary folder (WFM_BENCH_DIR, or
the system's), starts ``wfm view`` on each as a user does and prints:
the time from starting the command to the first overview picture received,
the time until the overview covers every sample (and the server's CPU
time by then, which does not depend on what else the machine runs), the time to compute views
of 10^4, 10^6 and 10^8 samples through the HTTP API (1000 rows, automatic
FFT size), and the server's resident memory while panning the 4 GiB capture.
The page cache is as the writes left it (warm); a cold disk adds its reads.
Then the export of a frequency band of the 64 MiB capture (a band kept in
place, and bands shifted to baseband and decimated), in samples read per
second. ``--quick`` runs the 64 MiB capture only.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

SIZES = [("64 MiB", 64 << 20), ("1 GiB", 1 << 30), ("4 GiB", 4 << 30)]
BLOCK = 64 << 20


def write_capture(path: str, nbytes: int) -> int:
    rng = np.random.default_rng(1)
    block = (rng.standard_normal(BLOCK // 2) * 1000).astype("<i2").tobytes()
    with open(path + ".sigmf-data", "wb") as f:
        for _ in range(nbytes // BLOCK):
            f.write(block)
    meta = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 20e6, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0, "core:frequency": 2.4e9}], "annotations": []}
    with open(path + ".sigmf-meta", "w") as f:
        json.dump(meta, f)
    return nbytes // 4


class Server:
    def __init__(self, path: str) -> None:
        self.t_start = time.perf_counter()
        self.proc = subprocess.Popen([sys.executable, "-m", "kestrix.wfm", "view", "--no-browser", path + ".sigmf-meta"],
                                     stdout=subprocess.PIPE, text=True)
        url = self.proc.stdout.readline().strip() if self.proc.stdout else ""
        self.base, _, self.token = url.partition("/?token=")

    def get(self, path: str) -> dict:
        req = urllib.request.Request(self.base + path, headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read())

    def rss(self) -> tuple[int, int]:
        """VmRSS and VmHWM of the server, in MiB."""
        vals = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    vals[k] = int(v.split()[0]) >> 10
        return vals["VmRSS"], vals["VmHWM"]

    def cpu(self) -> float:
        """CPU seconds the server has used (user and system)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=30)


def view_times(s: Server, n: int, count: int, reps: int = 5) -> tuple[float, str]:
    rng = np.random.default_rng(count)
    times, source = [], ""
    for _ in range(reps):
        start = int(rng.integers(0, max(1, n - count)))
        t = time.perf_counter()
        d = s.get(f"/api/captures/0/spectrogram?start={start}&count={count}&rows=1000")
        times.append(time.perf_counter() - t)
        source = f"{d['source']}, FFT {d['nfft']}" + (", sampled rows" if d["sampled"] else "")
    return statistics.median(times), source


def band_times(path: str, folder: str) -> None:
    """Band exports of the whole capture through band_capture() and convert()."""
    from kestrix.wfm import read
    from kestrix.wfm.convert import band_capture, convert

    cap = read(path + ".sigmf-data")
    print(f"\nband export of the {cap.sample_count} samples of the 64 MiB capture to cf32 (a band of the 20 MHz):")
    for width, baseband in ((2e6, False), (2e6, True), (200e3, True), (20e3, True)):
        out = os.path.join(folder, "band.sigmf-data")
        t = time.perf_counter()
        band = band_capture(cap, 2.4e9 + 3e6, 2.4e9 + 3e6 + width, baseband=baseband)
        r = convert(band, out, force=True)
        dt = time.perf_counter() - t
        how = f"to baseband, decimated by {band.plan.decimation}" if baseband else "in place"
        print(f"  {width / 1e3:>6.0f} kHz {how:<28} {len(band.plan.taps):>6} taps: {dt:6.2f} s,"
              f" {cap.sample_count / dt / 1e6:6.1f} Ms/s read, {r.samples} samples written", flush=True)
    for suffix in (".sigmf-data", ".sigmf-meta"):
        os.unlink(os.path.join(folder, "band" + suffix))


def main() -> None:
    sizes = SIZES[:1] if "--quick" in sys.argv[1:] else SIZES  # --quick: 64 MiB only
    folder = tempfile.mkdtemp(prefix="wfm-view-bench-", dir=os.environ.get("WFM_BENCH_DIR") or None)
    print("\nwfm view: ci16 SigMF captures, 20 MHz (page cache warm)")
    print(f"{'capture':>8} {'samples':>12} {'first picture':>14} {'overview complete':>18} {'CPU time':>10}")
    try:
        for name, nbytes in sizes:
            path = os.path.join(folder, f"cap{nbytes >> 20}")
            n = write_capture(path, nbytes)
            s = Server(path)
            try:
                s.get("/api/captures/0/overview")
                first = time.perf_counter() - s.t_start
                while not s.get("/api/captures/0/overview")["complete"]:
                    time.sleep(0.25)
                done = time.perf_counter() - s.t_start
                print(f"{name:>8} {n:>12} {first:>12.3f} s {done:>16.1f} s {s.cpu():>8.1f} s", flush=True)
                if nbytes == sizes[-1][1]:
                    print(f"\nviews of the {name} capture, 1000 rows, automatic FFT size (median of 5, over HTTP):")
                    for count in (c for c in (10**4, 10**6, 10**8) if c <= n):
                        t, src = view_times(s, n, count)
                        print(f"  {count:>10} samples: {t * 1000:8.1f} ms ({src})", flush=True)
                    peak = 0
                    t = time.perf_counter()
                    for k in range(200):  # pan across the whole capture in views of 10^6 samples
                        s.get(f"/api/captures/0/spectrogram?start={k * (n - 10**6) // 199}&count={10**6}&rows=1000")
                        peak = max(peak, s.rss()[0])
                    pan = (time.perf_counter() - t) / 200
                    rss, hwm = s.rss()
                    print(f"\nserver memory panning the {name} capture (200 views of 10^6 samples, {pan * 1000:.0f} ms each):"
                          f" resident {peak} MiB at most while panning, {hwm} MiB at most since start", flush=True)
                if nbytes == sizes[0][1]:
                    band_times(path, folder)
            finally:
                s.stop()
                for suffix in (".sigmf-data", ".sigmf-meta"):
                    os.unlink(path + suffix)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
