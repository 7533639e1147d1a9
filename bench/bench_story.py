"""What a recording's story costs: ci16 written at full speed with a
checkpoint every second (and with durable=True) against no checkpoints, and
one checkpoint of a recording that holds 100,000 annotations.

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


def rate(path, x, blocks, **options):
    """Samples per second of one SigMF ci16 capture written whole."""
    t0 = time.perf_counter()
    with wfm_writer.Writer(path, 1e6, file_type="sigmf", sample_type="ci16", **options) as w:
        for _ in range(blocks):
            w.write(x)
    seconds = time.perf_counter() - t0
    os.remove(path)
    os.remove(path[: -len(".sigmf-data")] + ".sigmf-meta")
    return blocks * len(x) / seconds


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    args, _ = ap.parse_known_args()
    rounds = 1 if args.quick else args.rounds
    blocks = 2048 if args.quick else 8192  # 128 Mi or 512 Mi samples (0.5 or 2 GiB)
    rng = np.random.default_rng(21)
    x = (rng.standard_normal(2 * BLOCK, dtype=np.float32) * np.float32(0.3)).view(np.complex64)
    modes = {
        "no checkpoints": {},
        "checkpoint=1": {"checkpoint": 1.0},
        "checkpoint=1, durable": {"checkpoint": 1.0, "durable": True},
    }
    results = {name: [] for name in modes}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.sigmf-data")
        for _ in range(rounds):  # modes interleaved, so drift hits each alike
            for name, options in modes.items():
                results[name].append(rate(path, x, blocks, **options))
        seconds, size = annotated_checkpoint(path, 100_000)
    base = statistics.median(results["no checkpoints"])
    print(f"\nRecording story: ci16 SigMF, {blocks} writes of {BLOCK} samples, median of {rounds} rounds")
    print("{:<24} | {:>10} | {:>8}".format("", "MS/s", "cost"))
    for name, rates in results.items():
        r = statistics.median(rates)
        print("{:<24} | {:>10.1f} | {:>7.2f}%".format(name, r / 1e6, 100.0 * (base - r) / base))
    print(f"checkpoint with 100,000 annotations: {seconds * 1e3:.1f} ms, metadata {size / 2**20:.2f} MiB")


if __name__ == "__main__":
    main()
