"""Pseudo-noise chip sequences: maximal-length sequences of a generator
polynomial, which the plan checks and rendering spreads with."""

from __future__ import annotations

import functools

import numpy as np

MAX_PN_POLYS = 8  # distinct polynomials per plan: each sequence is held (4 MiB at degree 20)


@functools.lru_cache(maxsize=MAX_PN_POLYS)
def pn_chips(poly: int) -> np.ndarray | None:
    """The maximal-length sequence of a generator polynomial as +1/-1 chips,
    or None when the polynomial does not give one.  With m the degree,
    s[0..m-1] = 1 and s[n+m] = XOR of s[n+i] over the bits i < m set in poly;
    chip n is 1 - 2 s[n]."""
    m = poly.bit_length() - 1
    taps = poly & ((1 << m) - 1)
    start = state = (1 << m) - 1
    period = (1 << m) - 1
    out = bytearray(period)
    for n in range(period):
        if n and state == start:
            return None  # came back early: not maximal
        out[n] = state & 1
        state = (state >> 1) | ((taps & state).bit_count() & 1) << (m - 1)
    if state != start:
        return None
    return 1 - 2 * np.frombuffer(bytes(out), dtype=np.uint8).astype(np.float32)
