"""Senders and checks shared by the recorder's tests."""

import json
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np

from kestrix.wfm import read


def ramp(start: int, n: int) -> bytes:
    """n ci32 samples whose I is their stream index and Q its negation."""
    i = np.arange(start, start + n, dtype="<i4")
    return np.stack([i, -i], axis=1).tobytes()


def run_record(*args: object, input: bytes = b"", **kw: object) -> subprocess.CompletedProcess:
    """The command run to its end on `input`; stdout and stderr as text."""
    p = subprocess.run([sys.executable, "-m", "kestrix.wfm", "record", *map(str, args)],
                       capture_output=True, input=input, timeout=60, **kw)
    p.stdout, p.stderr = p.stdout.decode(), p.stderr.decode()
    return p


def spawn_record(*args: object, **kw: object) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "kestrix.wfm", "record", *map(str, args)],
                            stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)


def meta(data: Path) -> dict:
    return json.loads(data.with_name(data.name.replace(".sigmf-data", ".sigmf-meta")).read_text())


def assert_ramp(files: list[Path]) -> tuple[int, int]:
    """Every file holds the ramp at the stream indices its capture segments
    state (core:global_index); returns (samples written, samples skipped)."""
    written = skipped = 0
    expect_next = None
    for f in files:
        caps = meta(f)["captures"]
        raw = np.fromfile(f, dtype="<i4").reshape(-1, 2)
        bounds = [c["core:sample_start"] for c in caps] + [len(raw)]
        for c, end in zip(caps, bounds[1:]):
            first, gi = c["core:sample_start"], c["core:global_index"]
            if expect_next is not None:
                assert gi >= expect_next
                skipped += gi - expect_next
            seg = raw[first:end]
            np.testing.assert_array_equal(seg[:, 0], np.arange(gi, gi + len(seg)))
            np.testing.assert_array_equal(seg[:, 1], -seg[:, 0])
            written += len(seg)
            expect_next = gi + len(seg)
    return written, skipped


def datetime_text(t0: Fraction, index: int, fs: int) -> str:
    """The SigMF datetime of sample `index`: t0 + index / fs, truncated to
    microseconds, from integers only."""
    us = (t0 * 10**6 + Fraction(index * 10**6, fs)).__floor__()
    s, frac = divmod(us, 10**6)
    import time
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{frac:06d}Z"


def unit_cu8(codes: np.ndarray) -> np.ndarray:
    """cu8 codes at unit scale, (u - 127.5) / 127.5 correctly rounded."""
    return ((codes.astype(np.float64) * 2 - 255) / 255).astype(np.float32)


def read_all(files: list[Path]) -> np.ndarray:
    return np.concatenate([read(str(f)).samples for f in files]) if files else np.zeros(0, np.complex64)
