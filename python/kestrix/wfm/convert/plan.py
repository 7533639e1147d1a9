"""The plan of a conversion: every option checked against the source and
resolved into what will be written, before anything is touched."""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction
from typing import Any

from ..base import facts
from ..io.reader import Capture
from ..base.times import exact_time, is_datetime
from .segments import cut_captures
from .options import Options, container_for, guard_number, guard_t0, parse_position
from .result import ConvertError


@dataclass(frozen=True)
class Target:
    """The output: its data file, container, wire type and byte order."""

    out: str
    container: facts.ContainerName
    sample_type: facts.WireTypeName  # what the writer is opened with
    endian: facts.EndianName
    stored: str | None = None  # a type the writer has no wire type for, copied as it is stored

    @property
    def type_name(self) -> str:
        """The sample type of the output's data."""
        return self.stored or self.sample_type


@dataclass(frozen=True)
class Plan:
    """A conversion of ``count`` samples from ``first`` of ``source``."""

    source: Capture
    name: str  # the source as the caller named it
    target: Target
    rate: float
    first: int
    count: int
    captures: tuple[dict[str, Any], ...]  # the source's segments, cut to the range
    fc: float | None  # the output's centre frequency
    fc_restated: bool
    t0: float | None  # the output's start time
    t0_restated: Fraction | None
    writes_meta: bool
    hashed: bool  # the data's SHA-512 is taken while it is written
    meta_path: str | None  # the sidecar a raw, CSV or SigMF output has or would have

    @property
    def end(self) -> int:
        return self.first + self.count

    @property
    def whole(self) -> bool:
        return self.first == 0 and self.end == self.source.sample_count


def make_plan(cap: Capture, name: str, out: str, opts: Options) -> Plan:
    """Checks the options in the order a user meets them: the target, the
    rate and range, then the frequency and start time."""
    target = _target(cap, out, opts)
    rate = _rate(cap, name, opts)
    first, count = _range(cap, name, rate, opts)
    captures = cut_captures(cap.captures, first, first + count, rate) if cap.captures else []
    head = captures[0] if captures else {}
    fc = _frequency(cap, name, head if captures else None, opts)
    t0 = _start_time(cap, name, head if captures else None, first, rate, opts)
    writes_meta = target.container == "sigmf" or (target.container in ("raw", "csv") and opts.sidecar)
    if opts.sha512 and not writes_meta:
        raise ConvertError("sha512=True is stated in SigMF metadata: write sigmf, or raw/csv with their sidecar")
    return Plan(
        source=cap, name=name, target=target, rate=rate, first=first, count=count, captures=tuple(captures),
        fc=fc, fc_restated=opts.fc is not None, t0=t0,
        t0_restated=None if opts.t0 is None else Fraction(opts.t0), writes_meta=writes_meta,
        # one digest, of what reaches the data file as it is written
        hashed=writes_meta and (opts.sha512 or "core:sha512" in cap.global_meta),
        meta_path=facts.sidecar_path(target.out) if target.container in ("raw", "csv", "sigmf") else None,
    )


def _target(cap: Capture, out: str, opts: Options) -> Target:
    container = opts.file_type or container_for(out)
    if not facts.is_container(container):
        if container is None:
            raise ConvertError(
                f"cannot tell the container from {out!r}; give file_type= ({', '.join(facts.CONTAINERS)})"
            )
        raise ConvertError(f"unknown container {container!r} (one of {', '.join(facts.CONTAINERS)})")
    # a type the writer cannot produce is copied as it is where SigMF states
    # it, and goes to cf32 elsewhere, which holds its unit-scale values exactly
    stored = None
    if opts.sample_type is None and cap.sample_type not in facts.WIRE_TYPES and container in ("sigmf", "raw"):
        if opts.headroom == 0:
            stored = cap.sample_type
    sample_type = opts.sample_type or (cap.sample_type if cap.sample_type in facts.WIRE_TYPES else "cf32")
    if not facts.is_wire_type(sample_type):
        raise ConvertError(f"unknown wire type {sample_type!r} (one of {', '.join(facts.WIRE_TYPES)})")
    endian = opts.endian or cap.endian or "le"
    if not facts.is_endian(endian):
        raise ConvertError(f"unknown byte order {endian!r} (le or be)")
    return Target(facts.sigmf_data_path(out) if container == "sigmf" else out, container, sample_type, endian,
                  stored)


def _rate(cap: Capture, name: str, opts: Options) -> float:
    rate = opts.fs if opts.fs is not None else cap.fs
    if not rate:
        raise ConvertError(f"{name} states no sample rate; give fs=")
    guard_number("sample rate", rate, "fs=" if opts.fs is not None else name, positive=True)
    return rate


def _range(cap: Capture, name: str, rate: float, opts: Options) -> tuple[int, int]:
    first = parse_position(opts.start, rate, "start")
    if first > cap.sample_count:
        raise ConvertError(f"start={opts.start} is past the end of {name} ({cap.sample_count} samples)")
    n = cap.sample_count - first if opts.count is None else parse_position(opts.count, rate, "count")
    if first + n > cap.sample_count:
        raise ConvertError(
            f"count={opts.count} from sample {first} runs past the end of {name} ({cap.sample_count} samples)"
        )
    return first, n


def _frequency(cap: Capture, name: str, head: dict[str, Any] | None, opts: Options) -> float | None:
    """The output's centre frequency: fc, else the first segment's."""
    src_fc = head.get("core:frequency") if head is not None else cap.fc
    fc = opts.fc if opts.fc is not None else src_fc
    if fc is None:
        return None
    if isinstance(fc, bool) or not isinstance(fc, (int, float)):
        raise ConvertError(f"centre frequency {fc!r} ({name}) is not a number")
    guard_number("centre frequency", float(fc), "fc=" if opts.fc is not None else name)
    return float(fc)


def _start_time(cap: Capture, name: str, head: dict[str, Any] | None, first: int, rate: float,
                opts: Options) -> float | None:
    """The output's start time: t0, else the first segment's (or the
    source's, moved to the first sample)."""
    t0: float | None
    if opts.t0 is not None:
        t0 = float(opts.t0)
    elif head is not None:
        stated = head.get("core:datetime")
        t0 = float(exact_time(stated)) if is_datetime(stated) else None
    elif cap.t0 is not None:
        t0 = float(Fraction(cap.t0) + Fraction(first) / Fraction(rate))
    else:
        t0 = None
    if t0 is not None:
        guard_t0(t0, "t0=" if opts.t0 is not None else name)
    return t0
