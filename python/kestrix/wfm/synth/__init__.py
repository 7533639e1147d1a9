"""Synthetic captures from segment plans.

A plan (TOML, see ``_plan``) is resolved for one capture index, laid out
into spans by the library's ``wfm_compose_spans`` and rendered span by span,
in chunks, into a ``Writer``; the metadata file is the library's own
``wfm_sigmf_meta_json`` text for the plan, byte for byte, so every annotation
describes exactly the samples that were made.

Randomness is counter based: the j-th 64-bit word of a stream is word
j mod 4 of the Philox4x64-10 block for

    key     = (seed | index << 32, rep)
    counter = (j div 4 + 1, segment, signal << 8 | stream, 0)

with ``seed`` the segment seed (the floor noise) or the signal's seed,
``index`` the capture index, ``rep`` the repetition, ``segment`` the segment
index, ``signal`` 0 for the floor noise and k + 1 for the segment's k-th
signal, and ``stream`` 1 noise, 2 symbols or data, 3 carrier phase.  Noise
word j is sample j of the span (floor) or of the signal; symbol word k is
symbol (or dsss data symbol) k of the signal; phase word 0 is the signal's
initial phase in that span.  Every value is a function of its sample or
symbol index, so any span, and any chunk of it, renders alone to the same
samples.

Values come from words with integer arithmetic, table lookups and IEEE
single-precision products and sums only (the tables are made once with
Python's math module and rounded to single precision; no transcendental
function runs per sample), so the bytes do not depend on the NumPy version
or its processor-specific loops.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import statistics
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..base.errors import PlanError, SynthWarning
from ..base.facts import WIRE_TYPES, sigmf_data_path
from ..io.files import METADATA_LIMIT
from ..io.staging import Staging
from . import clib as _clib
from .plan import MODULATED, Plan, Segment, Signal, as_plan, load, parse, resolve
from .pn import pn_chips

__all__ = [
    "Plan", "PlanError", "SynthWarning", "Result", "load", "parse",
    "synthesize", "blocks", "spans", "metadata", "output_path",
]

CHUNK = 1 << 15  # samples per block: temporaries stay small enough to be reused
RRC_ROLLOFF = 0.35
RRC_SPAN = 4  # symbols each side of the pulse's centre
TABLE_BITS = 14  # sine and Gaussian quantile tables: 2^14 intervals each
STREAM_NOISE, STREAM_SYMBOLS, STREAM_PHASE = 1, 2, 3

_F32 = np.float32


@dataclass(frozen=True)
class Result:
    path: str
    meta_path: str | None
    samples: int
    annotations: int
    peak_dbfs: float
    clipped: bool


# -- counter-based words ------------------------------------------------------------


def words(seed: int, index: int, rep: int, segment: int, signal: int, stream: int,
          start: int, count: int) -> np.ndarray:
    """Words start .. start+count-1 of one stream (layout in the module text)."""
    block, skip = divmod(start, 4)
    bg = np.random.Philox(
        key=np.array([seed | (index << 32), rep & 0xFFFFFFFFFFFFFFFF], dtype=np.uint64),
        counter=np.array([block, segment, (signal << 8) | stream, 0], dtype=np.uint64),
    )
    return bg.random_raw(count + skip)[skip:]


# -- tables, made once with Python's math and rounded to single precision ------------


@functools.cache
def _sine_knots() -> np.ndarray:
    """cos and sin of 2 pi i / 2^TABLE_BITS for i = 0 .. 2^TABLE_BITS, (2, n + 1)."""
    n = 1 << TABLE_BITS
    return np.array([[math.cos(2 * math.pi * i / n) for i in range(n + 1)],
                     [math.sin(2 * math.pi * i / n) for i in range(n + 1)]]).astype(_F32)


@functools.cache
def _gauss_knots() -> np.ndarray:
    """Knots of the standard normal quantile function at i / 2^TABLE_BITS (the
    end knots at 2^-32 and 1 - 2^-32), scaled so that linear interpolation
    between them gives a distribution of variance exactly 1/2."""
    n = 1 << TABLE_BITS
    inv = statistics.NormalDist().inv_cdf
    x = [inv(2.0**-32)] + [inv(i / n) for i in range(1, n)] + [-inv(2.0**-32)]
    # each interval is equally likely and uniform between its knots
    var = math.fsum((a * a + a * b + b * b) / 3.0 for a, b in zip(x, x[1:])) / n
    scale = math.sqrt(0.5 / var)
    return np.array([v * scale for v in x]).astype(_F32)


FRAC_BITS = 32 - TABLE_BITS  # the place inside a table interval


@functools.lru_cache(maxsize=256)
def _table(name: str, gain: float) -> np.ndarray:
    """Knots times gain (in single precision) beside the steps to the next
    knot times 2^-18, one record per interval, so that one gather fetches
    both and an 18-bit place in the interval multiplies the step directly
    (scaling by a power of two is exact: the products are those of the
    place as a fraction)."""
    k = (_sine_knots() if name == "sine" else _gauss_knots()) * _F32(gain)
    step = (k[..., 1:] - k[..., :-1]) * _F32(2.0**-FRAC_BITS)
    if name == "sine":  # (cos, sin, cos step, sin step)
        return np.ascontiguousarray(np.concatenate((k[:, :-1], step)).T)
    return np.ascontiguousarray(np.stack((k[:-1], step), axis=1))


def _lookup(table: np.ndarray, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Records of a table for 32-bit places (top bits the interval) and the
    low bits as single-precision integers."""
    idx = (u >> np.uint32(FRAC_BITS)).astype(np.intp)
    frac = (u & np.uint32((1 << FRAC_BITS) - 1)).view(np.int32).astype(_F32)
    return np.take(table, idx), frac


def _phasor(phase: np.ndarray, gain: float) -> np.ndarray:
    """gain * exp(2 pi j phase / 2^64) for uint64 phases, as (n, 2) pairs:
    linear interpolation in the sine table on the top 32 bits of the phase."""
    table = _table("sine", gain).view(np.complex128).reshape(-1)
    high = phase.view(np.uint32).reshape(-1, 2)[:, 1]  # little-endian hosts
    rec, frac = _lookup(table, high)
    rec = rec.view(_F32).reshape(-1, 4)
    out = np.empty((len(phase), 2), dtype=_F32)
    for r in range(2):
        np.multiply(rec[:, 2 + r], frac, out=out[:, r])
        out[:, r] += rec[:, r]
    return out


def _gauss(w: np.ndarray, gain: float) -> np.ndarray:
    """Complex Gaussian noise of mean power gain^2 from words, as (n, 2) pairs:
    I from the low 32 bits of a word, Q from the high 32 bits, each through
    the quantile table (top 14 bits the interval, the other 18 the place in it)."""
    table = _table("gauss", gain).view(np.complex64).reshape(-1)
    rec, frac = _lookup(table, w.view(np.uint32).reshape(-1, 2))  # little-endian hosts: (low, high)
    rec = rec.view(_F32).reshape(-1, 2, 2)
    out: np.ndarray = rec[:, :, 1] * frac
    out += rec[:, :, 0]
    return out


def _cmul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Complex product of a (rows, n) baseband (one row: real) and (n, 2)
    pairs, with single-precision products and sums only (no fused operations,
    whatever NumPy's complex loops do)."""
    out = np.empty_like(b)
    for r in range(2):
        np.multiply(b[:, r], a[0], out=out[:, r])
    if len(a) > 1:
        out[:, 0] -= a[1] * b[:, 1]
        out[:, 1] += a[1] * b[:, 0]
    return out


@functools.lru_cache(maxsize=8)
def _ramp_cached(n: int) -> np.ndarray:
    return np.arange(n, dtype=np.uint64)


def _ramp(n: int) -> np.ndarray:
    """0 .. n-1 as uint64 (read only)."""
    return _ramp_cached(CHUNK)[:n] if n <= CHUNK else np.arange(n, dtype=np.uint64)


def _triangle(n: int) -> np.ndarray:
    """k (k - 1) / 2 for k = 0 .. n-1 as uint64, exact modulo 2^64 (read only)."""
    return _triangle_cached(CHUNK)[:n] if n <= CHUNK else _triangle_cached(n)


@functools.lru_cache(maxsize=8)
def _triangle_cached(n: int) -> np.ndarray:
    k = np.arange(n, dtype=np.uint64)
    return np.where(k & np.uint64(1), k * ((k - np.uint64(1)) >> np.uint64(1)), (k >> np.uint64(1)) * (k - np.uint64(1)))


def _u64(x: int) -> np.uint64:
    return np.uint64(x & 0xFFFFFFFFFFFFFFFF)


def _cycles(freq: float, fs: float) -> int:
    """Phase step per sample of a frequency, in 2^-64 cycles."""
    return round(freq / fs * 2.0**64)


# -- symbol sequences ---------------------------------------------------------------


@functools.lru_cache(maxsize=16)
def rrc_taps(sps: int) -> np.ndarray:
    """Root-raised-cosine pulse, rolloff 0.35, over +-4 symbols, as a
    (2*4 + 1, sps) polyphase table: row m + 4, column p holds h(m*sps + p).
    Scaled so that the sum of h^2 is sps (unit power for unit symbols)."""
    b = RRC_ROLLOFF

    def h(t: float) -> float:
        if t == 0.0:
            return 1.0 - b + 4.0 * b / math.pi
        if abs(1.0 - (4.0 * b * t) ** 2) < 1e-9:
            return b / math.sqrt(2.0) * ((1 + 2 / math.pi) * math.sin(math.pi / (4 * b))
                                         + (1 - 2 / math.pi) * math.cos(math.pi / (4 * b)))
        return (math.sin(math.pi * t * (1 - b)) + 4 * b * t * math.cos(math.pi * t * (1 + b))) / (
            math.pi * t * (1 - (4 * b * t) ** 2))

    reach = RRC_SPAN * sps
    taps = [[h((m * sps + p) / sps) if abs(m * sps + p) <= reach else 0.0 for p in range(sps)]
            for m in range(-RRC_SPAN, RRC_SPAN + 1)]
    norm = math.sqrt(sps / math.fsum(v * v for row in taps for v in row))
    return np.array([[v * norm for v in row] for row in taps]).astype(_F32)


def _shaped(symbols: Any, rows: int, count: int, sps: int, a: int, b: int) -> np.ndarray:
    """Samples a..b-1 of sum_k c_k h(n - k sps) over the symbols k < count, as
    a (rows, b - a) array (row 0 the real part, row 1 the imaginary part);
    symbols(lo, hi) gives c_lo..c_hi-1 as a (rows, hi - lo) array."""
    taps = rrc_taps(sps)
    q0, q1 = a // sps, (b - 1) // sps + 1
    nq = q1 - q0
    k0 = q0 - RRC_SPAN
    c = np.zeros((rows, nq + 2 * RRC_SPAN), dtype=_F32)
    lo, hi = max(k0, 0), min(q1 + RRC_SPAN, count)
    if lo < hi:
        c[:, lo - k0: hi - k0] = symbols(lo, hi)
    # polyphase: output phase p of symbol slot q is sum_m c[q - m] h(m sps + p)
    y = np.empty((rows, nq, sps), dtype=_F32)
    acc = np.empty((rows, nq), dtype=_F32)
    tmp = np.empty((rows, nq), dtype=_F32)
    for p in range(sps):
        acc.fill(0)
        for m in range(-RRC_SPAN, RRC_SPAN + 1):
            h = taps[m + RRC_SPAN, p]
            if h != 0:
                np.multiply(c[:, RRC_SPAN - m: RRC_SPAN - m + nq], h, out=tmp)
                acc += tmp
        y[:, :, p] = acc
    return y.reshape(rows, -1)[:, a - q0 * sps: b - q0 * sps]


def _cyclic_power(seq: np.ndarray, sps: int) -> float:
    """Mean power of a periodic symbol sequence after the pulse:
    (1/sps) sum over lags l of R_h(l sps) Re R_c(l)."""
    taps = rrc_taps(sps).astype(np.float64).ravel()  # h(t) for t = -4 sps ..
    c = seq[0].astype(np.float64) + (1j * seq[1].astype(np.float64) if len(seq) > 1 else 0)
    total = []
    for lag in range(-2 * RRC_SPAN, 2 * RRC_SPAN + 1):
        shift = abs(lag) * sps
        rh = math.fsum((taps[: len(taps) - shift] * taps[shift:]).tolist()) if shift < len(taps) else 0.0
        rc = math.fsum((c * np.conj(np.roll(c, -lag))).real.tolist()) / len(c)
        total.append(rh * rc)
    return math.fsum(total) / sps


# -- one signal -------------------------------------------------------------------


def _bits_per_symbol(sig: Signal) -> float:
    if sig.kind == "qpsk":
        return 2.0
    if sig.kind == "symbols":
        return max(1.0, math.log2(len(set(sig.symbols))))
    return 1.0


def target_power(sig: Signal, noise: float | None, fs: float) -> float:
    """Mean power of the signal: 1.0 without noise; else from its SNR and
    the noise power N over the full band."""
    if noise is None:
        return 1.0
    snr = float(10.0 ** (sig.snr / 10.0))
    mode = sig.snr_mode
    if mode == "auto":
        mode = "ebno" if sig.kind in MODULATED else "fs"
    if mode == "fs":
        return snr * noise
    if mode == "esno":
        return snr * noise / sig.sps
    if sig.kind == "dsss":
        return snr * noise * sig.symbol_rate / fs
    return snr * noise * _bits_per_symbol(sig) / sig.sps


class _SignalModel:
    """Renders one resolved signal; n counts samples from the signal's start."""

    def __init__(self, sig: Signal, j: int, seg_index: int, fs: float, index: int, noise: float | None):
        self.sig, self.j, self.seg, self.fs, self.index = sig, j, seg_index, fs, index
        # a repeated sequence, as (rows, period): one row when it is real
        self.periodic: np.ndarray | None = None
        if sig.kind in ("pn", "dsss"):
            chips = pn_chips(sig.pn_poly)
            assert chips is not None
            self.periodic = chips[None, : sig.pn_length or len(chips)]
        elif sig.kind == "bits":
            self.periodic = 1 - 2 * np.array([sig.bits], dtype=_F32)
        elif sig.kind == "symbols":
            self.periodic = np.array([[s.real for s in sig.symbols], [s.imag for s in sig.symbols]]).astype(_F32)
        self.rows = 2 if sig.kind == "qpsk" or (self.periodic is not None and len(self.periodic) == 2) else 1
        unit = 1.0
        if sig.kind in MODULATED and self.periodic is not None:
            unit = _cyclic_power(self.periodic, sig.sps)
        power = target_power(sig, noise, fs)
        self.gain = float(_F32(math.sqrt(power / unit)))
        self.step = _cycles(sig.freq_offset, fs)
        if sig.kind == "chirp":
            self.sweep = sig.chirp_end - sig.freq_offset
        if sig.kind == "dsss":
            self.data_per_chip = sig.sps * sig.symbol_rate / fs

    def _words(self, rep: int, stream: int, start: int, count: int) -> np.ndarray:
        return words(self.sig.seed, self.index, rep, self.seg, self.j + 1, stream, start, count)

    def _symbols(self, rep: int) -> Any:
        kind, per = self.sig.kind, self.periodic

        def random_bits(lo: int, hi: int) -> np.ndarray:
            return self._words(rep, STREAM_SYMBOLS, lo, hi - lo)

        def fn(lo: int, hi: int) -> np.ndarray:
            if kind == "bpsk":
                return (1 - 2 * (random_bits(lo, hi) >> np.uint64(63)).astype(_F32))[None]
            if kind == "qpsk":
                w = random_bits(lo, hi)
                r = _F32(math.sqrt(0.5))
                out = np.empty((2, hi - lo), dtype=_F32)
                out[0] = (w >> np.uint64(63)).astype(_F32)
                out[1] = ((w >> np.uint64(62)) & np.uint64(1)).astype(_F32)
                out *= -2 * r
                out += r
                return out
            assert per is not None
            out = per[:, np.arange(lo, hi) % per.shape[1]]
            if kind == "dsss" and not self.sig.no_data:
                d = np.floor(np.arange(lo, hi, dtype=np.float64) * self.data_per_chip).astype(np.int64)
                d0 = int(d[0])
                data = self._words(rep, STREAM_SYMBOLS, d0, int(d[-1]) - d0 + 1) >> np.uint64(63)
                out[0] *= 1 - 2 * data[d - d0].astype(_F32)
            return out

        return fn

    def render(self, rep: int, length: int, n0: int, n1: int) -> np.ndarray:
        sig = self.sig
        if sig.kind == "noise":
            return _gauss(self._words(rep, STREAM_NOISE, n0, n1 - n0), self.gain)
        else:
            # exact phase at n0 in 2^-64 cycles, then k = 0 .. n1-n0-1 from there
            phase0 = int(self._words(rep, STREAM_PHASE, 0, 1)[0])
            k = _ramp(n1 - n0)
            if sig.kind == "chirp":
                # the sum over i < n of the frequency at i: f0 n + (f1 - f0)/L n(n-1)/2
                d = _cycles(self.sweep / length, self.fs)
                start = phase0 + n0 * self.step + n0 * (n0 - 1) // 2 * d
                phase = k * _u64(self.step + n0 * d)
                phase += _triangle(n1 - n0) * _u64(d)
            else:
                start = phase0 + n0 * self.step
                phase = k * _u64(self.step)
            phase += _u64(start)
            out = _phasor(phase, self.gain)
            if sig.kind in MODULATED:
                count = -(-length // sig.sps)
                out = _cmul(_shaped(self._symbols(rep), self.rows, count, sig.sps, n0, n1), out)
        return out


# -- a whole capture ----------------------------------------------------------------


class _Capture:
    """A plan resolved for one capture index, with its records and spans."""

    def __init__(self, plan: Plan, index: int):
        self.plan, self.index = plan, index
        self.segments: tuple[Segment, ...] = resolve(plan, index)
        self._signal_arrays = []
        records = []
        for seg in self.segments:
            arr = (_clib.Signal * len(seg.signals))(*(s.record() for s in seg.signals))
            self._signal_arrays.append(arr)  # the segment records point into these
            records.append(_clib.Segment(
                signals=arr if seg.signals else None, num_signals=len(seg.signals), fs=seg.fs,
                num_samples=seg.num_samples, gap=seg.gap, flags=seg.flags,
                num_samples_max=seg.num_samples_max, gap_max=seg.gap_max, repeat=seg.repeat,
                lead=seg.lead, lead_max=seg.lead_max,
            ))
        self.records = _clib.segment_array(records)
        self.spans = _clib.compose_spans(self.records)
        # the library adds in 64 bits; a plan that long would wrap
        self.total = sum(s.lead + s.length + s.gap for s in self.spans)
        if self.total >= 1 << 63:
            raise PlanError(plan.name, "segment.num_samples", "the capture would exceed 2^63 samples")
        cap = plan.capture
        self.noise = None if cap.noise_dbfs is None else 10.0 ** (cap.noise_dbfs / 10.0)
        self.floor_gain = float(_F32(math.sqrt(self.noise))) if self.noise is not None else None
        self.models = [
            [_SignalModel(s, j, i, seg.fs, index, self.noise) for j, s in enumerate(seg.signals)]
            for i, seg in enumerate(self.segments)
        ]

    def annotations(self) -> int:
        return sum(len(self.segments[s.segment].signals) for s in self.spans)

    def metadata(self) -> bytes:
        cap = self.plan.capture
        code = list(WIRE_TYPES).index(cap.sample_type)
        return _clib.meta_json(code, cap.endian == "be", self.records, self.plan.fs, cap.fc, cap.t0)

    def readable_metadata(self) -> bytes:
        """The metadata document, refused (PlanError) where the reader
        would refuse it or it would leave out what the plan states."""
        doc = self.metadata()
        if len(doc) > METADATA_LIMIT:
            raise PlanError(self.plan.name, "segment", f"the metadata document would be {len(doc)} bytes,"
                            f" over the reader's {METADATA_LIMIT >> 20} MiB limit")
        if self.plan.capture.t0 and b'"core:datetime"' not in doc:
            raise PlanError(self.plan.name, "capture.t0",
                            f"{self.plan.capture.t0:g} s cannot be stated as a date")
        return doc

    def render(self, span: _clib.Span, a: int, b: int) -> np.ndarray:
        """Samples a..b-1 of a span (counted from the span's start) as pairs."""
        i = span.segment
        seg = self.segments[i]
        if self.floor_gain is not None:
            seed = seg.signals[0].seed if seg.signals else 1
            out = _gauss(words(seed, self.index, span.rep, i, 0, STREAM_NOISE, a, b - a), self.floor_gain)
        else:
            out = np.zeros((b - a, 2), dtype=_F32)
        s0, s1 = max(a, span.lead), min(b, span.lead + span.length)
        if s0 < s1:
            for model in self.models[i]:
                out[s0 - a: s1 - a] += model.render(span.rep, span.length, s0 - span.lead, s1 - span.lead)
        return out

    def blocks(self, start: int = 0, stop: int | None = None, chunk: int = CHUNK) -> Iterator[np.ndarray]:
        stop = self.total if stop is None else min(stop, self.total)
        for span in self.spans:
            end = span.start + span.lead + span.length + span.gap
            a, b = max(start, span.start), min(stop, end)
            while a < b:
                c = min(b, a + chunk)
                yield self.render(span, a - span.start, c - span.start).view(np.complex64).reshape(-1)
                a = c


def spans(plan: Plan | str | os.PathLike[str], index: int = 0) -> list[tuple[int, int, int, int, int, int]]:
    """The library's spans of a capture.

    Parameters
    ----------
    plan : Plan or path
        A parsed plan, or a plan file to load.
    index : int
        Which capture of the plan.

    Returns
    -------
    list of tuple
        (segment, rep, start, lead, length, gap) of each span, in samples.
    """
    c = _Capture(as_plan(plan), index)
    return [(s.segment, s.rep, s.start, s.lead, s.length, s.gap) for s in c.spans]


def metadata(plan: Plan | str | os.PathLike[str], index: int = 0) -> bytes:
    """The capture's SigMF metadata document, as the library writes it.

    Parameters
    ----------
    plan, index : Plan or path, int
        The plan (or a plan file to load) and which of its captures.

    Returns
    -------
    bytes
        The JSON text.
    """
    return _Capture(as_plan(plan), index).metadata()


def blocks(plan: Plan | str | os.PathLike[str], index: int = 0, start: int = 0, stop: int | None = None,
           chunk: int = CHUNK) -> Iterator[np.ndarray]:
    """Render samples of a capture without writing them.

    Parameters
    ----------
    plan, index : Plan or path, int
        The plan (or a plan file to load) and which of its captures.
    start, stop : int
        Samples start .. stop-1; ``stop`` None runs to the end.
    chunk : int
        Samples a block holds at most.

    Yields
    ------
    numpy.ndarray
        Unit-scale complex64 blocks: the same values whatever the range or
        chunk.
    """
    return _Capture(as_plan(plan), index).blocks(start, stop, chunk)


def output_path(path: str | os.PathLike[str], file_type: str) -> str:
    """The data file an output writes.

    Parameters
    ----------
    path : path
        The output as named.
    file_type : str
        Its container.

    Returns
    -------
    str
        ``path``; for SigMF the data file, ending in ``.sigmf-data``
        whichever SigMF suffix ``path`` has.
    """
    out = os.fspath(path)
    return sigmf_data_path(out) if file_type == "sigmf" else out


def synthesize(plan: Plan | str | os.PathLike[str], path: str | os.PathLike[str], *, index: int = 0,
               chunk: int = CHUNK, force: bool = True, sweep: bool = True,
               progress: Callable[[int, int], None] | None = None) -> Result:
    """Render one capture of a plan into a file.

    The output is staged (``io.staging``): written under temporary names
    beside it and committed whole, the metadata file last, so a reader
    finds the old capture, the new one or none.

    Parameters
    ----------
    plan : Plan or path
        A parsed plan, or a plan file to load.
    path : path
        The output, in the plan's container; a SigMF output is named for its
        data file (see ``output_path``).
    index : int
        Which capture of the plan: every capture has its own random draws.
    chunk : int
        Samples rendered at a time.
    force : bool
        Replace an existing output; when False, an existing one is
        FileExistsError.
    sweep : bool
        Remove temporary files that dead writers of this output left.
    progress : callable, optional
        Called with the samples written and their total after each chunk.

    Returns
    -------
    Result
        The files written, the sample and annotation counts, the peak and
        whether the writer clipped.

    Raises
    ------
    PlanError
        The plan cannot be rendered, or its metadata would be refused by
        the reader.
    FileExistsError
        The output exists (without `force`) or another writer holds it.
    OSError
        The output cannot be written; nothing is left behind.

    Warns
    -----
    SynthWarning
        The container cannot hold the plan's annotations (BLUE).
    """
    import wfm_writer

    p = as_plan(plan)
    cap = p.capture
    c = _Capture(p, index)
    out = output_path(path, cap.file_type)
    has_meta = cap.file_type != "blue"
    doc = c.readable_metadata() if has_meta else b""
    stage = Staging(out, has_meta, force=force, sweep_dead=sweep)
    w = None
    try:
        w = wfm_writer.Writer(
            stage.path, p.fs, file_type=cap.file_type, sample_type=cap.sample_type, endian=cap.endian,
            fc=cap.fc, total=c.total, headroom=cap.headroom, t0=cap.t0, sidecar=has_meta,
        )
        w.track_clipping(1)
        written = 0
        for block in c.blocks(chunk=chunk):
            n = w.write(block)
            written += n
            if n != len(block):
                raise OSError(f"{out}: short write after {written} samples (disk full?)")
            if progress:
                progress(written, c.total)
        peak, clipped = w.peak_dbfs, w.clipped
        w.close()
        w = None
        if stage.tmp_meta:
            with open(stage.tmp_meta, "wb") as f:
                f.write(doc)
    except BaseException:
        stage.discard(w)
        raise
    stage.commit()
    n_ann = c.annotations()
    if not has_meta and n_ann:
        warnings.warn(f"{out}: a BLUE file cannot store the plan's {n_ann} annotations", SynthWarning, stacklevel=2)
    return Result(out, stage.meta, c.total, n_ann, peak, clipped)
