"""Time of the core:sha512 check per GiB: the streamed digest of a file in the
page cache, as read(verify=...) and 'wfm info' run it, beside hashlib on
bytes already in memory."""

import argparse
import hashlib
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from kestrix.wfm.io.checksum import digest  # noqa: E402

GIB = 1 << 30


def best(fn, rounds, clock=time.perf_counter):
    times = []
    for _ in range(rounds):
        t = clock()
        fn()
        times.append(clock() - t)
    return min(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mib", type=int, default=256, help="file size in MiB")
    p.add_argument("--rounds", type=int, default=3)
    args, _ = p.parse_known_args()
    size = args.mib << 20
    block = os.urandom(1 << 20)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "data")
        with open(path, "wb") as f:
            for _ in range(args.mib):
                f.write(block)
        digest(path)  # into the page cache
        t_file = best(lambda: digest(path), args.rounds)
        cpu_file = best(lambda: digest(path), args.rounds, time.process_time)
    t_mem = best(lambda: hashlib.sha512(block * 16).digest(), args.rounds) * size / (16 << 20)
    print(f"\ncore:sha512 check ({args.mib} MiB, page cache, best of {args.rounds})")
    print(f"  streamed from the file: {t_file * GIB / size:.2f} s/GiB ({size / t_file / 1e6:.0f} MB/s),"
          f" {cpu_file * GIB / size:.2f} s/GiB of CPU time")
    print(f"  hashlib on memory:      {t_mem * GIB / size:.2f} s/GiB")


if __name__ == "__main__":
    main()
