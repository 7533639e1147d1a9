"""Capture segments and annotations cut to a range of samples, and the
exact start times they state."""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any

from ..base.times import exact_time, is_datetime, time_text


def is_index(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def advanced(c: dict[str, Any], skip: int, fs: float) -> dict[str, Any]:
    """A copy of capture segment ``c`` whose datetime and global index are
    moved on by ``skip`` samples at ``fs``, where it states them."""
    new = dict(c)
    if is_datetime(c.get("core:datetime")):
        new["core:datetime"] = time_text(exact_time(c["core:datetime"]) + Fraction(skip) / Fraction(fs))
    if is_index(c.get("core:global_index")):
        new["core:global_index"] = c["core:global_index"] + skip
    return new


def cut_captures(captures: list[dict[str, Any]], first: int, end: int, fs: float) -> list[dict[str, Any]]:
    """Capture segments of the samples [first, end), renumbered from 0; the
    segment the range starts in has its datetime and global index moved to
    the first sample."""
    starts = [c.get("core:sample_start", 0) for c in captures]
    valid = [i for i, s0 in enumerate(starts) if is_index(s0)]
    out: list[dict[str, Any]] = []
    for j, i in enumerate(valid):
        c, s0 = captures[i], starts[i]
        s1 = starts[valid[j + 1]] if j + 1 < len(valid) else math.inf
        if s0 >= end and not (s0 == first == end) or s1 <= first:
            continue
        skip = max(0, first - s0)
        new = advanced(c, skip, fs) if skip else dict(c)
        new["core:sample_start"] = max(0, s0 - first)
        out.append(new)
    return out


def cut_annotations(annotations: list[dict[str, Any]], first: int, end: int, whole: bool) -> tuple[list[dict[str, Any]], int]:
    """Annotations of the samples [first, end), renumbered and clipped to
    the range; also the count of those without a usable sample_start that a
    cut had to leave out."""
    if whole:
        return [dict(a) for a in annotations], 0
    out, unusable = [], 0
    for a in annotations:
        s, c = a.get("core:sample_start"), a.get("core:sample_count")
        if not is_index(s) or (c is not None and not is_index(c)):
            unusable += 1
            continue
        assert isinstance(s, int)
        a_end = s + int(c) if c is not None else None
        inside = first <= s < end or (s < first and (a_end is None or a_end > first))
        if not inside:
            continue
        new = dict(a)
        lo = max(s, first)
        new["core:sample_start"] = lo - first
        if a_end is not None:
            new["core:sample_count"] = min(a_end, end) - lo
        out.append(new)
    return out, unusable
