"""The writing stage: samples through the writer under hidden temporary
names, the source's metadata and keywords carried into what it wrote, and
the rename once everything is complete."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import wfm_writer

from ..base.facts import is_wire_type
from ..io import blue
from ..io.checksum import Follower
from ..io.formats import decode
from ..io.staging import Staging
from .headroom import LossMeter
from .keywords import Keywords, decoded, write_blue_keywords
from .metadata import rewrite_meta
from .plan import Plan
from .result import ConversionResult, Progress
from .stored import copy_stored, requantised, state_datatype
from .text_loss import csv_text_loss


@dataclass(frozen=True)
class Carried:
    """The source's metadata the output carries."""

    keywords: Keywords
    annotations: list[dict[str, Any]]


def _open_writer(plan: Plan, path: str, headroom: float) -> wfm_writer.Writer:
    t = plan.target
    w = wfm_writer.Writer(
        path, plan.rate, file_type=t.container, sample_type=t.sample_type, endian=t.endian,
        fc=float(plan.fc or 0.0), total=0 if t.stored else plan.count, headroom=headroom, t0=plan.t0 or 0.0, sidecar=plan.writes_meta,
    )
    w.track_clipping(1)
    return w


def _copy_samples(plan: Plan, w: wfm_writer.Writer, exact: bool, loss: LossMeter | None,
                  follow: Follower | None, result: ConversionResult, progress: Progress | None, block: int) -> None:
    """Stored values as they are, or requantised from unit scale."""
    cap = plan.source
    for raw in cap.raw_blocks(block, plan.first, plan.count):
        if exact:
            got = w.write_stored(raw)
        else:
            unit = decode(raw, cap.wire)
            if loss:
                loss.add(raw, unit)
            got = w.write(unit)
        result.samples += got
        if got != len(raw):
            raise OSError(f"{plan.target.out}: short write after {result.samples} samples (disk full?)")
        if follow:  # hash what reached the file, as it goes
            w.flush()
            follow.update()
        if progress:
            progress("converting", result.samples, plan.count)
    result.peak_dbfs, result.clipped, result.clip_fraction = w.peak_dbfs, w.clipped, w.clip_fraction


def _carry(plan: Plan, stage: Staging, carried: Carried, digest: str | None) -> list[str]:
    """Keywords into a BLUE output; metadata into the sidecar."""
    notes: list[str] = []
    kw = carried.keywords
    if plan.target.container == "blue" and kw:
        restate = plan.fc != blue.blue_fc(decoded(kw))
        notes = write_blue_keywords(stage.path, kw, plan.target.endian, restate_fc=restate)
    if stage.tmp_meta:
        notes += rewrite_meta(stage.tmp_meta, plan.source, plan.captures, carried.annotations, kw, plan.first,
                              plan.fc_restated, plan.t0_restated, digest)
    return notes


def _text_loss(plan: Plan, stage: Staging, exact: bool, headroom: float, result: ConversionResult,
               block: int) -> list[str]:
    """CSV text of cf32 holds nine decimals: the values it changed, counted."""
    t = plan.target
    if t.container != "csv" or t.sample_type != "cf32":
        return []
    changed, largest = csv_text_loss(plan, stage.path, exact, headroom, block)
    if not changed:
        return []
    result.exact = False
    result.changed, result.largest_change = result.changed + changed, max(result.largest_change, largest)
    return [f"CSV text holds cf32 values to nine decimals: {changed} of {2 * plan.count} components"
            f" changed, by up to {largest:.3g} at unit scale"]


def write_staged(plan: Plan, headroom: float, exact: bool, carried: Carried, result: ConversionResult,
                 progress: Progress | None, block: int, force: bool) -> list[str]:
    """Writes the output and commits it whole (``io.staging``); on any
    failure removes what was written. Returns the notes on what was not
    carried or not kept."""
    cap = plan.source
    stage = Staging(plan.target.out, plan.writes_meta, force=force)
    loss = LossMeter(cap.wire) if not exact and LossMeter.wanted(cap.wire) else None
    w = None
    follow = None
    try:
        w = _open_writer(plan, stage.path, headroom)
        follow = Follower(stage.path) if plan.hashed else None
        if plan.target.stored:  # the writer makes the metadata; the bytes are copied
            w.close()
            w = None
            copy_stored(plan, stage.path, follow, result, progress, block)
            if stage.tmp_meta:
                state_datatype(stage.tmp_meta, plan.target.stored, plan.target.endian)
        else:
            _copy_samples(plan, w, exact, loss, follow, result, progress, block)
            w.close()
            w = None
        foreign = not plan.target.stored and not is_wire_type(cap.sample_type)
        said = requantised(plan, stage.path, block) if foreign else None
        notes = _carry(plan, stage, carried, follow.finish() if follow else None)
        notes += _text_loss(plan, stage, exact, headroom, result, block)
        stage.commit()
    except BaseException:
        if follow:
            follow.close()
        stage.discard(w)
        raise
    if said:
        notes.append(said)
    if loss and loss.changed:
        result.changed, result.largest_change = loss.changed, loss.largest
        scale = "LSB" if cap.wire.is_integer else "at unit scale"
        notes.append(f"{cap.sample_type} values pass through complex64 here: {loss.changed} of"
                     f" {cap.components * plan.count} components changed, by up to {loss.largest:.3g} {scale}")
    return notes
