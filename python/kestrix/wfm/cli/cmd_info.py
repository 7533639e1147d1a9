"""``wfm info``: summarise captures."""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
from typing import Any

from ..io import archive as _archive
from ..io import collection as _collection
from ..io.files import read_head
from ..io.reader import verify_sha512
from .options import add_input_args, add_progress_args, read_input
from ..base.jsontext import strict_json
from .present import describe, info_text
from .progress import progress_for
from .report import report

HELP = "summarise captures (headers only, and a stated core:sha512 checked; --peak reads the samples)"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser("info", help=HELP, description=HELP[0].upper() + HELP[1:] + ".")
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="a capture: either half of a SigMF pair or its base name, a BLUE file, a raw or CSV"
                   " file with its sidecar, a .sigmf archive (every recording is listed), a .sigmf-collection,"
                   " or a headerless file with --in-type")
    p.add_argument(
        "--json", action="store_true",
        help="print a JSON array, one object per capture (strict JSON: a value that is not a finite number"
        " is null; a keyword value longer than 4096 elements is null, with value_count and value_bytes)",
    )
    p.add_argument("--peak", action="store_true",
                   help="also read every sample to report the peak level (the default reads headers only)")
    p.add_argument("--no-verify", dest="verify", action="store_false",
                   help="do not check a stated core:sha512 (which reads all the data)")
    add_input_args(p)
    add_progress_args(p)
    p.set_defaults(func=run)
    return p


def _is_archive(path: str) -> bool:
    if not os.path.isfile(path):  # never open a FIFO or device just to look
        return False
    with contextlib.suppress(OSError, ValueError):
        return _archive.looks_like_archive(read_head(path, _archive.BLOCK))
    return False


def _recordings(path: str) -> list[str]:
    """The recordings of an archive or a collection; none for other files."""
    if path.endswith(_collection.COLLECTION_SUFFIX) and os.path.isfile(path):
        return [s.name for s in _collection.streams(path)]
    return list(_archive.recordings(path)) if _is_archive(path) else []


def _paths(args: argparse.Namespace) -> list[str]:
    """The paths to describe: every recording of an archive or collection
    that holds several."""
    paths = []
    for path in args.paths:
        try:
            recs = _recordings(path) if args.recording is None else []
        except (OSError, ValueError):
            recs = []  # read() names the fault
        paths += [f"{path}:{name}" for name in recs] if len(recs) > 1 else [path]
    return paths


def _describe(path: str, args: argparse.Namespace) -> tuple[dict[str, Any], Any]:
    cap = read_input(path, args)
    prog = progress_for(args)
    try:
        if args.verify and cap.sha512:  # a stated checksum is checked unless --no-verify
            verify_sha512(cap, strict=False, progress=prog.phase("checking sha512", "B") if prog else None)
        d = describe(cap, peak=False)
        if args.peak:
            p = cap.peak_dbfs(prog.counter("finding peak", cap.sample_count) if prog else None)
            d["peak_dbfs"] = p if math.isfinite(p) else None
    finally:
        if prog:
            prog.end()
    return d, cap


def run(args: argparse.Namespace) -> int:
    status = 0
    out = []
    for path in _paths(args):
        try:
            d, cap = _describe(path, args)
        except (OSError, ValueError) as e:
            status = max(status, report(e))
            continue
        if args.json:
            out.append(strict_json(d))
        else:
            print(info_text(path, d, cap), flush=True)
    if args.json:
        print(json.dumps(out, indent=2, allow_nan=False))
    return status
