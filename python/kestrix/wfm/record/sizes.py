"""Byte sizes on the command line: 2GB, 1MiB, 500k, 4096."""

from __future__ import annotations

import re

_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kKMGT]i?)?[bB]?\s*")
_UNIT = {"k": 1000, "K": 1000, "M": 1000**2, "G": 1000**3, "T": 1000**4,
         "ki": 1024, "Ki": 1024, "Mi": 1024**2, "Gi": 1024**3, "Ti": 1024**4}


def parse_size(text: str, what: str = "size") -> int:
    """Bytes from a number with an optional unit: K, M, G, T are powers of
    1000, Ki, Mi, Gi, Ti powers of 1024, and a trailing B is allowed.
    A fractional result is rounded down to a whole byte."""
    m = _SIZE.fullmatch(text)
    if not m:
        raise ValueError(f"{what} {text!r} is not a size such as 4096, 500K, 2GB or 1MiB")
    number, unit = m.groups()
    whole, _, frac = number.partition(".")
    scale = _UNIT[unit] if unit else 1
    value = int(whole or "0") * scale + (int(frac) * scale // 10 ** len(frac) if frac else 0)
    if value <= 0:
        raise ValueError(f"{what} {text!r} must be positive")
    return value
