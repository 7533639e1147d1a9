"""``wfm dataset``: captures 0..N-1 of a plan, with a SigMF collection."""

from __future__ import annotations

import argparse
from typing import Any

from .options import add_progress_args, count_arg, sigterm_as_interrupt
from .progress import progress_for

HELP = "render captures 0..N-1 of a plan, with a SigMF collection"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "dataset", help=HELP,
        description="Render captures 0..N-1 of a plan into DIR, each byte-identical to 'wfm synth PLAN"
        " --index I', and list them in DIR/<plan>.sigmf-collection. Complete captures in DIR are kept, so"
        " an interrupted run resumes. More than one worker needs the dask extra:"
        " pip install 'kestrix-wfm[dask]'.")
    p.add_argument("plan", metavar="PLAN", help="the segment plan, a TOML file")
    p.add_argument("--count", type=count_arg, required=True, metavar="N", help="how many captures: 0..N-1")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="the folder to write into")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=count_arg, default=1, metavar="W",
                       help="1 renders here (default); more start a local Dask cluster")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler whose workers share DIR")
    add_progress_args(p)
    p.set_defaults(func=run)
    return p


def run(args: argparse.Namespace) -> int:
    from ..dataset import render_dataset

    bar = progress_for(args, unit="capture")
    with sigterm_as_interrupt():
        try:
            r = render_dataset(args.plan, args.count, args.output, workers=args.workers,
                               scheduler=args.scheduler, progress=bar.phase("rendering") if bar else None)
        finally:
            if bar:
                bar.end()
    listed = f"; collection {r.collection}" if r.collection else ""
    print(f"{r.directory}: {r.count} captures, {r.rendered} rendered now, {r.count - r.rendered} already complete{listed}")
    return 0
