"""Sample formats of other tools' recordings and of headerless files.

Beside the five wire types the writer produces, the reader decodes every
SigMF datatype: complex or real, float, signed or unsigned integer, 8 to 64
bits. Each decodes to unit-scale complex64 (a real type gets Q = 0):

* float: stored values unchanged;
* signed n-bit integer q: q / (2^(n-1) - 1), the writer's own full scale;
* unsigned n-bit integer u (offset binary, as 8-bit receivers record it):
  (u - m) / m with m = (2^n - 1) / 2, so 0 and 2^n - 1 read as exactly -1
  and +1 and the code pair around the middle as +-1/(2^n - 1).

The result is the correctly rounded float32 of that quotient for 8- and
16-bit types; 32-bit integers are divided in float64 and rounded once more.
"""

from __future__ import annotations

import math
import os
from typing import Any, NamedTuple

import numpy as np

from ..base.facts import ENDIANS, WIRE_TYPES, WireType, byte_order
from ..base.times import READ_YEARS, parse_datetime


def to_unit_scale(values: np.ndarray, wire: WireType, out: np.ndarray | None = None) -> np.ndarray:
    """Stored (n, 2) components -> unit-scale complex64.

    Integers are divided by the writer's full scale (2^(n-1) - 1), so the
    quantised value q reads back as float32(q / full_scale)."""
    n = values.shape[0]
    if out is None:
        out = np.empty(n, dtype=np.complex64)
    pairs = out.view(np.float32).reshape(n, 2)
    if wire.is_integer:
        if wire.component_bytes == 4:
            # float64 holds every int32 exactly; divide there, round once to float32
            np.divide(values, float(wire.full_scale), out=pairs, dtype=np.float64, casting="unsafe")
        else:
            np.copyto(pairs, values, casting="unsafe")
            # float32 division is correctly rounded and int16/int8 are exact in float32
            np.divide(pairs, np.float32(wire.full_scale), out=pairs)
    else:
        with np.errstate(over="ignore", invalid="ignore"):  # cf64 beyond float32 becomes +-inf, sNaN NaN
            np.copyto(pairs, values, casting="unsafe")
    return out


class SampleFormat(NamedTuple):
    name: str  # SigMF datatype base name: cu8, ri16, rf32, ...
    kind: str  # "f" float, "i" signed, "u" unsigned (offset binary)
    component_bytes: int
    components: int  # 2 for I/Q, 1 for real

    @property
    def is_integer(self) -> bool:
        return self.kind != "f"

    @property
    def sample_bytes(self) -> int:
        return self.components * self.component_bytes

    @property
    def full_scale(self) -> float:
        """The stored distance from zero that reads as 1.0 (0 for floats)."""
        bits = 8 * self.component_bytes
        if self.kind == "i":
            return float(2 ** (bits - 1) - 1)
        if self.kind == "u":
            return float(2**bits - 1) / 2
        return 0.0

    def component_dtype(self, endian: str | None) -> np.dtype:
        order = "|" if self.component_bytes == 1 else byte_order(endian)
        return np.dtype(f"{order}{self.kind}{self.component_bytes}")


# component kinds and their byte sizes: float, signed and unsigned integer
KINDS = (("f", (4, 8)), ("i", (1, 2, 4)), ("u", (1, 2, 4)))
_BASES = [f"{kind}{8 * size}" for kind, sizes in KINDS for size in sizes]
DATATYPE_RULE = f"c or r, then {', '.join(_BASES[:-1])} or {_BASES[-1]}, with _le or _be"


def _table() -> dict[str, SampleFormat]:
    table = {}
    for kind, sizes in KINDS:
        for size in sizes:
            for prefix, comps in (("c", 2), ("r", 1)):
                name = f"{prefix}{kind}{8 * size}"
                if name not in WIRE_TYPES:
                    table[name] = SampleFormat(name, kind, size, comps)
    return table


# Formats the reader decodes besides the writer's own wire types.
FOREIGN: dict[str, SampleFormat] = _table()
SAMPLE_TYPES: tuple[str, ...] = tuple(WIRE_TYPES) + tuple(sorted(FOREIGN))

# Extensions other recorders use for headerless files of one type.
NAMED_TYPES = {
    ".cf32": ("cf32", "le"),
    ".cfile": ("cf32", "le"),
    ".cu8": ("cu8", None),
    ".cs8": ("ci8", None),
    ".cs16": ("ci16", "le"),
}

Format = WireType | SampleFormat


def lookup(name: str) -> Format | None:
    return WIRE_TYPES.get(name) or FOREIGN.get(name)


def is_real(name: str) -> bool:
    """Whether a sample of this type is one value rather than an I,Q pair."""
    fmt = lookup(name)
    return fmt is not None and fmt.sample_bytes == fmt.component_bytes


def type_from_name(path: str) -> tuple[str, str | None] | None:
    """(sample type, byte order) that a headerless file's extension implies."""
    return NAMED_TYPES.get(os.path.splitext(path)[1].lower())


def decode(values: np.ndarray, fmt: Format, out: np.ndarray | None = None) -> np.ndarray:
    """Stored (n, components) values -> unit-scale complex64."""
    if isinstance(fmt, WireType):
        return to_unit_scale(values, fmt, out)
    n = values.shape[0]
    if out is None:
        out = np.empty(n, dtype=np.complex64)
    pairs = out.view(np.float32).reshape(n, 2)
    dst = pairs[:, : fmt.components]
    if fmt.components == 1:
        pairs[:, 1] = 0
    if fmt.kind == "f":
        np.copyto(dst, values, casting="unsafe")
        return out
    # 8/16-bit codes and 2u - (2^n - 1) are exact in float32, 32-bit ones in float64
    work = np.dtype(np.float64 if fmt.component_bytes == 4 else np.float32)
    v = values.astype(work)
    if fmt.kind == "u":
        span = 2 ** (8 * fmt.component_bytes) - 1
        np.multiply(v, 2, out=v)
        np.subtract(v, span, out=v)
        divisor = work.type(span)
    else:
        divisor = work.type(fmt.full_scale)
    np.divide(v, divisor, out=dst, casting="unsafe")
    return out


class Stated(NamedTuple):
    """What the caller states about a file, None where nothing is stated."""

    sample_type: str | None = None
    endian: str | None = None
    fs: float | None = None
    fc: float | None = None
    t0: float | None = None

    @classmethod
    def checked(
        cls, sample_type: str | None, endian: str | None, fs: Any, fc: Any, t0: Any
    ) -> Stated:
        if sample_type is not None and lookup(sample_type) is None:
            raise ValueError(f"in_type must be one of {', '.join(SAMPLE_TYPES)}, got {sample_type!r}")
        if endian is not None and endian not in ENDIANS:
            raise ValueError(f"endian must be one of {', '.join(ENDIANS)}, got {endian!r}")
        if isinstance(t0, str):
            t0 = parse_datetime("t0", t0)
        values = []
        for name, v in (("fs", fs), ("fc", fc), ("t0", t0)):
            if v is not None:
                try:
                    v = float(v)
                except OverflowError:
                    v = math.inf
                if not math.isfinite(v):
                    raise ValueError(f"{name} must be finite, got {v}")
            values.append(v)
        if values[0] is not None and values[0] <= 0:
            raise ValueError(f"fs must be positive, got {values[0]}")
        if values[2] is not None and values[2] not in READ_YEARS:
            raise ValueError(f"t0 {values[2]:.17g} is outside {READ_YEARS} (milliseconds given as seconds?)")
        return cls(sample_type, endian, *values)

    def order(self, fmt: Format) -> str | None:
        """The byte order to read ``fmt`` in: none for one-byte types, else
        the stated one or little endian."""
        return None if fmt.component_bytes == 1 else self.endian or "le"
