"""Helpers shared by the test modules: the wire types' facts as the tests
state them, an independent model of the quantiser, and small builders."""

import json
import struct
from pathlib import Path

import numpy as np

from kestrix.wfm import Writer

HEADER = Path(__file__).resolve().parents[2] / "core" / "wfm_writer.h"

WIRE = {  # name: (BLUE format, component kind and bytes, full scale)
    "cf32": (b"CF", "f4", 0),
    "cf64": (b"CD", "f8", 0),
    "ci32": (b"CL", "i4", 2147483647),
    "ci16": (b"CI", "i2", 32767),
    "ci8": (b"CB", "i1", 127),
}
TYPES = list(WIRE)
ORDERS = ["le", "be"]


def samples(*values: complex) -> np.ndarray:
    return np.array(values, dtype=np.complex64)


def write_raw(path: Path, x: object, **kwargs: object) -> tuple[int, bytes]:
    """Writes x to a headerless cf32 capture; returns the count and the file."""
    with Writer(path, 1e6, sidecar=False, **kwargs) as w:
        n = w.write(x)
    return n, path.read_bytes()


def extended_header(data: bytes) -> bytes:
    """The extended header of a little-endian BLUE file."""
    ext_start, ext_size = struct.unpack_from("<ii", data, 24)
    return data[ext_start * 512 : ext_start * 512 + ext_size]


def quantise(x, st, headroom=0.0):
    """Independent model of the writer: (n, 2) stored components, native order."""
    gain = np.float32(10.0 ** (headroom * -0.05)) if headroom else np.float32(1.0)
    y = np.asarray(x, np.complex64).view(np.float32).reshape(-1, 2) * gain
    scale = WIRE[st][2]
    if not scale:
        return y.astype(WIRE[st][1])
    q = np.clip(y, np.float32(-1), np.float32(1)).astype(np.float64) * scale
    return np.trunc(np.nan_to_num(q, nan=0.0)).astype(WIRE[st][1])


def unit(comps, st):
    """The unit-scale complex64 a reader must return for stored components."""
    scale = WIRE[st][2]
    c = np.asarray(comps)
    f = (c.astype(np.float64) / scale).astype(np.float32) if scale else c.astype(np.float32)
    return f.reshape(-1, 2).copy().view(np.complex64).ravel()


def meta_doc(st, endian, fs=None, fc=None, dt=None, annotations=()):
    g = {"core:datatype": st if st == "ci8" else f"{st}_{endian}", "core:version": "1.0.0"}
    if fs:
        g["core:sample_rate"] = fs
    cap = {"core:sample_start": 0}
    if dt:
        cap["core:datetime"] = dt
    if fc:
        cap["core:frequency"] = fc
    return json.dumps({"global": g, "captures": [cap], "annotations": list(annotations)})


def assert_csv_cf32(raw, expect):
    """Nine decimals, then rounding to float32: within 5e-10 plus one ulp."""
    raw, expect = np.asarray(raw), np.asarray(expect, np.float32)
    assert raw.dtype == np.float32
    nan = np.isnan(expect)
    assert np.array_equal(np.isnan(raw), nan)
    assert np.all(np.abs(raw - expect)[~nan] <= 5e-10 + np.spacing(np.abs(expect[~nan])))


def probe_signal():
    """Input exercising the quantiser: over-range, exact full scale, halves, NaN."""
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(300) + 1j * rng.standard_normal(300)) * 0.6
    x[:6] = [1.0 - 1.0j, -1.5 + 0.5j, 0.5 + 2.0j, complex(np.nan, 0.25), 0.0, 1e-7 - 1e-7j]
    return x.astype(np.complex64)
