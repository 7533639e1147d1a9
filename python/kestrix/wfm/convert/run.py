"""One conversion, stage by stage: plan, preflight, headroom, write."""

from __future__ import annotations

import math

from ..io.reader import Capture
from .headroom import resolve_headroom
from .keywords import keywords_of
from .metadata import dropped_notes
from .options import Options
from .plan import Plan, make_plan
from .preflight import check_source_digest, preflight
from .result import ConversionResult
from .segments import cut_annotations
from .write import Carried, write_staged


def _result(plan: Plan, headroom: float, exact: bool) -> ConversionResult:
    t = plan.target
    return ConversionResult(
        path=t.out, meta_path=plan.meta_path if plan.writes_meta else None, container=t.container,
        sample_type=t.type_name, endian=t.endian, samples=0, exact=exact, headroom=headroom,
        peak_dbfs=-math.inf, clipped=False, clip_fraction=0.0,
    )


def run(cap: Capture, name: str, out: str, opts: Options) -> ConversionResult:
    """Converts ``cap`` (named ``name`` in messages) into ``out``; the
    result lists the warnings for convert() to give."""
    plan = make_plan(cap, name, out, opts)
    preflight(plan, opts.force)
    plan, digest_notes = check_source_digest(plan, name, opts)
    # the measuring pass only once nothing else stands in the way
    headroom = resolve_headroom(opts.headroom, cap, opts.block, plan.first, plan.count, opts.progress)
    exact = plan.target.type_name == cap.sample_type and headroom == 0
    result = _result(plan, headroom, exact)
    keywords, bad = keywords_of(cap)
    annotations, unusable = cut_annotations(cap.annotations, plan.first, plan.end, plan.whole)
    notes = digest_notes + bad + dropped_notes(cap, plan.target.container, plan.writes_meta, plan.captures, annotations,
                                keywords, unusable)
    notes += write_staged(plan, headroom, exact, Carried(keywords, annotations), result, opts.progress, opts.block,
                          opts.force)
    for msg in notes:
        result.note(msg)
    return result
