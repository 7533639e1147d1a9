"""``wfm synth``: one capture of a segment plan."""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
from typing import Any

from ..base.facts import ARCHIVE_SUFFIX, is_container, sidecar_path
from ..convert import container_for
from .options import UsageError, add_force_arg, add_progress_args, count_arg, sigterm_as_interrupt
from .progress import progress_for

HELP = "render one capture of a segment plan (TOML); --example prints a plan to start from"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "synth", help=HELP,
        description="Render capture I of a segment plan. OUT's suffix decides the container (.sigmf-data,"
        " .raw, .csv, .blue); without one, the plan's file_type does and a SigMF output gets .sigmf-data."
        " 'wfm synth --example > scene.toml' writes a commented plan that renders as it stands.")
    p.add_argument("plan", nargs="?", metavar="PLAN", help="the segment plan, a TOML file")
    p.add_argument("-o", "--output", metavar="OUT", help="the capture to write")
    p.add_argument("--index", type=count_arg, default=0, metavar="I",
                   help="which capture of the plan: the index its draws are keyed by (default 0)")
    p.add_argument("--example", action="store_true", help="print a commented example plan and exit")
    add_force_arg(p)
    add_progress_args(p)
    p.set_defaults(func=run)
    return p


def run(args: argparse.Namespace) -> int:
    from .. import synth

    if args.example:
        from ..synth.example import EXAMPLE

        print(EXAMPLE, end="")
        return 0
    if args.plan is None or args.output is None:
        raise UsageError("give a PLAN and -o OUT, or --example (see 'wfm synth --help')")
    plan = synth.load(args.plan)
    container = container_for(args.output)
    if args.output.endswith(ARCHIVE_SUFFIX):
        raise UsageError(f"-o {args.output}: synth writes no SigMF archive; name a .sigmf-data file,"
                         " then 'wfm convert' it to .sigmf")
    if is_container(container) and container != plan.capture.file_type:
        plan = dataclasses.replace(plan, capture=dataclasses.replace(plan.capture, file_type=container))
    out = synth.output_path(args.output, plan.capture.file_type)
    meta = sidecar_path(out) if plan.capture.file_type != "blue" else None
    exists = [q for q in (out, meta) if q and os.path.exists(q)]
    if exists and not args.force:
        raise UsageError(f"{exists[0]} exists (give --force to replace it)")
    bar = progress_for(args)
    try:
        with sigterm_as_interrupt():
            r = synth.synthesize(plan, out, index=args.index, force=args.force,
                                 progress=bar.phase("rendering") if bar else None)
    finally:
        if bar:
            bar.end()
    peak = f"{r.peak_dbfs:.2f} dBFS" if math.isfinite(r.peak_dbfs) else "-inf dBFS"
    print(f"{r.path}: capture {args.index} of {args.plan}: {r.samples} samples, {r.annotations} annotations;"
          f" peak {peak}; clipped: {'yes' if r.clipped else 'no'}")
    return 0
