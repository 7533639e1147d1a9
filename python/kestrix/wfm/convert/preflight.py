"""Checks on the file system before a conversion writes anything."""

from __future__ import annotations

import os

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
        raise FileExistsError(f"{existing[0]} exists (use --force to replace it)")
    meta = plan.meta_path
    if not plan.writes_meta and meta and container in ("raw", "csv") and os.path.lexists(meta):
        # it would be read as the new data's metadata, and is not ours to replace
        raise ConvertError(f"{meta} exists and would describe {out}; remove it, or write the sidecar")
