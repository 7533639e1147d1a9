"""What ``wfm info`` shows of a capture: the JSON summary and the text
report, long values elided with their sizes."""

from __future__ import annotations

import math
import reprlib
import unicodedata
from typing import Any

import numpy as np

from ..io.blue import Keyword
from ..base.facts import ARCHIVE_SUFFIX, KEYWORD_TYPES
from ..base.jsontext import MAX_DEPTH, strict_json
from ..io.reader import Capture

# Global fields of a recording's story that wfm info shows, as (row, key).
GLOBAL_ROWS = (
    ("author", "core:author"),
    ("description", "core:description"),
    ("hardware", "core:hw"),
    ("recorder", "core:recorder"),
    ("license", "core:license"),
    ("collection", "core:collection"),
    ("geolocation", "core:geolocation"),
)
SHOWN = 20  # segments and annotations listed; the rest are counted


def describe(cap: Capture, peak: bool = True) -> dict[str, Any]:
    """A JSON-ready summary of a capture."""
    d: dict[str, Any] = {
        "path": cap.path,
        "meta_path": cap.meta_path,
        "header_path": cap.header_path,
        "container": cap.container,
        "detached": cap.detached,
        "sample_type": cap.sample_type,
        "endian": cap.endian,
        "fs": cap.fs,
        "fc": cap.fc,
        "t0": cap.t0,
        "datetime": cap.datetime,
        "samples": cap.sample_count,
        "declared_samples": cap.declared_count,
        "complete": cap.complete,
        "duration": cap.duration,
        "keywords": [_keyword_summary(k) for k in cap.keywords],
        "annotations": cap.annotations,
        "global": cap.global_meta,
        "segments": [seg._asdict() for seg in cap.segments],
        "samples_lost": cap.samples_lost,
        "recording": cap.recording,
        "sha512": {None: None, True: "matches", False: "mismatch"}[cap.verified] if cap.sha512 else None,
    }
    if peak:
        p = cap.peak_dbfs()
        d["peak_dbfs"] = p if math.isfinite(p) else None
    return d



LONG_VALUE = 4096  # elements (characters for text) of a keyword value shown in full


def value_size(k: Keyword) -> tuple[int, int]:
    """(elements, bytes) of a keyword value."""
    v = k.value
    if isinstance(v, str):
        return len(v), len(v.encode("utf-8", "surrogateescape"))
    count = len(v) if isinstance(v, (list, np.ndarray)) else 1
    return count, count * np.dtype(KEYWORD_TYPES.get(k.type, "u1")).itemsize


def _keyword_summary(k: Keyword) -> dict[str, Any]:
    """A keyword for JSON: a value longer than LONG_VALUE is left out
    (null) and its size given instead."""
    d = k._asdict()
    count, nbytes = value_size(k)
    if count > LONG_VALUE:
        d.update(value=None, value_count=count, value_bytes=nbytes)
    return d


def _si(value: float, unit: str) -> str:
    try:
        value = float(value)
    except OverflowError:
        return f"(a number too large to show) {unit}"
    a = abs(value)
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if a >= scale:
            return f"{value / scale:.9g} {prefix}{unit}"
    return f"{value:.9g} {unit}"


def _seconds(t: float) -> str:
    a = abs(t)
    if a >= 1 or a == 0:
        return f"{t:.6g} s"
    if a >= 1e-3:
        return f"{t * 1e3:.6g} ms"
    return f"{t * 1e6:.6g} us"


def _order(cap: Capture) -> str:
    if cap.container == "csv":
        return "text"
    return {"le": "little endian", "be": "big endian", None: "no byte order"}[cap.endian]


def info_text(name: str, d: dict[str, Any], cap: Capture) -> str:
    lines = [name]
    kind = cap.container
    extra = []
    if cap.container == "blue":
        extra.append("detached" if cap.detached else "attached")
    if cap.recording is not None:
        held = "archive" if cap.path.endswith(ARCHIVE_SUFFIX) else "collection"
        extra.append(f"{held} recording {cap.recording}")
    if not cap.complete:
        extra.append("unfinished")
    if extra:
        kind += f" ({', '.join(extra)})"
    files = [cap.path] + [p for p in (cap.meta_path, cap.header_path) if p]
    rows = [
        ("container", kind),
        ("files", ", ".join(files)),
        ("wire type", f"{cap.sample_type}, {_order(cap)}"),
        ("sample rate", _si(cap.fs, "Hz") if cap.fs else "not stated"),
        ("centre freq", _si(cap.fc, "Hz") if cap.fc else "not stated"),
        ("start time", f"{cap.datetime} ({cap.t0:.6f})" if cap.t0 is not None else "not stated"),
    ]
    samples = f"{cap.sample_count}"
    if cap.duration is not None:
        samples += f" ({_seconds(cap.duration)})"
    if cap.declared_count is not None and cap.declared_count != cap.sample_count:
        samples += f", header declares {cap.declared_count}"
    rows.append(("samples", samples))
    if "peak_dbfs" in d:
        peak = d["peak_dbfs"]
        rows.append(("peak", f"{peak:.2f} dBFS" if peak is not None else "no signal"))
    kws = [f"{_clip(k.tag)} = {_value_text(k)} ({k.type}, {k.source})" for k in cap.keywords]
    rows.append(("keywords", kws[0] if kws else "none"))
    rows += [("", k) for k in kws[1:]]
    rows += _story_rows(cap)
    rows.append(("annotations", str(len(cap.annotations)) if cap.annotations else "none"))
    if cap.sha512:
        rows.append(("sha512", d["sha512"] or "stated, not checked"))
    shown = SHOWN
    for a in cap.annotations[:shown]:
        start = a.get("core:sample_start", "?")
        count = a.get("core:sample_count", "?")
        desc = f"  samples {_clip(_shown(start))}+{_clip(_shown(count))}"
        if "core:label" in a:
            desc += f"  {_clip(_shown(a['core:label']))}"
        lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        if isinstance(lo, (int, float)) and isinstance(hi, (int, float)):
            desc += f"  {_si(lo, 'Hz')} .. {_si(hi, 'Hz')}"
        rows.append(("", desc.strip()))
    if len(cap.annotations) > shown:
        rows.append(("", f"... and {len(cap.annotations) - shown} more (--json lists them all)"))
    lines += [f"  {k:<12} {v}" for k, v in rows]
    return "\n".join(visible(line) for line in lines)


_REPR = reprlib.Repr()
_REPR.maxlevel, _REPR.maxstring, _REPR.maxother = 6, 80, 80


def _shown(v: Any) -> str:
    """A metadata value as text, however deeply it nests."""
    return v if isinstance(v, str) else _REPR.repr(v)


def visible(text: str) -> str:
    """Text safe on a terminal: control, format and unpaired surrogate
    characters (escape sequences, bidirectional overrides, undecodable
    bytes) are shown as Python escapes."""
    out = []
    for ch in text:
        if unicodedata.category(ch) in ("Cc", "Cf", "Cs"):
            out.append(ch.encode("unicode_escape", "backslashreplace").decode("ascii"))
        else:
            out.append(ch)
    return "".join(out)


def _story_rows(cap: Capture) -> list[tuple[str, str]]:
    """Rows of the global fields, extension keys and capture segments."""
    g = cap.global_meta
    rows = [(row, _clip(str(g[key]))) for row, key in GLOBAL_ROWS if key in g]
    rows += [(k, _clip(str(v))) for k, v in g.items() if not k.startswith("core:")]
    segs = cap.segments
    if len(segs) > 1 or cap.samples_lost:
        rows.append(("segments", f"{len(segs)}, {cap.samples_lost} samples lost"))
        for seg in segs[:SHOWN]:
            desc = f"sample {seg.start} (index {seg.global_index})"
            desc += f"  {_si(seg.fc, 'Hz')}" if seg.fc is not None else "  frequency not stated"
            if seg.datetime is not None:
                desc += f"  {seg.datetime}"
            rows.append(("", desc))
        if len(segs) > SHOWN:
            rows.append(("", f"... and {len(segs) - SHOWN} more (--json lists them all)"))
    return rows


def _clip(text: str, limit: int = 80) -> str:
    """Text shown in full up to the limit, else elided with its size."""
    if len(text) <= limit:
        return text
    return f"{text[: limit - 20]}... ({len(text)} characters)"


def _value_text(k: Keyword) -> str:
    """A keyword value as repr, a long one elided with its size."""
    v = k.value
    count, nbytes = value_size(k)
    if isinstance(v, str):
        return repr(v) if len(v) <= 80 else f"{v[:60]!r}... ({count} characters, {nbytes} bytes)"
    if count <= 16:
        return repr(v)
    head = ", ".join(repr(x) for x in np.asarray(v[:8]).tolist())
    return f"[{head}, ...] ({count} elements, {nbytes} bytes)"
