"""CSV text captures: one "I,Q" line per sample, bounded in line length so
that parsing is linear in the text."""

from __future__ import annotations

import re
from collections.abc import Callable, Iterator
from typing import Any, BinaryIO, NamedTuple

import numpy as np

from ..base.errors import FormatError, warn
from .formats import Format
from .files import open_regular, shrank

CHUNK = 1 << 22  # bytes of CSV text parsed at a time
FIELD_LIMIT = 127  # longest CSV field; a line holds at most 2 * 127 + 2 bytes

_BODY = re.compile(rb"(?:[^,\n]{1,%d},[^,\n]{1,%d}\n)*" % (FIELD_LIMIT, FIELD_LIMIT))
_FIRST = re.compile(rb"[-+0-9.a-zA-Z]+,[-+0-9.a-zA-Z]+\n")
_CHARS = frozenset(b"0123456789+-.,eEinfaINFA\n")
_TOO_LONG = f"is longer than a CSV line may be ({2 * FIELD_LIMIT + 1} bytes)"


def _bad_line(body: bytes) -> tuple[int, str]:
    pair = re.compile(rb"[^,]{1,%d},[^,]{1,%d}" % (FIELD_LIMIT, FIELD_LIMIT))
    for i, ln in enumerate(body.split(b"\n")):
        if len(ln) > 2 * FIELD_LIMIT + 1:
            return i, _TOO_LONG
        if not pair.fullmatch(ln):
            return i, "is not an 'I,Q' pair"
    return 0, "is not an 'I,Q' pair"


def _bad_value(fields: list[bytes], conv: Callable[[bytes], Any], dt: Any) -> int:
    for i, f in enumerate(fields):
        try:
            np.array([conv(f)], dt)
        except (ValueError, OverflowError):
            return i
    return 0


def check_head(path: str, head: bytes) -> None:
    if len(head.split(b"\n", 1)[0]) > 2 * FIELD_LIMIT + 1:
        raise FormatError(path, f"line 1 {_TOO_LONG}")
    if head and not _FIRST.match(head):
        raise FormatError(path, "line 1 is not an 'I,Q' pair")


def looks_like_csv(head: bytes) -> bool:
    if not head or not set(head[:4096]) <= _CHARS:
        return False
    return _FIRST.match(head) is not None


def count_lines(path: str) -> tuple[int, bool]:
    """(whole lines, whether the text ends with a line end), refusing a line
    longer than a CSV line may be."""
    n = 0
    last = b"\n"
    run = 0  # bytes since the last line end
    limit = 2 * FIELD_LIMIT + 1
    with open_regular(path) as f:
        while True:
            data = f.read(CHUNK)
            if not data:
                break
            ends = np.flatnonzero(np.frombuffer(data, np.uint8) == 10)
            if ends.size:
                lengths = np.diff(ends, prepend=-1) - 1
                lengths[0] += run
                long = np.flatnonzero(lengths > limit)
                if long.size:
                    raise FormatError(path, f"line {n + int(long[0]) + 1} {_TOO_LONG}")
                run = len(data) - int(ends[-1]) - 1
            else:
                run += len(data)
            if run > limit:
                raise FormatError(path, f"line {n + ends.size + 1} {_TOO_LONG}")
            n += int(ends.size)
            last = data[-1:]
    if last != b"\n":
        warn(f"{path}: the last line is unfinished; reading its {n} whole lines")
        return n, False
    return n, True


class _Lines(NamedTuple):
    """Whole CSV lines: ``body`` starts at line index ``first``; ``after``
    counts the lines read so far."""

    first: int
    after: int
    body: bytes


def _line_blocks(path: str, f: BinaryIO, total: int, start: int, end: int) -> Iterator[_Lines]:
    """The lines [start, end) in blocks, each checked for the "I,Q" shape;
    a line may not grow past the limit while its end is looked for."""
    line = 0
    tail = b""
    while line < end:
        data = f.read(CHUNK)
        if not data:
            break
        cut = data.rfind(b"\n") + 1
        if cut:
            body, tail = tail + data[:cut], data[cut:]
        else:  # no line ends here: the tail only grows up to the limit
            body, tail = b"", tail + data
        nlines = body.count(b"\n")
        if len(tail) > 2 * FIELD_LIMIT + 1:
            raise FormatError(path, f"line {line + nlines + 1} {_TOO_LONG}")
        if not body:
            continue
        if line + nlines > start:
            if not _BODY.fullmatch(body):
                bad, why = _bad_line(body)
                raise FormatError(path, f"line {line + bad + 1} {why}")
            lo = max(0, start - line)
            hi = min(nlines, end - line)
            if lo or hi < nlines:  # parse only the lines asked for
                body = b"\n".join(body.split(b"\n", hi)[lo:hi]) + b"\n"
            yield _Lines(line + lo, line + nlines, body)
        line += nlines
    if line < end:
        raise shrank(path, f"line {end} of {total}")


def _parse(path: str, wire: Format, dt: np.dtype, lines: _Lines) -> np.ndarray:
    """One block of lines as an (n, 2) array of dtype dt, each value parsed
    as an integer or a float and checked against the wire type's range."""
    conv: Callable[[bytes], Any] = int if wire.is_integer else float
    parse_dt = np.int64 if wire.is_integer else np.float64
    fields = lines.body.replace(b"\n", b",").split(b",")[:-1]
    try:
        vals = np.fromiter(map(conv, fields), parse_dt, count=len(fields))
    except (ValueError, OverflowError):
        bad = _bad_value(fields, conv, parse_dt)
        raise FormatError(
            path,
            f"line {lines.first + bad // 2 + 1}: {fields[bad].decode(errors='replace')!r} is not"
            f" a {wire.name} value",
        ) from None
    pairs = vals.reshape(-1, 2)
    if wire.is_integer:
        fs = wire.full_scale
        if pairs.size and (pairs.max() > fs or pairs.min() < -fs - 1):
            raise FormatError(path, f"a value near line {lines.after} is outside the {wire.name} range")
    with np.errstate(over="ignore", invalid="ignore"):  # beyond float32: +-inf
        return pairs.astype(dt)


def _rebatch(parts: Iterator[np.ndarray], size: int) -> Iterator[np.ndarray]:
    """The rows of parts in arrays of ``size`` rows, the last one shorter."""
    pending: list[np.ndarray] = []
    pending_n = 0
    for part in parts:
        pending.append(part)
        pending_n += len(part)
        while pending_n >= size:
            allp = np.concatenate(pending) if len(pending) > 1 else pending[0]
            yield allp[:size]
            rest = allp[size:]
            pending = [rest] if len(rest) else []
            pending_n = len(rest)
    if pending_n:
        yield np.concatenate(pending) if len(pending) > 1 else pending[0]


def chunks(
    path: str, wire: Format, dt: np.dtype, total: int, start: int, count: int, size: int = 1 << 20
) -> Iterator[np.ndarray]:
    """Parse the CSV lines [start, start + count) as (n, 2) arrays, in
    time and memory linear in the text (lines are at most FIELD_LIMIT
    bytes a field; a longer one is a FormatError naming it)."""
    with open_regular(path) as f:
        blocks = _line_blocks(path, f, total, start, start + count)
        yield from _rebatch((_parse(path, wire, dt, b) for b in blocks), size)
