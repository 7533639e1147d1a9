"""A frequency band of a capture, as a capture that convert() writes like
any other: its samples are computed from the source as they are read
(``dsp.band``), and its metadata is the source's moved to them.

The band is given by its absolute edges in Hz (the source's centre
frequency plus the offset, 0 Hz where it states none). Kept at the source's
rate, the band's samples stand one for one for the source's; shifted to
baseband, the centre frequency becomes the band's and the rate is divided
by the decimation, so sample k of the band is sample ``first + k * D`` of
the source: capture segments start at the first band sample at or after
theirs, annotations cover the band samples their range touches, and a
global index counts source-rate samples divided by D (floor). Annotations
whose frequency edges lie wholly outside the band are left out, and named
in a warning. The data's stated digest describes the source's data and is
not carried.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

import numpy as np

from ..base.jsontext import is_finite_number
from ..dsp.band import BandPlan, band_blocks, band_plan
from ..io.capture import DEFAULT_BLOCK, Capture
from ..io.sigmf import capture_segments
from .options import parse_position
from .result import ConvertError
from .segments import advanced, cut_annotations, cut_captures, is_index


@dataclass(eq=False, kw_only=True, repr=False)
class BandCapture(Capture):
    """The band of a range of ``source``: unit-scale cf32 samples computed
    on each read, in the source's byte order. ``notes`` says what of the source's metadata the band
    does not carry."""

    source: Capture
    plan: BandPlan
    first: int
    count: int
    notes: list[str] = field(default_factory=list)

    @property
    def raw(self) -> Any:
        """The band's samples as (n, 2) float32, computed whole (use
        ``raw_blocks`` for a long band)."""
        parts = list(self.raw_blocks())
        return np.concatenate(parts) if parts else np.empty((0, 2), np.float32)

    def raw_blocks(self, size: int = DEFAULT_BLOCK, start: int = 0,
                   count: int | None = None) -> Iterator[np.ndarray]:
        if size < 1:
            raise ValueError("block size must be at least 1")
        d = self.plan.decimation
        end = self.sample_count if count is None else min(self.sample_count, start + count)
        if start >= end:
            return
        a = self.first + start * d
        n = min(self.first + self.count, self.first + end * d) - a
        src = self.source
        pending = np.empty(0, np.complex64)
        for y in band_blocks(src.read, src.sample_count, a, n, self.plan, max(size, 1 << 16), self.first):
            pending = np.concatenate((pending, y)) if len(pending) else y
            while len(pending) >= size:
                yield self._stored(pending[:size])
                pending = pending[size:]
        if len(pending):
            yield self._stored(pending)

    def _stored(self, y: np.ndarray) -> np.ndarray:
        """cf32 values in the capture's byte order (the source's, which its
        BLUE keywords are stored in too)."""
        return y.view(np.float32).reshape(-1, 2).astype(self.dtype, copy=False)


def band_capture(cap: Capture, lower: float, upper: float, *, start: int | str = 0, count: int | str | None = None,
                 baseband: bool = False) -> BandCapture:
    """The band ``lower``..``upper`` (absolute Hz) of a range of ``cap``.

    Parameters
    ----------
    cap : Capture
        The source; it must state its sample rate.
    lower, upper : float
        The band's edges, within the capture's span (centre ± rate / 2).
    start, count : int or str
        The range, as convert() takes it (sample numbers or times).
    baseband : bool
        Shift the band to 0 Hz and decimate it; by default it is kept where
        it is, at the source's rate, with everything else filtered out.

    Returns
    -------
    BandCapture
        A capture to pass to convert(); its samples are computed as they
        are read.

    Raises
    ------
    ConvertError
        No sample rate, a range outside the capture or empty, a band
        outside the span, or a range that crosses a retune.
    """
    fs = cap.fs
    if not fs or not math.isfinite(fs) or fs <= 0:
        raise ConvertError(f"{cap.path} states no usable sample rate; a band needs one")
    first = parse_position(start, fs, "start")
    n = cap.sample_count - first if count is None else parse_position(count, fs, "count")
    if n < 1 or first + n > cap.sample_count:
        raise ConvertError(f"the range must hold samples within the {cap.sample_count} of {cap.path}")
    end = first + n
    segments = cut_captures(cap.captures, first, end, fs)
    fc = _centre(cap, segments, first)
    try:
        plan = band_plan(fs, (float(lower) + float(upper)) / 2 - (fc or 0.0), float(upper) - float(lower),
                         baseband=baseband)
    except (TypeError, ValueError) as e:
        raise ConvertError(f"band {lower!r}..{upper!r} Hz: {e}") from None
    out_fc = (float(lower) + float(upper)) / 2 if baseband and fc is not None else fc
    whole = first == 0 and end == cap.sample_count
    annotations, unusable = cut_annotations(cap.annotations, first, end, whole)
    notes: list[str] = []
    kept = _annotations(annotations, plan, n, float(lower), float(upper), notes)
    if unusable:
        notes.append(f"{unusable} annotations without a usable sample_start/sample_count (a range was cut)")
    t0 = None if cap.t0 is None else float(Fraction(cap.t0) + Fraction(first) / Fraction(fs))
    glob = {k: v for k, v in cap.global_meta.items() if k != "core:sha512"}
    return BandCapture(
        path=cap.path, container=cap.container, sample_type="cf32", endian=cap.endian or "le",
        sample_count=plan.out_count(n),
        meta_path=cap.meta_path, header_path=cap.header_path, detached=cap.detached, fs=plan.out_rate, fc=out_fc,
        t0=t0, keywords=list(cap.keywords), annotations=kept,
        captures=_segments(segments, plan, n, out_fc if baseband else None),
        global_meta=glob, main_keyword_text=cap.main_keyword_text, ext_records=list(cap.ext_records),
        recording=cap.recording, source=cap, plan=plan, first=first, count=n, notes=notes,
    )


def _centre(cap: Capture, segments: list[dict[str, Any]], first: int) -> float | None:
    """The one centre frequency of the range; a retune inside it is refused,
    as one band cannot follow it."""
    stated = {s.fc for s in capture_segments(segments) if s.fc is not None}
    if len(stated) > 1:
        starts = ", ".join(str(first + s.get("core:sample_start", 0)) for s in segments[1:])
        raise ConvertError(f"the range crosses a retune (segments from samples {starts}): take the band of"
                           " each segment on its own")
    return stated.pop() if stated else cap.fc


def _segments(segments: list[dict[str, Any]], plan: BandPlan, n: int, fc: float | None) -> list[dict[str, Any]]:
    """Capture segments moved to the band's samples."""
    d, out = plan.decimation, []  # type: int, list[dict[str, Any]]
    for c in segments:
        s = c.get("core:sample_start", 0)
        k = -(-s // d) if is_index(s) else 0
        if out and k >= plan.out_count(n):
            break  # starts after the band's last sample
        new = dict(c)
        if d > 1 and is_index(s):
            new = advanced(c, k * d - s, plan.fs)  # to the source sample band sample k stands for
            if is_index(new.get("core:global_index")):
                new["core:global_index"] //= d  # counted in band samples
        new["core:sample_start"] = k
        if fc is not None and "core:frequency" in c:
            new["core:frequency"] = fc
        if out and out[-1]["core:sample_start"] == k:
            out.pop()  # two segments met in one band sample: the later one holds for it
        out.append(new)
    return out


def _annotations(annotations: list[dict[str, Any]], plan: BandPlan, n: int, lower: float, upper: float,
                 notes: list[str]) -> list[dict[str, Any]]:
    """Annotations moved to the band's samples; those wholly outside the
    band are left out and counted in ``notes``."""
    d, total, outside, unusable = plan.decimation, plan.out_count(n), 0, 0
    out: list[dict[str, Any]] = []
    for a in annotations:
        lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        if is_finite_number(lo) and is_finite_number(hi) and (hi < lower or lo > upper):
            outside += 1
            continue
        new = dict(a)
        if d > 1:
            s, c = a.get("core:sample_start"), a.get("core:sample_count")
            if not is_index(s) or not (c is None or is_index(c)):
                unusable += 1
                continue
            assert isinstance(s, int) and (c is None or isinstance(c, int))
            k = min(s // d, total - 1)
            new["core:sample_start"] = k
            if c is not None:
                new["core:sample_count"] = max(1 if c else 0, min(total, -(-(s + c) // d)) - k)
        out.append(new)
    if unusable:
        notes.append(f"{unusable} annotations without a usable sample_start/sample_count")
    if outside:
        notes.append(f"{outside} annotations outside the band {lower:.9g}..{upper:.9g} Hz")
    return out
