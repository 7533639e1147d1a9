"""Segment plans in TOML: reading, checking, and resolving the values that
vary across a dataset for one capture index.

A value given as ``[lo, hi]`` is drawn per capture with the library's keyed
draws, ``sub`` being the capture index (its low 32 bits):

* a segment's ``num_samples``, ``gap``, ``lead``: ``wfm_draw_samples(seed, index,
  0, segment, tag, lo, hi)`` with the segment seed (its first signal's seed,
  or 1 without signals) and tag 0x01, 0x02, 0x03;
* a signal's ``freq_offset``, ``snr``, ``chirp_end``, ``symbol_rate``:
  ``wfm_draw_range(seed, index, 0, segment, signal, tag, lo, hi)`` with the
  signal's seed, its position in the segment as ``item`` and tag 0x09, 0x0A,
  0x0B, 0x0C;
* a ``kind`` list of n names: the name at floor(``wfm_draw_range(seed, index, 0,
  segment, signal, 0x08, 0, n)``), at most n - 1.
"""

from __future__ import annotations

import difflib
import math
import os
import re
import stat
import sys
import tomllib
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, TypeGuard, TypeVar

from ..base.errors import PlanError
from ..base.facts import (
    CONTAINERS,
    ENDIANS,
    WIRE_TYPES,
    ContainerName,
    EndianName,
    WireTypeName,
    is_container,
    is_endian,
    is_wire_type,
)
from ..base.times import WRITE_YEARS
from . import clib as _clib
from .pn import MAX_PN_POLYS, pn_chips

KINDS = ("tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss")
MODES = ("auto", "fs", "ebno", "esno")
# kinds made of symbols or chips at sps samples each
MODULATED = frozenset({"pn", "bpsk", "qpsk", "bits", "symbols", "dsss"})

TAG_NUM_SAMPLES, TAG_GAP, TAG_LEAD = 0x01, 0x02, 0x03
TAG_KIND, TAG_FREQ_OFFSET, TAG_SNR, TAG_CHIRP_END, TAG_SYMBOL_RATE = 0x08, 0x09, 0x0A, 0x0B, 0x0C

# span records, and the library's annotation tree, are held in memory
MAX_SPANS = 1 << 20
MAX_ANNOTATIONS = 1 << 18
MAX_PN_DEGREE = 20  # the sequence is made once per polynomial, in Python
MAX_SPS = 4096  # samples per symbol: the pulse has 9 sps taps, each block sps passes
DB_RANGE = {"noise_dbfs": (-200.0, 100.0), "snr": (-200.0, 200.0)}  # dB
SYMBOL_RANGE = (1e-6, 1e6)  # the largest symbol's magnitude, and any component's bound
U64 = (1 << 64) - 1

Range = tuple[float, float]


_N = TypeVar("_N", bound=str)

@dataclass(frozen=True)
class CaptureSpec:
    file_type: ContainerName = "sigmf"
    sample_type: WireTypeName = "cf32"
    endian: EndianName = "le"
    fc: float = 0.0
    t0: float = 0.0
    noise_dbfs: float | None = None
    headroom: float = 0.0


@dataclass(frozen=True)
class SignalSpec:
    kind: tuple[str, ...]
    freq_offset: float | Range = 0.0
    snr: float | Range = 0.0
    snr_mode: str = "auto"
    seed: int = 1
    sps: int = 0
    pn_length: int = 0
    pn_poly: int = 0
    chirp_end: float | Range | None = None
    symbol_rate: float | Range = 0.0
    no_data: bool = False
    bits: tuple[int, ...] = ()
    symbols: tuple[complex, ...] = ()


@dataclass(frozen=True)
class SegmentSpec:
    fs: float
    num_samples: int | tuple[int, int]
    num_samples_max: int | None = None
    gap: int | tuple[int, int] = 0
    gap_max: int | None = None
    lead: int | tuple[int, int] = 0
    lead_max: int | None = None
    repeat: int = 1
    signals: tuple[SignalSpec, ...] = ()


@dataclass(frozen=True)
class Plan:
    name: str  # the plan file's stem: dataset files are named after it
    capture: CaptureSpec
    segments: tuple[SegmentSpec, ...]

    @property
    def fs(self) -> float:
        return self.segments[0].fs


@dataclass(frozen=True)
class Signal:
    """One signal with every value fixed for one capture."""

    kind: str
    freq_offset: float
    snr: float
    snr_mode: str
    seed: int
    sps: int
    pn_length: int
    pn_poly: int
    chirp_end: float
    symbol_rate: float
    no_data: bool
    bits: tuple[int, ...]
    symbols: tuple[complex, ...]

    def record(self) -> _clib.Signal:
        return _clib.Signal(
            kind=KINDS.index(self.kind), freq_offset=self.freq_offset, snr=self.snr,
            snr_mode=MODES.index(self.snr_mode), seed=self.seed, sps=self.sps,
            pn_length=self.pn_length, pn_poly=self.pn_poly, chirp_end=self.chirp_end,
            symbol_rate=self.symbol_rate, no_data=int(self.no_data),
        )


@dataclass(frozen=True)
class Segment:
    fs: float
    num_samples: int
    gap: int
    lead: int
    flags: int
    num_samples_max: int
    gap_max: int
    lead_max: int
    repeat: int
    signals: tuple[Signal, ...] = field(default_factory=tuple)


# -- reading --------------------------------------------------------------------


class _Table:
    """Typed access to one TOML table that remembers which keys were used."""

    def __init__(self, source: str, prefix: str, data: Any):
        self.source, self.prefix = source, prefix
        if not isinstance(data, dict):
            raise PlanError(source, prefix, "must be a table")
        self.data = data
        self.used: set[str] = set()

    def key(self, name: str) -> str:
        return f"{self.prefix}.{name}" if self.prefix else name

    def fail(self, name: str, message: str) -> PlanError:
        return PlanError(self.source, self.key(name), message)

    def missing(self, name: str, message: str = "missing") -> PlanError:
        """A required key is absent: a key given in its place that is close
        to it is named."""
        close = difflib.get_close_matches(name, [k for k in self.data if isinstance(k, str)], n=1, cutoff=0.6)
        return self.fail(name, message + (f" ({close[0]!r} is given: misspelt?)" if close else ""))

    def has(self, name: str) -> bool:
        return name in self.data

    def get(self, name: str) -> Any:
        self.used.add(name)
        return self.data.get(name)

    def number(self, name: str, default: float | None = None) -> float | None:
        v = self.get(name)
        if v is None:
            return default
        return self._number(name, v)

    def _number(self, name: str, v: Any) -> float:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise self.fail(name, f"expected a number, got {_show(v)}")
        try:
            f = float(v)
        except OverflowError:
            raise self.fail(name, f"an integer of {len(str(v))} digits is too large") from None
        if not math.isfinite(f):
            raise self.fail(name, f"must be finite, got {v}")
        lo, hi = DB_RANGE.get(name, (-math.inf, math.inf))
        if not lo <= f <= hi:
            raise self.fail(name, f"must be between {lo:g} and {hi:g} dB, got {f:g}")
        return f

    def number_or_range(self, name: str, default: float | None) -> float | Range | None:
        v = self.get(name)
        return default if v is None else self._one_or_range(name, v, lambda x: self._number(name, x))

    def _one_or_range(self, name: str, v: Any, one: Any) -> Any:
        if not isinstance(v, list):
            return one(v)
        if len(v) != 2:
            raise self.fail(name, f"a range is [lo, hi], got {len(v)} values")
        lo, hi = one(v[0]), one(v[1])
        if lo > hi:
            raise self.fail(name, f"range [{v[0]}, {v[1]}] has lo above hi")
        return (lo, hi)

    def integer(self, name: str, default: int | None, lo: int = 0, hi: int = U64) -> int | None:
        v = self.get(name)
        if v is None:
            return default
        return self._integer(name, v, lo, hi)

    def _integer(self, name: str, v: Any, lo: int, hi: int) -> int:
        if isinstance(v, bool) or not isinstance(v, int):
            raise self.fail(name, f"expected an integer, got {_show(v)}")
        if not lo <= v <= hi:
            raise self.fail(name, f"must be between {lo} and {hi}, got {v}")
        return v

    def integer_or_range(self, name: str, default: int | None) -> int | tuple[int, int] | None:
        v = self.get(name)
        return default if v is None else self._one_or_range(name, v, lambda x: self._integer(name, x, 0, U64))

    def choice(self, name: str, choices: tuple[str, ...], default: str) -> str:
        v = self.get(name)
        if v is None:
            return default
        if not isinstance(v, str) or v not in choices:
            raise self.fail(name, f"expected one of {', '.join(choices)}, got {_show(v)}{_nearest(v, choices)}")
        return v

    def name(self, name: str, valid: Callable[[object], TypeGuard[_N]], choices: tuple[str, ...], default: _N) -> _N:
        """A choice among names with a type of their own (a wire type, ...)."""
        v = self.get(name)
        if v is None:
            return default
        if not valid(v):
            raise self.fail(name, f"expected one of {', '.join(choices)}, got {_show(v)}{_nearest(v, choices)}")
        return v

    def finish(self) -> None:
        """Refuses a key no reader asked for; every key this table takes has
        been asked for by now, so the nearest of them is suggested."""
        extra = sorted(set(self.data) - self.used)
        if extra:
            raise self.fail(extra[0], "unknown key" + _nearest(extra[0], sorted(self.used)))


def _nearest(v: Any, choices: Sequence[str]) -> str:
    """" (did you mean 'x'?)" for a string close to one of the choices."""
    if not isinstance(v, str):
        return ""
    close = difflib.get_close_matches(v, choices, n=1, cutoff=0.6)
    return f" (did you mean {close[0]!r}?)" if close else ""


def _show(v: Any) -> str:
    names = {bool: "a boolean", str: "a string", list: "an array", dict: "a table"}
    for t, n in names.items():
        if isinstance(v, t):
            return f"{n} ({v!r})" if t in (bool, str) else n
    return repr(v)


def load(path: str | os.PathLike[str]) -> Plan:
    """Read and check a plan file.

    Parameters
    ----------
    path : path
        A TOML plan, at most 1 MiB, a regular file.

    Returns
    -------
    Plan
        The checked plan, named for the file.

    Raises
    ------
    PlanError
        The first fault, naming the file and the key.
    """
    p = os.fspath(path)
    try:
        fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK)  # a FIFO must not block the open
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise PlanError(p, "", "a plan must be a regular file")
            text = f.read((1 << 20) + 1)
    except OSError as e:
        raise PlanError(p, "", f"cannot read the plan ({e.strerror})") from e
    if len(text) > 1 << 20:
        raise PlanError(p, "", "plan file is larger than 1 MiB")
    stem = os.path.basename(p)
    stem = stem[: -len(".toml")] if stem.endswith(".toml") else stem
    return parse(text, source=p, name=stem)



def as_plan(plan: Plan | str | os.PathLike[str]) -> Plan:
    """A plan as given, or read from the file it names."""
    return plan if isinstance(plan, Plan) else load(plan)

def parse(text: bytes | str, source: str = "<plan>", name: str = "plan") -> Plan:
    """Check a plan given as TOML text.

    Parameters
    ----------
    text : bytes or str
        The plan.
    source : str
        What messages call it.
    name : str
        The plan's name, which names its outputs.

    Returns
    -------
    Plan
        The checked plan.

    Raises
    ------
    PlanError
        The first fault, naming the source and the key.
    """
    try:
        doc = tomllib.loads(text.decode("utf-8") if isinstance(text, bytes) else text)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise PlanError(source, "", f"not valid TOML ({e})") from e
    except RecursionError:  # the parser recurses once per nesting level
        raise PlanError(source, "", "arrays or tables nested too deeply") from None
    except ValueError:  # an integer beyond the interpreter's digit limit
        plain = text.decode("utf-8", "replace") if isinstance(text, bytes) else text
        long = re.search(r"([A-Za-z0-9_.-]+)\s*=\s*[+-]?[0-9_]{1000,}", plain)
        raise PlanError(source, long[1] if long else "",
                        f"an integer of more than {sys.get_int_max_str_digits()} digits") from None
    top = _Table(source, "", doc)
    capture = _capture(_Table(source, "capture", top.get("capture") or {}))
    raw_segments = top.get("segment")
    top.finish()
    if not isinstance(raw_segments, list) or not raw_segments:
        raise PlanError(source, "segment", "the plan needs at least one [[segment]]")
    if len(raw_segments) > MAX_SPANS:
        raise PlanError(source, "segment", f"the plan has {len(raw_segments)} segments; at most {MAX_SPANS}")
    segments = tuple(_segment(_Table(source, f"segment[{i}]", s)) for i, s in enumerate(raw_segments))
    _check_polys(source, segments)
    for i, s in enumerate(segments[1:], 1):
        if s.fs != segments[0].fs:
            raise PlanError(source, f"segment[{i}].fs",
                            f"{s.fs:g} Hz differs from segment[0]'s {segments[0].fs:g} Hz; mixed rates are refused")
    spans = sum(max(s.repeat, 1) for s in segments)
    if spans > MAX_SPANS:
        raise PlanError(source, "segment.repeat", f"the plan has {spans} spans; at most {MAX_SPANS} are supported")
    notes = sum(max(s.repeat, 1) * len(s.signals) for s in segments)
    if notes > MAX_ANNOTATIONS:
        raise PlanError(source, "segment.repeat",
                        f"the plan has {notes} annotations; at most {MAX_ANNOTATIONS} are supported")
    return Plan(name=name, capture=capture, segments=segments)


def _check_polys(source: str, segments: tuple[SegmentSpec, ...]) -> None:
    polys = {s.pn_poly for seg in segments for s in seg.signals if set(s.kind) & {"pn", "dsss"}}
    if len(polys) > MAX_PN_POLYS:
        raise PlanError(source, "segment.signal.pn_poly",
                        f"the plan uses {len(polys)} pn polynomials; at most {MAX_PN_POLYS} are supported")


def _capture(t: _Table) -> CaptureSpec:
    c = CaptureSpec(
        file_type=t.name("file_type", is_container, CONTAINERS, "sigmf"),
        sample_type=t.name("sample_type", is_wire_type, tuple(WIRE_TYPES), "cf32"),
        endian=t.name("endian", is_endian, ENDIANS, "le"),
        fc=t.number("fc", 0.0) or 0.0,
        t0=_start_time(t),
        noise_dbfs=t.number("noise_dbfs"),
        headroom=t.number("headroom", 0.0) or 0.0,
    )
    t.finish()
    return c


def _start_time(t: _Table) -> float:
    """The start time, in the years a four-digit date can state (the
    writer's text of any other is not a date its readers take)."""
    t0 = t.number("t0", 0.0) or 0.0
    if t0 not in WRITE_YEARS:
        raise t.fail("t0", f"{t0:.17g} is outside {WRITE_YEARS} (milliseconds given as seconds?)")
    return t0


def _segment(t: _Table) -> SegmentSpec:
    fs = t.number("fs")
    if fs is None:
        raise t.missing("fs", "missing: every segment states its sample rate")
    if fs <= 0:
        raise t.fail("fs", f"must be above 0, got {fs:g}")
    n = t.integer_or_range("num_samples", None)
    if n is None:
        raise t.missing("num_samples")
    lengths: dict[str, Any] = {"num_samples": n}
    for name in ("gap", "lead"):
        lengths[name] = t.integer_or_range(name, 0)
    for name in ("num_samples", "gap", "lead"):
        top = t.integer(f"{name}_max", None)
        low = lengths[name]
        if top is not None and top < (low[1] if isinstance(low, tuple) else low):
            raise t.fail(f"{name}_max", f"{top} is below {name} ({low[1] if isinstance(low, tuple) else low})")
        lengths[f"{name}_max"] = top
    repeat = t.integer("repeat", 1, 0, MAX_SPANS) or 0
    raw = t.get("signal") or []
    if not isinstance(raw, list):
        raise t.fail("signal", "expected an array of tables ([[segment.signal]])")
    signals = tuple(_signal(_Table(t.source, f"{t.prefix}.signal[{j}]", s), fs) for j, s in enumerate(raw))
    t.finish()
    return SegmentSpec(fs=fs, repeat=repeat, signals=signals, **lengths)


def _ends(v: float | Range | None) -> tuple[float, ...]:
    return () if v is None else v if isinstance(v, tuple) else (v,)


def _signal(t: _Table, fs: float) -> SignalSpec:
    kind_v = t.get("kind")
    kinds = kind_v if isinstance(kind_v, list) else [kind_v]
    if kind_v is None:
        raise t.missing("kind", f"missing: one of {', '.join(KINDS)}")
    if not kinds:
        raise t.fail("kind", f"an empty list; expected one of {', '.join(KINDS)} or a list of them")
    for k in kinds:
        if not (isinstance(k, str) and k in KINDS):
            what = repr(k) if isinstance(k, str) else _show(k)
            raise t.fail("kind", f"{what} is not one of {', '.join(KINDS)}{_nearest(k, KINDS)}")
    s = SignalSpec(
        kind=tuple(kinds),
        freq_offset=t.number_or_range("freq_offset", 0.0) or 0.0,
        snr=t.number_or_range("snr", 0.0) or 0.0,
        snr_mode=t.choice("snr_mode", MODES, "auto"),
        seed=t.integer("seed", 1, 0, 0xFFFFFFFF) or 0,
        sps=t.integer("sps", 0, 0, MAX_SPS) or 0,
        pn_length=t.integer("pn_length", 0, 0, 0x7FFFFFFF) or 0,
        pn_poly=t.integer("pn_poly", 0, 0, (1 << 63) - 1) or 0,
        chirp_end=t.number_or_range("chirp_end", None),
        symbol_rate=t.number_or_range("symbol_rate", 0.0) or 0.0,
        no_data=_boolean(t, "no_data"),
        bits=_bits(t),
        symbols=_symbols(t),
    )
    t.finish()
    nyquist = fs / 2
    for name in ("freq_offset", "chirp_end"):
        for f in _ends(getattr(s, name)):
            if abs(f) > nyquist:
                raise t.fail(name, f"{f:g} Hz is beyond the Nyquist limit of ±{nyquist:g} Hz")
    for kind in s.kind:
        _check_kind(t, s, kind, fs)
    return s


def _check_kind(t: _Table, s: SignalSpec, kind: str, fs: float) -> None:
    if kind in MODULATED and s.sps < 1:
        raise t.fail("sps", f"a {kind} signal needs sps of at least 1, got {s.sps}")
    if kind == "chirp" and s.chirp_end is None:
        raise t.fail("chirp_end", "a chirp needs chirp_end")
    if kind in ("pn", "dsss"):
        pn_sequence_length(t, s.pn_poly, s.pn_length)
    if kind == "bits" and not s.bits:
        raise t.fail("bits", "a bits signal needs a non-empty bits array")
    if kind == "symbols" and not s.symbols:
        raise t.fail("symbols", "a symbols signal needs a non-empty symbols array")
    if kind == "dsss":
        ends = _ends(s.symbol_rate)
        if min(ends) <= 0:
            raise t.fail("symbol_rate", "a dsss signal needs a symbol_rate above 0")
        if max(ends) > fs / s.sps:
            raise t.fail("symbol_rate", f"{max(ends):g} exceeds the chip rate fs/sps = {fs / s.sps:g}")
    if kind in ("tone", "chirp", "noise") and s.snr_mode in ("ebno", "esno"):
        raise t.fail("snr_mode", f"{s.snr_mode} needs symbols; a {kind} signal takes auto or fs")


def pn_sequence_length(t: _Table, poly: int, length: int) -> int:
    degree = poly.bit_length() - 1
    if poly == 0:
        raise t.fail("pn_poly", "missing: a pn or dsss signal needs its generator polynomial")
    if degree < 2 or degree > MAX_PN_DEGREE or not poly & 1:
        raise t.fail("pn_poly", f"{poly:#x} is not a polynomial of degree 2..{MAX_PN_DEGREE} with a constant term")
    period = (1 << degree) - 1
    if length > period:
        raise t.fail("pn_length", f"{length} exceeds the period {period} of a degree-{degree} sequence")
    if pn_chips(poly) is None:
        raise t.fail("pn_poly", f"{poly:#x} does not give a maximal-length sequence")
    return length or period


def _boolean(t: _Table, name: str) -> bool:
    v = t.get(name)
    if v is None:
        return False
    if not isinstance(v, bool):
        raise t.fail(name, f"expected true or false, got {_show(v)}")
    return v


def _bits(t: _Table) -> tuple[int, ...]:
    v = t.get("bits")
    if v is None:
        return ()
    if isinstance(v, str):
        v = list(v)
        if not all(c in "01" for c in v):
            raise t.fail("bits", "a bit string holds only 0 and 1")
        return tuple(int(c) for c in v)
    if not isinstance(v, list) or not all(type(b) is int and b in (0, 1) for b in v):
        raise t.fail("bits", "expected an array of 0 and 1 or a string of them")
    return tuple(v)


def _symbols(t: _Table) -> tuple[complex, ...]:
    v = t.get("symbols")
    if v is None:
        return ()
    if not isinstance(v, list):
        raise t.fail("symbols", "expected an array of numbers or [re, im] pairs")
    out = []
    for x in v:
        if isinstance(x, list) and len(x) == 2:
            re, im = (t._number("symbols", y) for y in x)
            out.append(complex(re, im))
        elif isinstance(x, (int, float)) and not isinstance(x, bool):
            out.append(complex(t._number("symbols", x), 0.0))
        else:
            raise t.fail("symbols", f"expected a number or an [re, im] pair, got {_show(x)}")
    lo, hi = SYMBOL_RANGE
    if any(abs(c) > hi for s in out for c in (s.real, s.imag)):
        raise t.fail("symbols", f"a component beyond ±{hi:g}")
    if out and max(abs(s) for s in out) < lo:
        raise t.fail("symbols", f"every symbol's magnitude is below {lo:g} (all zero, in effect)")
    return tuple(out)


# -- resolving one capture --------------------------------------------------------


def _draw_int(v: int | tuple[int, int], seed: int, index: int, segment: int, tag: int) -> int:
    if isinstance(v, tuple):
        return _clib.draw_samples(seed, index, 0, segment, tag, v[0], v[1])
    return v


def _draw_float(v: float | Range, seed: int, index: int, segment: int, item: int, tag: int) -> float:
    if isinstance(v, tuple):
        return _clib.draw_range(seed, index, 0, segment, item, tag, v[0], v[1])
    return v


def resolve(plan: Plan, index: int) -> tuple[Segment, ...]:
    """The plan's segments with every varying value drawn for capture `index`."""
    if not 0 <= index <= 0xFFFFFFFF:
        raise ValueError(f"capture index {index} is outside 0..4294967295")
    out = []
    for i, seg in enumerate(plan.segments):
        seg_seed = seg.signals[0].seed if seg.signals else 1
        signals = []
        for j, s in enumerate(seg.signals):
            kind = s.kind[0]
            if len(s.kind) > 1:
                k = int(_clib.draw_range(s.seed, index, 0, i, j, TAG_KIND, 0.0, float(len(s.kind))))
                kind = s.kind[min(k, len(s.kind) - 1)]
            signals.append(Signal(
                kind=kind,
                freq_offset=_draw_float(s.freq_offset, s.seed, index, i, j, TAG_FREQ_OFFSET),
                snr=_draw_float(s.snr, s.seed, index, i, j, TAG_SNR),
                snr_mode=s.snr_mode,
                seed=s.seed,
                sps=s.sps,
                # the annotation states the sequence length used
                pn_length=s.pn_length or ((1 << (s.pn_poly.bit_length() - 1)) - 1 if kind in ("pn", "dsss") else 0),
                pn_poly=s.pn_poly,
                chirp_end=_draw_float(s.chirp_end, s.seed, index, i, j, TAG_CHIRP_END) if s.chirp_end is not None else 0.0,
                symbol_rate=_draw_float(s.symbol_rate, s.seed, index, i, j, TAG_SYMBOL_RATE),
                no_data=s.no_data,
                bits=s.bits,
                symbols=s.symbols,
            ))
        flags = 0
        for bit, top in ((_clib.RANDOM_NUM_SAMPLES, seg.num_samples_max), (_clib.RANDOM_GAP, seg.gap_max),
                         (_clib.RANDOM_LEAD, seg.lead_max)):
            if top is not None:
                flags |= bit
        out.append(Segment(
            fs=seg.fs,
            num_samples=_draw_int(seg.num_samples, seg_seed, index, i, TAG_NUM_SAMPLES),
            gap=_draw_int(seg.gap, seg_seed, index, i, TAG_GAP),
            lead=_draw_int(seg.lead, seg_seed, index, i, TAG_LEAD),
            flags=flags,
            num_samples_max=seg.num_samples_max or 0,
            gap_max=seg.gap_max or 0,
            lead_max=seg.lead_max or 0,
            repeat=seg.repeat,
            signals=tuple(signals),
        ))
    return tuple(out)
