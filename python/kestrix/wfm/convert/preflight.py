"""Checks on the file system before a conversion writes anything."""

from __future__ import annotations

import dataclasses
import os

from ..io.reader import sha512_matches
from .options import Options
from .plan import Plan
from .result import ConvertError


def check_folder(out: str) -> None:
    """The output is not a directory and its folder exists."""
    if os.path.isdir(out):
        raise ConvertError(f"{out} is a directory")
    outdir = os.path.dirname(out) or "."
    if not os.path.isdir(outdir):
        raise FileNotFoundError(f"{outdir}: no such directory")


def preflight(plan: Plan, force: bool) -> None:
    """Refuses to replace files unless forced, and to leave a stale sidecar
    that would describe the new data."""
    out, container = plan.target.out, plan.target.container
    check_folder(out)
    targets = [out] + ([plan.meta_path] if plan.writes_meta and plan.meta_path else [])
    existing = [p for p in targets if os.path.lexists(p)]
    if existing and not force:
        raise FileExistsError(f"{existing[0]} exists (give force=True to replace it)")
    _not_the_input(plan, targets)
    meta = plan.meta_path
    if not plan.writes_meta and meta and container in ("raw", "csv") and os.path.lexists(meta):
        # it would be read as the new data's metadata, and is not ours to replace
        raise ConvertError(f"{meta} exists and would describe {out}; remove it, or write the sidecar")


def _input_files(plan: Plan) -> list[str]:
    cap = plan.source
    return [p for p in (cap.path, cap.meta_path, cap.header_path) if p]


def _not_the_input(plan: Plan, targets: list[str]) -> None:
    """An output file may not be one of the input's own files, forced or not."""
    for target in targets:
        for own in _input_files(plan):
            try:
                same = os.path.samefile(target, own)
            except OSError:
                continue
            if same:
                raise ConvertError(f"{target} is a file of the input {plan.name}; write the output elsewhere")


def check_source_digest(plan: Plan, name: str, opts: Options) -> tuple[Plan, list[str]]:
    """Checks the data against a stated core:sha512 (one pass over them).
    A mismatch is refused with ``strict``; otherwise it is a warning and the
    output states no digest unless one is asked for, so a later check of
    the output cannot pass for one of the source."""
    if plan.source.sha512 is None:
        return plan, []
    if sha512_matches(plan.source):
        return plan, []
    what = f"{name}: the data do not match the core:sha512 its metadata states"
    if opts.strict:
        raise ConvertError(f"{what}; not converted (strict=True)")
    stated = "the output states the digest of what was written" if opts.sha512 else "the output states no core:sha512"
    return dataclasses.replace(plan, hashed=opts.sha512), [f"{what}; {stated}"]
