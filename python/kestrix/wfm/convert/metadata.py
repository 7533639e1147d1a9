"""SigMF metadata carried through a conversion: the source's global keys,
capture segments, annotations and keywords merged into what the writer
wrote, and what a target cannot hold named."""

from __future__ import annotations

import json
from fractions import Fraction
from typing import Any

from ..base.times import exact_time, is_datetime, time_text
from ..io.reader import Capture
from .keywords import BLUE_KEYWORDS_KEY, BLUE_NAMESPACE, Keywords, keywords_json
from .segments import is_index

# Keys of "global" that the writer states itself, and keys that describe the
# source's data file rather than the samples.
WRITER_GLOBAL = ("core:datatype", "core:sample_rate", "core:version")
WRITER_DEFAULTS = ("core:description", "core:author")
WRITER_TEXT = "kestrix synvox"  # what the writer states for both
NOT_CARRIED = {
    "core:dataset": "names the source's data file",
    "core:metadata_only": "the output holds data",
    "core:trailing_bytes": "the output has none",
}


def merge_global(writer: dict[str, Any], source: dict[str, Any], first: int) -> tuple[dict[str, Any], list[str]]:
    """The writer's own keys, then every source key it does not state; the
    source's author and description replace the writer's. Returns the
    object and the keys left out, with why."""
    out = {k: writer[k] for k in WRITER_GLOBAL if k in writer}
    dropped = []
    for k, v in source.items():
        if k in WRITER_GLOBAL:
            continue
        if k in NOT_CARRIED:
            dropped.append(f"{k} ({NOT_CARRIED[k]})")
            continue
        if k == "core:offset" and is_index(v):
            v = v + first
        if k == "core:sha512":
            v = None  # filled in with the hash of the new data file
        out[k] = v
    for k in WRITER_DEFAULTS:
        if k not in out and k in writer:
            out[k] = writer[k]
    return out, dropped


def _declare(glob: dict[str, Any], extension: dict[str, Any]) -> None:
    exts = glob.get("core:extensions")
    if not isinstance(exts, list):
        exts = []
    if not any(isinstance(e, dict) and e.get("name") == extension["name"] for e in exts):
        exts = [*exts, dict(extension)]
    glob["core:extensions"] = exts


def _carry_global(glob: dict[str, Any], kw: Keywords, digest: str | None) -> list[str]:
    """States the digest and the keywords in the merged global object."""
    if digest:
        glob["core:sha512"] = digest
    else:
        glob.pop("core:sha512", None)
    if not kw:
        return []
    objs, lost = keywords_json(kw)
    glob[BLUE_KEYWORDS_KEY] = objs
    _declare(glob, BLUE_NAMESPACE)
    if lost:
        return ["BLUE keyword records of unknown type are not carried into JSON: " + ", ".join(lost)]
    return []


def _carry_captures(own: dict[str, Any], captures: tuple[dict[str, Any], ...], fc_restated: bool,
                    t0_restated: Fraction | None, notes: list[str]) -> list[dict[str, Any]]:
    """The source's segments; a restated frequency or start time is the
    writer's in the first, and a restated start time moves every later
    segment's by the same amount, so the segments keep their spacing."""
    if not captures:
        return [own]
    caps = [dict(c) for c in captures]
    later = [c for c in caps[1:] if is_datetime(c.get("core:datetime"))]
    if t0_restated is not None and later:
        head, stated = caps[0].get("core:datetime"), own.get("core:datetime")
        if is_datetime(head):
            # by what the output states for the first segment, so the
            # spacing of the datetime texts is kept exactly
            new = exact_time(stated) if is_datetime(stated) else t0_restated
            shift = new - exact_time(head)
            for c in later:
                c["core:datetime"] = time_text(exact_time(c["core:datetime"]) + shift)
        else:
            notes.append("t0= restates the first capture segment only: the source states no start time"
                         " for it, so later segments keep theirs")
    for key, restated in (("core:frequency", fc_restated), ("core:datetime", t0_restated is not None)):
        if restated:
            caps[0].pop(key, None)
            if key in own:
                caps[0][key] = own[key]
    return caps


def rewrite_meta(meta: str, cap: Capture, captures: tuple[dict[str, Any], ...], annotations: list[dict[str, Any]],
                 kw: Keywords, first: int, fc_restated: bool, t0_restated: Fraction | None,
                 digest: str | None) -> list[str]:
    """Replaces the writer's metadata file with one that carries the
    source's metadata as well, and the data's digest when it was taken."""
    with open(meta, "rb") as f:
        doc = json.load(f)
    glob, dropped = merge_global(doc["global"], cap.global_meta, first)
    notes = ["not carried: " + "; ".join(dropped)] if dropped else []
    notes += _carry_global(glob, kw, digest)
    own = doc["captures"][0] if doc.get("captures") else {"core:sample_start": 0}
    caps = _stateable_times(_carry_captures(own, captures, fc_restated, t0_restated, notes), notes)
    doc = {"global": glob, "captures": caps, "annotations": annotations}
    text = json.dumps(doc, separators=(",", ":"), allow_nan=False)
    with open(meta, "w", encoding="ascii") as f:
        f.write(text)
    return notes


def _stateable_times(caps: list[dict[str, Any]], notes: list[str]) -> list[dict[str, Any]]:
    """Only datetimes the reader takes are written: a segment's datetime
    that is not one (not text, or a year beyond 9999 after a shift) is left
    out, with a note."""
    for i, c in enumerate(caps):
        if "core:datetime" in c and not is_datetime(c["core:datetime"]):
            notes.append(f"capture segment {i}'s core:datetime {json.dumps(c.pop('core:datetime'))[:40]}"
                         " is not a time the output can state; left out")
    return caps


def _lost_metadata(cap: Capture, captures: tuple[dict[str, Any], ...], annotations: list[dict[str, Any]],
                   blue_target: bool, kw: Keywords) -> list[str]:
    """What an output without SigMF metadata (or a BLUE one) leaves out."""
    lost = []
    if len(captures) > 1:
        starts = ", ".join(str(c.get("core:sample_start")) for c in captures[1:])
        lost.append(f"{len(captures) - 1} later capture segments (from samples {starts})")
    if annotations:
        lost.append(f"{len(annotations)} annotations")
    glob = {k for k, v in cap.global_meta.items() if k not in WRITER_GLOBAL and k not in NOT_CARRIED
            and k not in (BLUE_KEYWORDS_KEY, "core:extensions", "core:num_channels", "core:sha512")
            and not (k in WRITER_DEFAULTS and v == WRITER_TEXT)}
    if glob:
        lost.append("global keys " + ", ".join(sorted(glob)))
    extra = [k for k in (captures[0] if captures else {}) if k not in
             ("core:sample_start", "core:frequency", "core:datetime")]
    if extra:
        lost.append("capture keys " + ", ".join(extra))
    if not blue_target and kw:
        lost.append("BLUE keywords")
    return lost


def dropped_notes(cap: Capture, container: str, writes_meta: bool, captures: tuple[dict[str, Any], ...],
                  annotations: list[dict[str, Any]], kw: Keywords, unusable: int) -> list[str]:
    """Names what the target cannot hold."""
    cut = [f"{unusable} annotations without a usable sample_start/sample_count (a range was cut)"] if unusable else []
    if container == "blue" or not writes_meta:
        what = "a BLUE file" if container == "blue" else "an output without metadata"
        lost = cut + _lost_metadata(cap, captures, annotations, container == "blue", kw)
        return [f"{what} cannot hold: " + "; ".join(lost)] if lost else []
    return ["not carried: " + "; ".join(cut)] if cut else []
