"""``wfm plot``: power spectral density and spectrogram as an image."""

from __future__ import annotations

import argparse
import os
from typing import Any

from ..convert import ConvertError, parse_position
from .options import START_HELP, UsageError, add_input_args, add_progress_args, read_input
from .progress import progress_for

HELP = "power spectral density and spectrogram as an image (PNG, SVG, PDF, ...)"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "plot", help=HELP, description=HELP[0].upper() + HELP[1:] + ". Every sample of the range is in the"
        " picture: the spectrogram shows each row's max-hold, the PSD the mean of every frame and the"
        " max-hold. Annotations are drawn as boxes, capture segments as lines. Needs the plot extra:"
        " pip install 'kestrix-wfm[plot]'.")
    p.add_argument("path", metavar="PATH", help="the capture to draw (anything 'wfm info' reads)")
    p.add_argument("-o", "--output", required=True, metavar="IMAGE",
                   help="the image to write; its suffix decides the format (.png, .svg, .pdf, ...)")
    p.add_argument("--nfft", type=int, default=1024, metavar="N", help="FFT length, 16 to 8192 (default 1024)")
    p.add_argument("--start", default=0, metavar="N|TIME", help=START_HELP)
    p.add_argument("--count", default=None, metavar="N|TIME", help="samples to draw (default: to the end)")
    add_input_args(p)
    add_progress_args(p)
    p.set_defaults(func=run)
    return p


def run(args: argparse.Namespace) -> int:
    from .plot import MAX_NFFT, image_format, plot_capture

    if args.nfft < 16:
        raise UsageError("--nfft must be at least 16")
    if args.nfft > MAX_NFFT:
        raise UsageError(f"--nfft must be at most {MAX_NFFT}")
    if os.path.isdir(args.output):
        raise UsageError(f"-o {args.output} is a directory; give the name of an image file")
    try:
        image_format(args.output)
    except ImportError:
        pass  # plot_capture names the extra
    except ValueError as e:
        raise UsageError(str(e)) from None
    cap = read_input(args.path, args)
    try:
        first = parse_position(args.start, cap.fs, "--start")
        count = None if args.count is None else parse_position(args.count, cap.fs, "--count")
    except ConvertError as e:
        raise UsageError(str(e)) from None
    if first >= cap.sample_count:
        raise UsageError(f"--start {args.start} is past the end of the capture ({cap.sample_count} samples)")
    progress = progress_for(args)
    try:
        n = plot_capture(cap, args.output, nfft=args.nfft, start=first, count=count,
                         progress=progress.phase("spectra", "row") if progress else None)
    finally:
        if progress:
            progress.end()
    print(f"{args.output}: PSD and spectrogram of {n} samples")
    return 0
