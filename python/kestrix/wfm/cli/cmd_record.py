"""The command line of ``wfm record``: its options, signals, progress and
summary. The ``wfm`` command adds the parser and calls `run`."""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import threading
from typing import Any

from ..base.facts import ENDIANS
from ..io.formats import SAMPLE_TYPES
from ..base.times import parse_datetime
from ..record.recorder import DEFAULT_BUFFER, RecordError, record
from ..record.sizes import parse_size
from ..record.sources import HEADERS
from ..record.summary import ProgressLine, summary_line
from .options import add_force_arg, add_output_args, add_progress_args

PROG = "wfm"
DESCRIPTION = (
    "SOURCE is - (standard input), a FIFO or a file, udp://HOST:PORT (bound here), tcp://HOST:PORT"
    " (a server that sends samples) or zmq+tcp://HOST:PORT (a ZeroMQ publisher). OUT is the capture,"
    " or with rotation the base of OUT-000000.sigmf-data, OUT-000001... and OUT.sigmf-collection."
    " SIGINT, SIGTERM, the end of the source, --duration and --count each finalise the files and"
    " print a summary; a second SIGINT stops at once."
)


def _arg(parse: Any, what: str) -> Any:
    def convert(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e) or f"bad {what} {text!r}") from None
    return convert


def _t0(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        return parse_datetime("--t0", text)


def _meta(text: str) -> tuple[str, Any]:
    key, sep, value = text.partition("=")
    if not sep:
        raise ValueError(f"expected KEY=JSON, got {text!r}")
    try:
        return key, json.loads(value)
    except ValueError:
        return key, value  # plain text reads as a string


def _seconds(text: str) -> float:
    v = float(text.removesuffix("s"))
    if not math.isfinite(v) or v <= 0:
        raise ValueError(f"expected a positive number of seconds, got {text!r}")
    return v


def _whole(text: str) -> int:
    v = int(text)
    if v < 1:
        raise ValueError(f"expected a whole number of at least 1, got {text!r}")
    return v


def add_parser(sub: Any) -> argparse.ArgumentParser:
    """Adds ``record`` to the ``wfm`` command's sub-commands."""
    r: argparse.ArgumentParser = sub.add_parser(
        "record", help="record a live stream into rotating captures, counting every lost sample",
        description=DESCRIPTION)
    r.add_argument("source", metavar="SOURCE",
                   help="-, a FIFO or file, udp://HOST:PORT, tcp://HOST:PORT or zmq+tcp://HOST:PORT")
    r.add_argument("output", metavar="OUT", help="the capture, or the base name of rotated captures")
    g = r.add_argument_group("what the source sends",
                             "--in-type and --fs are required; --t0 defaults to the host clock at the first sample.")
    g.add_argument("--in-type", required=True, choices=SAMPLE_TYPES, metavar="TYPE",
                   help="sample type: " + ", ".join(SAMPLE_TYPES))
    g.add_argument("--in-endian", choices=ENDIANS, metavar="le|be", help="byte order (default le)")
    g.add_argument("--fs", type=_arg(float, "rate"), required=True, metavar="HZ", help="sample rate in Hz")
    g.add_argument("--fc", type=_arg(float, "frequency"), metavar="HZ", help="centre frequency in Hz")
    g.add_argument("--t0", type=_arg(_t0, "time"), metavar="TIME",
                   help="start time: UNIX seconds or ISO-8601 UTC (2024-01-31T12:00:00Z)")
    g.add_argument("--udp-header", choices=HEADERS, default="none",
                   help="seq64: each datagram starts with a 64-bit little-endian sequence number")
    o = add_output_args(r, "the output")
    o.add_argument("--rounding", choices=("truncate", "nearest"), default="truncate",
                   help="integer wire types: truncate toward zero (default) or round to nearest")
    o.add_argument("--meta", type=_arg(_meta, "metadata"), action="append", default=[], metavar="KEY=JSON",
                   help="a global metadata field, e.g. core:author='\"Ann\"' or core:hw=rtl (repeatable)")
    o.add_argument("--rotate-size", type=_arg(lambda t: parse_size(t, "--rotate-size"), "size"), metavar="SIZE",
                   help="new file after this many data bytes: 2GB, 500M (powers of 1000), 1GiB (of 1024)")
    o.add_argument("--rotate-time", type=_arg(_seconds, "time"), metavar="SECONDS",
                   help="new file after this many seconds of samples")
    o.add_argument("--max-files", type=_arg(_whole, "count"), metavar="N", help="keep only the newest N files")
    o.add_argument("--checkpoint", type=_arg(float, "seconds"), default=1.0, metavar="SECONDS",
                   help="make the files readable after a crash this often (default 1; 0: only at close)")
    o.add_argument("--durable", action="store_true",
                   help="sync data, metadata and folder at each checkpoint, for power loss")
    add_force_arg(r)
    s = r.add_argument_group("stopping and reporting")
    s.add_argument("--duration", metavar="TIME", help="stop after this long: 10s, 500ms, or samples")
    s.add_argument("--count", metavar="N", help="stop after N samples (or a time: 10s)")
    s.add_argument("--buffer", type=_arg(lambda t: parse_size(t, "--buffer"), "size"), default=DEFAULT_BUFFER,
                   metavar="SIZE", help="bytes held between reading and writing (default 256MiB)")
    s.add_argument("--json", action="store_true", help="print every count as JSON on standard output")
    add_progress_args(r)
    r.set_defaults(func=run)
    return r


def _signals(stop: threading.Event) -> dict[int, Any]:
    """SIGINT and SIGTERM end the recording; a second one ends the process
    at once (the files stay as their last checkpoint left them)."""
    def handler(signum: int, frame: Any) -> None:
        if stop.is_set():
            os.write(2, f"{PROG}: stopped at once\n".encode())
            os._exit(128 + signum)
        stop.set()

    old: dict[int, Any] = {}
    for sig in (signal.SIGINT, signal.SIGTERM):
        old[sig] = signal.signal(sig, handler)
    return old


def run(args: argparse.Namespace) -> int:
    """Runs ``wfm record``; the exit status."""
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    line = ProgressLine(sys.stderr) if show else None
    stop = threading.Event()
    old = _signals(stop) if threading.current_thread() is threading.main_thread() else {}
    if args.headroom == "auto":
        print(f"{PROG}: --headroom auto needs the whole input first; give the backoff in dB",
              file=sys.stderr, flush=True)
        return 2
    try:
        r = record(
            args.source, args.output, in_type=args.in_type, in_endian=args.in_endian, fs=args.fs, fc=args.fc,
            t0=args.t0, file_type=args.file_type, sample_type=args.sample_type, endian=args.endian,
            headroom=args.headroom, rounding=args.rounding, meta=dict(args.meta),
            rotate_size=args.rotate_size, rotate_time=args.rotate_time, max_files=args.max_files,
            duration=args.duration, count=args.count, buffer=args.buffer, udp_header=args.udp_header,
            checkpoint=args.checkpoint, durable=args.durable,
            force=args.force, stop=stop, progress=line,
        )
    except RecordError as e:  # a bad command line: nothing was recorded
        print(f"{PROG}: {e}", file=sys.stderr, flush=True)
        return 2
    except ImportError as e:  # an extra that is not installed
        print(f"{PROG}: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        if line:
            line.end()
        for sig, h in old.items():
            signal.signal(sig, h)
    print(f"{PROG}: {summary_line(r)}", file=sys.stderr, flush=True)
    if args.json:
        print(json.dumps(r.as_json(), indent=2, allow_nan=False))
    return 1 if r.error else 0
