"""Metadata values made fit for strict JSON output, whatever a file held,
and the test for a JSON value that is a usable number."""

from __future__ import annotations

import math
from typing import Any, TypeGuard

MAX_DEPTH = 64  # levels of nested metadata values shown; deeper ones are elided


def is_finite_number(v: Any) -> TypeGuard[float]:
    """Whether a decoded JSON value is a finite number (true and false are
    not numbers here, though Python counts them as ints)."""
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def strict_json(obj: Any, depth: int = 0) -> Any:
    """The value with every NaN and infinity replaced by None (JSON null),
    and arrays or objects nested more than MAX_DEPTH levels down replaced by
    a string that says so."""
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else None
    if isinstance(obj, (dict, list, tuple)) and depth >= MAX_DEPTH:
        return f"(nested more than {MAX_DEPTH} levels deep; not shown)"
    if isinstance(obj, dict):
        return {k: strict_json(v, depth + 1) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [strict_json(v, depth + 1) for v in obj]
    if isinstance(obj, str):  # JSON text cannot hold unpaired surrogates
        return obj.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return obj
