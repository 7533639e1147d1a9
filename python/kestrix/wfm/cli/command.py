"""The ``wfm`` command: info, convert, plot, synth, dataset and demo."""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import signal
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NoReturn

from ..io import archive as _archive
from ..io import formats as _formats
from ..base.facts import CONTAINERS, ENDIANS, WIRE_TYPES, sidecar_path
from ..io.files import read_head
from .present import describe, info_text, strict_json, visible
from ..base.times import parse_datetime
from .._version import __version__
from ..convert import ConvertError, convert
from ..io.reader import DEFAULT_BLOCK, Capture, read, verify_sha512

PROG = "wfm"


class UsageError(Exception):
    """A bad command line: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _is_archive(path: str) -> bool:
    if not os.path.isfile(path):  # never open a FIFO or device just to look
        return False
    with contextlib.suppress(OSError, ValueError):
        return _archive.looks_like_archive(read_head(path, _archive.BLOCK))
    return False


def _read_input(path: str, args: argparse.Namespace) -> Capture:
    """read() with what the command line states about the input."""
    kw = {n: getattr(args, f"in_{n}") for n in ("fs", "fc", "t0") if getattr(args, f"in_{n}", None) is not None}
    return read(path, sample_type=args.in_type, endian=args.in_endian, recording=args.recording, **kw)


def _input_args(p: argparse.ArgumentParser, rates: bool = True) -> None:
    g = p.add_argument_group("what a headerless input holds (overrides its metadata, with a warning)")
    g.add_argument("--in-type", choices=_formats.SAMPLE_TYPES, metavar="TYPE",
                   help="sample type: " + ", ".join(_formats.SAMPLE_TYPES))
    g.add_argument("--in-endian", choices=ENDIANS, help="byte order (default le)")
    g.add_argument("--recording", metavar="NAME", help="the recording to read from a .sigmf archive (or PATH:NAME)")
    if rates:
        g.add_argument("--fs", dest="in_fs", type=float, help="sample rate in Hz")
        g.add_argument("--fc", dest="in_fc", type=float, help="centre frequency in Hz")
        g.add_argument("--t0", dest="in_t0", type=_parse_t0, help="start time: UNIX seconds or ISO-8601 UTC")


def _info_paths(args: argparse.Namespace) -> list[str]:
    """The paths to describe: every recording of an archive that holds several."""
    paths = []
    for path in args.paths:
        try:
            recs = _archive.recordings(path) if _is_archive(path) and args.recording is None else {}
        except (OSError, ValueError):
            recs = {}  # read() names the fault
        paths += [f"{path}:{name}" for name in recs] if len(recs) > 1 else [path]
    return paths


def cmd_info(args: argparse.Namespace) -> int:
    status = 0
    out = []
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    for path in _info_paths(args):
        try:
            cap = _read_input(path, args)
            prog = _Progress(sys.stderr) if show else None
            if args.verify and cap.sha512:  # a stated checksum is checked unless --no-verify
                verify_sha512(cap, strict=False, progress=prog.phase("checking sha512") if prog else None)
            d = describe(cap, peak=False)
            if args.peak:
                p = cap.peak_dbfs(prog.counter("finding peak", cap.sample_count) if prog else None)
                d["peak_dbfs"] = p if math.isfinite(p) else None
            if prog:
                prog.end()
        except (OSError, ValueError) as e:
            _error(e)
            status = 1
            continue
        if args.json:
            out.append(strict_json(d))
        else:
            print(info_text(path, d, cap), flush=True)
    if args.json:
        print(json.dumps(out, indent=2, allow_nan=False))
    return status


# -- convert --------------------------------------------------------------------


class _Progress:
    """A one-line progress bar on a terminal's stderr, fed by convert() and
    the peak scan."""

    def __init__(self, stream: Any):
        self.stream = stream
        self.last = 0.0
        self.shown = False

    def __call__(self, label: str, done: int, total: int) -> None:
        now = time.monotonic()
        if now - self.last >= 0.2 or done >= total:
            self.last = now
            frac = min(1.0, done / max(total, 1))
            bar = "#" * int(frac * 30)
            self.stream.write(f"\r{label:<12} [{bar:<30}] {frac * 100:5.1f}%")
            self.stream.flush()
            self.shown = True

    def phase(self, label: str) -> Callable[[int, int], None]:
        """A callback given the work done and the total."""
        return lambda done, total: self(label, done, total)

    def counter(self, label: str, total: int) -> Callable[[int], None]:
        """A callback that adds the samples of each block read."""
        done = 0

        def advance(n: int) -> None:
            nonlocal done
            done += n
            self(label, done, total)

        return advance

    def end(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * 52 + "\r")
            self.stream.flush()


@contextlib.contextmanager
def _sigterm_as_interrupt() -> Iterator[None]:
    def handler(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt

    try:
        old = signal.signal(signal.SIGTERM, handler)
    except ValueError:  # not the main thread
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, old)


def _parse_t0(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        pass
    try:
        return parse_datetime("--t0", text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected UNIX seconds or ISO-8601 UTC, got {text!r}") from None


def _headroom_arg(text: str) -> float | str:
    if text == "auto":
        return text
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected dB or 'auto', got {text!r}") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"headroom must be finite, got {text!r}")
    return v


def _count_arg(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if v < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {v}")
    return v


def cmd_convert(args: argparse.Namespace) -> int:
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    progress = _Progress(sys.stderr) if show else None
    try:
        with _sigterm_as_interrupt():
            r = convert(
                args.input, args.output, file_type=args.file_type, sample_type=args.sample_type,
                endian=args.endian, fs=args.fs, fc=args.fc, t0=args.t0, headroom=args.headroom,
                start=args.start, count=args.count, sidecar=not args.no_sidecar, force=args.force,
                block=args.block, progress=progress, sha512=args.sha512, strict=args.strict,
                in_type=args.in_type, in_endian=args.in_endian, recording=args.recording,
            )
    except (ConvertError, FileExistsError) as e:
        raise UsageError(str(e)) from None
    finally:
        if progress:
            progress.end()
    order = "" if r.container == "csv" or WIRE_TYPES[r.sample_type].component_bytes == 1 else f" {r.endian}"
    how = ", exact copy" if r.exact else (f", headroom {r.headroom:.6g} dB" if r.headroom else "")
    peak_text = f"{r.peak_dbfs:.2f} dBFS" if math.isfinite(r.peak_dbfs) else "-inf dBFS"
    print(
        f"{r.path}: wrote {r.samples} samples ({r.container} {r.sample_type}{order}{how}); peak {peak_text};"
        f" clipped: {'yes' if r.clipped else 'no'}; clip fraction {r.clip_fraction:.6g}"
    )
    return 0


# -- plot and demo --------------------------------------------------------------------


def cmd_plot(args: argparse.Namespace) -> int:
    from .plot import plot_capture

    if os.path.isdir(args.output):
        raise UsageError(f"-o {args.output} is a directory; give the name of a PNG file")
    cap = _read_input(args.path, args)
    plot_capture(cap, args.output, nfft=args.nfft)
    print(f"{args.output}: PSD and spectrogram of {cap.sample_count} samples")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from .demo import run

    return run(args.dir)


# -- synth and dataset -----------------------------------------------------------------


def cmd_synth(args: argparse.Namespace) -> int:
    from .. import synth

    plan = synth.load(args.plan)
    out = synth.output_path(args.output, plan.capture.file_type)
    meta = sidecar_path(out) if plan.capture.file_type != "blue" else None
    exists = [q for q in (out, meta) if q and os.path.exists(q)]
    if exists and not args.force:
        raise UsageError(f"{exists[0]} exists (use --force to replace it)")
    with _sigterm_as_interrupt():
        r = synth.synthesize(plan, out, index=args.index, force=args.force)
    peak = f"{r.peak_dbfs:.2f} dBFS" if math.isfinite(r.peak_dbfs) else "-inf dBFS"
    print(f"{r.path}: capture {args.index} of {args.plan}: {r.samples} samples, {r.annotations} annotations;"
          f" peak {peak}; clipped: {'yes' if r.clipped else 'no'}")
    return 0


def cmd_dataset(args: argparse.Namespace) -> int:
    from ..dataset import render_dataset

    show = args.progress if args.progress is not None else sys.stderr.isatty()
    bar = _Progress(sys.stderr) if show else None

    def progress(done: int, total: int) -> None:
        if bar:
            bar("rendering", done, total)

    with _sigterm_as_interrupt():
        try:
            r = render_dataset(args.plan, args.count, args.output, workers=args.workers,
                               scheduler=args.scheduler, progress=progress)
        finally:
            if bar:
                bar.end()
    listed = f"; collection {r.collection}" if r.collection else ""
    print(f"{r.directory}: {r.count} captures, {r.rendered} rendered now, {r.count - r.rendered} already complete{listed}")
    return 0


# -- entry point -----------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description="Inspect, convert and plot I/Q captures.")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    i = sub.add_parser(
        "info",
        help="summarise captures (headers only, and a stated core:sha512 checked; --peak reads the samples)",
    )
    i.add_argument("paths", nargs="+", metavar="PATH")
    i.add_argument(
        "--json", action="store_true",
        help="print a JSON array, one object per capture (strict JSON: a value that is not a finite number"
        " is null; a keyword value longer than 4096 elements is null, with value_count and value_bytes)",
    )
    i.add_argument("--peak", action="store_true",
                   help="also read every sample to report the peak level (the default reads headers only)")
    i.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="show progress of --peak and of the checksum (default: when stderr is a terminal)")
    i.add_argument("--no-progress", dest="progress", action="store_false")
    i.add_argument("--no-verify", dest="verify", action="store_false",
                   help="do not check a stated core:sha512 (which reads all the data)")
    _input_args(i)
    i.set_defaults(func=cmd_info)

    c = sub.add_parser(
        "convert",
        help="convert a capture to another container, wire type or byte order",
        description="IN is any capture 'wfm info' reads, a bare complex64 file (.cf32, .cfile, .npy;"
        " give --fs), or any headerless file with --in-type (written as cf32 unless -s says otherwise)."
        " OUT.sigmf writes a SigMF archive. The same wire type without --headroom copies every stored"
        " value bit for bit; metadata travels or is named in a warning. The output is written under a"
        " temporary name and renamed when complete.",
    )
    c.add_argument("input", metavar="IN")
    c.add_argument("output", metavar="OUT")
    c.add_argument("-t", "--file-type", choices=CONTAINERS, help="container (default: from OUT's name)")
    c.add_argument("-s", "--sample-type", choices=tuple(WIRE_TYPES), help="wire type (default: IN's)")
    c.add_argument("-e", "--endian", choices=ENDIANS, help="byte order (default: IN's, else le)")
    c.add_argument("--fs", type=float, help="sample rate in Hz (states or overrides IN's)")
    c.add_argument("--fc", type=float, help="centre frequency in Hz")
    c.add_argument("--t0", type=_parse_t0, help="start time: UNIX seconds or ISO-8601 UTC")
    c.add_argument(
        "--headroom", type=_headroom_arg, default=0.0, metavar="DB|auto",
        help="output backoff in dB; 'auto' measures the peak first and backs off just enough not to clip",
    )
    c.add_argument("--start", default=0, metavar="N|TIME",
                   help="first sample to convert: a sample number or a time such as 1.5s, 20ms, 100us")
    c.add_argument("--count", default=None, metavar="N|TIME", help="samples to convert (default: to the end)")
    c.add_argument("--no-sidecar", action="store_true", help="no .sigmf-meta beside a raw or CSV output")
    c.add_argument("--sha512", action="store_true",
                   help="record the data's SHA-512 in the SigMF metadata (kept anyway when IN states one)")
    c.add_argument("--strict", action="store_true",
                   help="refuse an input whose data do not match the core:sha512 it states (default: a warning)")
    _input_args(c, rates=False)
    c.add_argument("-f", "--force", action="store_true", help="replace an existing output")
    c.add_argument("--block", type=int, default=DEFAULT_BLOCK, help=argparse.SUPPRESS)
    c.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="show a progress bar (default: when stderr is a terminal)")
    c.add_argument("--no-progress", dest="progress", action="store_false")
    c.set_defaults(func=cmd_convert)

    pl = sub.add_parser("plot", help="power spectral density and spectrogram as PNG")
    pl.add_argument("path", metavar="PATH")
    pl.add_argument("-o", "--output", required=True, metavar="FILE.png")
    pl.add_argument("--nfft", type=int, default=1024, help="FFT length (default 1024)")
    _input_args(pl)
    pl.set_defaults(func=cmd_plot)

    sy = sub.add_parser("synth", help="render one capture of a segment plan (TOML)")
    sy.add_argument("plan", metavar="PLAN")
    sy.add_argument("-o", "--output", required=True, metavar="OUT")
    sy.add_argument("--index", type=_count_arg, default=0, metavar="I", help="capture index (default 0)")
    sy.add_argument("-f", "--force", action="store_true", help="replace an existing output")
    sy.set_defaults(func=cmd_synth)

    ds = sub.add_parser("dataset", help="render captures 0..N-1 of a plan, with a SigMF collection",
                        description="Complete captures in DIR are kept, so an interrupted run resumes.")
    ds.add_argument("plan", metavar="PLAN")
    ds.add_argument("--count", type=_count_arg, required=True, metavar="N")
    ds.add_argument("-o", "--output", required=True, metavar="DIR")
    where = ds.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_count_arg, default=1, metavar="W",
                       help="1 renders here (default); more start a local Dask cluster")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler whose workers share DIR")
    ds.add_argument("--progress", dest="progress", action="store_true", default=None,
                    help="show a progress bar (default: when stderr is a terminal)")
    ds.add_argument("--no-progress", dest="progress", action="store_false")
    ds.set_defaults(func=cmd_dataset)

    d = sub.add_parser("demo", help="write a synthetic capture in every container and check it")
    d.add_argument("dir", nargs="?", default="demo-out", metavar="DIR")
    d.set_defaults(func=cmd_demo)
    return p


def _message(e: BaseException) -> str:
    if isinstance(e, OSError) and e.strerror and e.filename:
        return f"{e.filename}: {e.strerror}"
    text = str(e) or type(e).__name__
    return " ".join(text.split())  # one line


def _error(e: BaseException | str) -> None:
    print(visible(f"{PROG}: {e if isinstance(e, str) else _message(e)}"), file=sys.stderr, flush=True)


def _max_nfft() -> int:
    from .plot import MAX_NFFT

    return MAX_NFFT


def _warn_line(msg: str) -> None:
    print(visible(f"{PROG}: warning: {msg}"), file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    def show(message: Warning | str, category: type[Warning], *rest: Any, **kw: Any) -> None:
        _warn_line(" ".join(str(message).split()))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        try:
            args = build_parser().parse_args(argv)
            if getattr(args, "block", 1) < 1:
                raise UsageError("--block must be at least 1")
            if getattr(args, "nfft", 16) < 16:
                raise UsageError("--nfft must be at least 16")
            if getattr(args, "nfft", 16) > _max_nfft():
                raise UsageError(f"--nfft must be at most {_max_nfft()}")
            return int(args.func(args))
        except UsageError as e:
            _error(f"error: {e}")
            return 2
        except KeyboardInterrupt:
            _error("interrupted")
            return 130
        except BrokenPipeError:
            with contextlib.suppress(OSError):
                sys.stdout = open(os.devnull, "w")  # noqa: SIM115
            return 1
        except (OSError, ValueError, RuntimeError) as e:
            _error(e)
            return 1
        except Exception as e:  # never a traceback on the console
            _error(f"internal error: {type(e).__name__}: {_message(e)}")
            return 1


if __name__ == "__main__":
    sys.exit(main())
