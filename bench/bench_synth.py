"""Synthesiser speed: the reference scene (noise floor, a QPSK burst, a tone
and a chirp; ci16 SigMF) rendered on one core, and a dataset of 64 such
captures on one worker against two local Dask workers.

    bench_synth.py [--rounds N] [--quick]
"""

import argparse
import os
import shutil
import tempfile
import time

from kestrix.wfm import dataset, synth

SCENE = """
[capture]
sample_type = "ci16"
fc = 915e6
noise_dbfs = -30.0
headroom = 6.0

[[segment]]
fs = 10e6
num_samples = {n}
gap = {g}
[[segment.signal]]
kind = "qpsk"
freq_offset = -1e6
snr = 12.0
seed = 7
sps = 8

[[segment]]
fs = 10e6
num_samples = {n}
gap = {g}
[[segment.signal]]
kind = "tone"
freq_offset = 2e6
snr = 20.0
seed = 8

[[segment]]
fs = 10e6
num_samples = {n}
gap = {g}
[[segment.signal]]
kind = "chirp"
freq_offset = -3e6
chirp_end = 3e6
snr = 15.0
seed = 9
"""


def scene(samples: int) -> synth.Plan:
    """The reference scene: three quarters signal, one quarter noise alone."""
    n = samples // 4
    return synth.parse(SCENE.format(n=n, g=(samples - 3 * n) // 3), name="scene")


def render_speed(plan: synth.Plan, folder: str, rounds: int) -> tuple[float, float]:
    """Best wall and CPU rates in samples per second."""
    wall, cpu = [], []
    for r in range(rounds):
        t, c = time.perf_counter(), time.process_time()
        res = synth.synthesize(plan, os.path.join(folder, "scene"), index=r)
        wall.append(res.samples / (time.perf_counter() - t))
        cpu.append(res.samples / (time.process_time() - c))
    return max(wall), max(cpu)


def dataset_time(plan: synth.Plan, folder: str, count: int, **kw: object) -> float:
    t = time.perf_counter()
    dataset.render_dataset(plan, count, folder, **kw)  # type: ignore[arg-type]
    t = time.perf_counter() - t
    shutil.rmtree(folder)  # one dataset on disk at a time
    return t


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    size = 1 << 20 if args.quick else 1 << 23
    count, each = (16, 1 << 18) if args.quick else (64, 1 << 22)
    print(f"synthesiser (cores: {os.cpu_count()}, load {os.getloadavg()[0]:.1f})")
    with tempfile.TemporaryDirectory(dir=".") as tmp:
        wall, cpu = render_speed(scene(size), tmp, args.rounds)
        print(f"  reference scene, ci16 SigMF, {size} samples: {wall / 1e6:.1f} M samples/s wall,"
              f" {cpu / 1e6:.1f} M samples/s of CPU time (target 20)")
        p = scene(each)
        one = dataset_time(p, os.path.join(tmp, "one"), count)
        two = dataset_time(p, os.path.join(tmp, "two"), count, workers=2)
        line = (f"  dataset of {count} x {each} samples: 1 worker {one:.2f} s, 2 local workers {two:.2f} s"
                f" ({one / two:.2f}x, cluster start included)")
        try:
            from dask.distributed import Client, LocalCluster
        except ImportError:
            print(line + "; Dask not installed")
            return
        import dask

        env = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in dataset.MALLOC_ENV.items()}
        with dask.config.set(env), LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            client.run(lambda: __import__("kestrix.wfm.synth"))  # warm the workers
            warm = dataset_time(p, os.path.join(tmp, "warm"), count, scheduler=cluster.scheduler_address)
        print(line)
        print(f"  on a running 2-worker cluster: {warm:.2f} s ({one / warm:.2f}x; target 1.7)")


if __name__ == "__main__":
    main()
