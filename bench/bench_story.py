"""What a recording's story costs: ci16 written at full speed with a
checkpoint every second against no checkpoints; the clock read at every
write; one checkpoint on disk, with and without durable=True, as a share of
a second; and one checkpoint of a recording that holds 100,000 annotations.

At full speed the samples go to /dev/null through a link named like the
data file (the metadata file is real), so the figure is the writer's and
not the disk's; a durable checkpoint needs a file that can be synced, so
it is timed on the temporary folder's disk.

    bench_story.py [--rounds N] [--quick]
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import wfm_writer

BLOCK = 65536  # samples per write


def rate(path, x, blocks, clock=time.perf_counter, **options):
    """Samples per second of one SigMF ci16 capture written whole."""
    t0 = clock()
    with wfm_writer.Writer(path, 1e6, file_type="sigmf", sample_type="ci16", **options) as w:
        for _ in range(blocks):
            w.write(x)
    seconds = clock() - t0
    os.remove(path)  # the link, for /dev/null
    os.remove(path[: -len(".sigmf-data")] + ".sigmf-meta")
    return blocks * len(x) / seconds


def checkpoint_time(path, x, durable):
    """Median seconds of one checkpoint of a recording being written to disk."""
    times = []
    with wfm_writer.Writer(path, 1e6, file_type="sigmf", sample_type="ci16", durable=durable) as w:
        w.add_capture(fc=1e9)
        w.add_annotation(0, 10, label="burst")
        for _ in range(40):
            for _ in range(16):  # 1 Mi samples, 4 MiB, between checkpoints
                w.write(x)
            t0 = time.perf_counter()
            w.checkpoint()
            times.append(time.perf_counter() - t0)
    os.remove(path)
    os.remove(path[: -len(".sigmf-data")] + ".sigmf-meta")
    return statistics.median(times)


def annotated_checkpoint(path, count):
    """(seconds of one checkpoint, metadata bytes) with count annotations."""
    with wfm_writer.Writer(path, 1e6, file_type="sigmf", sample_type="ci16") as w:
        for k in range(count):
            w.add_annotation(64 * k, 64, label="burst", freq_lower=914e6, freq_upper=916e6)
        t0 = time.perf_counter()
        w.checkpoint()
        seconds = time.perf_counter() - t0
    meta = path[: -len(".sigmf-data")] + ".sigmf-meta"
    size = os.path.getsize(meta)
    os.remove(path)
    os.remove(meta)
    return seconds, size


def blocks_for(seconds, x, path):
    """Writes that take about the given seconds at full speed."""
    t0 = time.perf_counter()
    rate(path, x, 256)
    return max(256, int(256 * seconds / (time.perf_counter() - t0)))


def linked(tmp):
    """A data path whose samples go to /dev/null."""
    path = os.path.join(tmp, "null.sigmf-data")
    os.symlink(os.devnull, path)
    return path


def table(title, results):
    base = statistics.median(results["no checkpoints"])
    print(title)
    print("{:<24} | {:>10} | {:>8} | {}".format("", "MS/s", "cost", "rounds"))
    for name, rates in results.items():
        r = statistics.median(rates)
        rounds = " ".join(f"{v / 1e6:.0f}" for v in rates)
        print("{:<24} | {:>10.1f} | {:>7.2f}% | {}".format(name, r / 1e6, 100.0 * (base - r) / base, rounds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    args, _ = ap.parse_known_args()
    rounds = 1 if args.quick else args.rounds
    rng = np.random.default_rng(21)
    x = (rng.standard_normal(2 * BLOCK, dtype=np.float32) * np.float32(0.3)).view(np.complex64)
    with tempfile.TemporaryDirectory() as tmp:
        fast = {"no checkpoints": [], "checkpoint=1": []}
        blocks = blocks_for(2.0 if args.quick else 6.0, x, linked(tmp))
        # Process time: other work on a shared machine moves wall time by
        # more than the cost measured here.
        cpu = time.process_time
        for _ in range(rounds):  # modes interleaved, so drift hits each alike
            fast["no checkpoints"].append(rate(linked(tmp), x, blocks, cpu))
            fast["checkpoint=1"].append(rate(linked(tmp), x, blocks, cpu, checkpoint=1.0))
        table(f"\nRecording story: ci16 SigMF to /dev/null, {blocks} writes of {BLOCK} samples, "
              f"process time, median of {rounds} rounds", fast)

        # The clock read at every write, alone: an interval never reached.
        small = x[:1024]
        clock = {"no checkpoints": [], "checkpoint=3600": []}
        for _ in range(max(3, rounds)):
            clock["no checkpoints"].append(rate(linked(tmp), small, 100_000, cpu))
            clock["checkpoint=3600"].append(rate(linked(tmp), small, 100_000, cpu, checkpoint=3600.0))
        table("\nThe clock read per write: 100,000 writes of 1024 samples, process time", clock)

        path = os.path.join(tmp, "bench.sigmf-data")
        for durable in (False, True):
            t = checkpoint_time(path, x, durable)
            print(f"one checkpoint on disk{', durable' if durable else ''}: {t * 1e3:.2f} ms "
                  f"(once a second: {t * 100:.2f}% of the time)")
        seconds, size = annotated_checkpoint(path, 100_000)
    print(f"checkpoint with 100,000 annotations: {seconds * 1e3:.1f} ms, metadata {size / 2**20:.2f} MiB")


if __name__ == "__main__":
    main()
