"""``wfm convert``: one capture into another container, wire type or byte order."""

from __future__ import annotations

import argparse
import math
from typing import Any


from ..convert import ConversionResult, ConvertError, convert
from ..io.formats import lookup
from ..io.reader import DEFAULT_BLOCK
from .options import (START_HELP, UsageError, add_force_arg, add_input_args, add_output_args, add_progress_args,
                      as_flags, sigterm_as_interrupt)
from .progress import progress_for

HELP = "convert a capture to another container, wire type or byte order"
DESCRIPTION = (
    "IN is any capture 'wfm info' reads, a bare complex64 file (.cf32, .cfile, .npy; give --fs), or any"
    " headerless file with --in-type. OUT's name decides the container (.sigmf-data or .sigmf-meta: SigMF;"
    " .sigmf: a SigMF archive; .blue; .csv; anything else raw) unless --file-type says. The same wire type"
    " without --headroom copies every stored value bit for bit; metadata travels or is named in a warning."
    " The output is written under a temporary name and renamed when complete."
)


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser("convert", help=HELP, description=DESCRIPTION)
    p.add_argument("input", metavar="IN", help="the capture to read")
    p.add_argument("output", metavar="OUT", help="the file to write")
    g = add_output_args(p, "what to write")
    g.add_argument("--start", default=0, metavar="N|TIME", help=START_HELP)
    g.add_argument("--count", default=None, metavar="N|TIME",
                   help="how many samples to convert, as a number or a time (default: to the end)")
    g.add_argument("--no-sidecar", action="store_true", help="no .sigmf-meta beside a raw or CSV output")
    g.add_argument("--sha512", action="store_true",
                   help="record the data's SHA-512 in the SigMF metadata (kept anyway when IN states one)")
    g.add_argument("--strict", action="store_true",
                   help="refuse an input whose data do not match the core:sha512 it states (default: a warning)")
    add_force_arg(p)
    add_input_args(p)
    add_progress_args(p)
    p.add_argument("--block", type=int, default=DEFAULT_BLOCK, help=argparse.SUPPRESS)
    p.set_defaults(func=run)
    return p


def run(args: argparse.Namespace) -> int:
    if args.block < 1:
        raise UsageError("--block must be at least 1")
    progress = progress_for(args)
    try:
        with sigterm_as_interrupt():
            r = convert(
                args.input, args.output, file_type=args.file_type, sample_type=args.sample_type,
                endian=args.endian, fs=args.fs, fc=args.fc, t0=args.t0, headroom=args.headroom,
                start=args.start, count=args.count, sidecar=not args.no_sidecar, force=args.force,
                block=args.block, progress=progress, sha512=args.sha512, strict=args.strict,
                in_type=args.in_type, in_endian=args.in_endian, recording=args.recording,
            )
    except (ConvertError, FileExistsError) as e:
        raise UsageError(as_flags(str(e))) from None
    finally:
        if progress:
            progress.end()
    print(summary(r))
    return 0


def summary(r: ConversionResult) -> str:
    """The line that reports a finished conversion."""
    fmt = lookup(r.sample_type)
    order = "" if r.container == "csv" or (fmt and fmt.component_bytes == 1) else f" {r.endian}"
    how = ", exact copy" if r.exact else (f", headroom {r.headroom:.6g} dB" if r.headroom else "")
    peak_text = f"{r.peak_dbfs:.2f} dBFS" if math.isfinite(r.peak_dbfs) else "-inf dBFS"
    return (f"{r.path}: wrote {r.samples} samples ({r.container} {r.sample_type}{order}{how}); peak {peak_text};"
            f" clipped: {'yes' if r.clipped else 'no'}; clip fraction {r.clip_fraction:.6g}")
