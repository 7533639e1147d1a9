"""What the sub-commands share: the parser, option types, and each option
that appears in more than one sub-command, with one metavar and one help
text wherever it appears."""

from __future__ import annotations

import argparse
import contextlib
import math
import re
import signal
from collections.abc import Iterator
from typing import Any, NoReturn

from ..base.facts import CONTAINERS, ENDIANS, WIRE_TYPES
from ..io import formats as _formats
from ..io.reader import Capture, read
from ..base.times import parse_datetime


class UsageError(Exception):
    """A command line that is wrong or does not fit its input: exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse with its errors raised, so that main() reports them as one line."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


# Python functions name their arguments (start=, force=True); the command
# names the options that set them.
_FLAGS = {
    "start": "--start", "count": "--count", "fs": "--fs", "fc": "--fc", "t0": "--t0",
    "file_type": "--file-type", "sample_type": "--sample-type", "in_type": "--in-type",
    "endian": "--endian", "in_endian": "--in-endian", "headroom": "--headroom",
    "recording": "--recording", "sha512": "--sha512", "force": "--force", "strict": "--strict",
}
_ARG = re.compile(r"(?<![\w-])(sidecar=False|" + "|".join(sorted(_FLAGS, key=len, reverse=True)) + r")=?(True\b)?")


def as_flags(text: str) -> str:
    """A library message in the command's terms: ``start=1.5s`` becomes
    ``--start 1.5s``, ``force=True`` becomes ``--force``."""
    def flag(m: re.Match[str]) -> str:
        name = m.group(1)
        if name == "sidecar=False":
            return "--no-sidecar"
        if not m.group(0).endswith(("=", "True")):
            return m.group(0)  # the bare word, not an argument
        if m.group(2):
            return _FLAGS[name]
        following = text[m.end():m.end() + 1]
        return _FLAGS[name] + (" " if following and following not in " ,;)" else "")

    return _ARG.sub(flag, text)


# -- value types ----------------------------------------------------------------


def t0_arg(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        pass
    try:
        return parse_datetime("--t0", text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected UNIX seconds or ISO-8601 UTC, got {text!r}") from None


def headroom_arg(text: str) -> float | str:
    if text == "auto":
        return text
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected dB or 'auto', got {text!r}") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"headroom must be finite, got {text!r}")
    return v


def count_arg(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if v < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {v}")
    return v


# -- options shared by several sub-commands ------------------------------------------


START_HELP = "the first sample: a sample number or a time such as 1.5s, 20ms, 100us (default 0)"


def add_input_args(p: argparse.ArgumentParser) -> None:
    """What the input holds, for inputs whose files do not say (or say wrongly)."""
    g = p.add_argument_group(
        "what the input holds",
        "Needed for headerless files; a value given overrides the file's metadata, with a warning"
        " where the two differ.")
    g.add_argument("--in-type", choices=_formats.SAMPLE_TYPES, metavar="TYPE",
                   help="sample type: " + ", ".join(_formats.SAMPLE_TYPES))
    g.add_argument("--in-endian", choices=ENDIANS, metavar="le|be", help="byte order (default le)")
    g.add_argument("--fs", type=float, metavar="HZ", help="sample rate in Hz")
    g.add_argument("--fc", type=float, metavar="HZ", help="centre frequency in Hz")
    g.add_argument("--t0", type=t0_arg, metavar="TIME",
                   help="start time: UNIX seconds or ISO-8601 UTC (2024-01-31T12:00:00Z)")
    p.add_argument("--recording", metavar="NAME",
                   help="the recording to read from a .sigmf archive or a .sigmf-collection"
                   " (or give PATH:NAME)")


def add_output_args(p: argparse.ArgumentParser, title: str) -> argparse._ArgumentGroup:
    """What to write: container, wire type, byte order and headroom; the group, for more."""
    g = p.add_argument_group(title)
    g.add_argument("-t", "--file-type", choices=CONTAINERS, metavar="CONTAINER",
                   help="container: " + ", ".join(CONTAINERS) + " (default: from OUT's name)")
    g.add_argument("-s", "--sample-type", choices=tuple(WIRE_TYPES), metavar="TYPE",
                   help="wire type: " + ", ".join(WIRE_TYPES) + " (default: the input's type)")
    g.add_argument("-e", "--endian", choices=ENDIANS, metavar="le|be",
                   help="byte order (default: the input's, else le)")
    g.add_argument("--headroom", type=headroom_arg, default=0.0, metavar="DB|auto",
                   help="output backoff in dB; 'auto' measures the peak first and backs off just enough"
                   " not to clip")
    return g


def add_progress_args(p: argparse.ArgumentParser) -> None:
    g = p.add_mutually_exclusive_group()
    g.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="show progress on stderr: count, rate and time left (default: when stderr is a terminal)")
    g.add_argument("--no-progress", dest="progress", action="store_false", help="show no progress")


def add_force_arg(p: argparse.ArgumentParser) -> None:
    p.add_argument("-f", "--force", action="store_true", help="replace an existing output")


def read_input(path: str, args: argparse.Namespace) -> Capture:
    """read() with what the command line states about the input."""
    kw = {n: getattr(args, n) for n in ("fs", "fc", "t0") if getattr(args, n, None) is not None}
    return read(path, in_type=args.in_type, endian=args.in_endian, recording=args.recording, **kw)


@contextlib.contextmanager
def sigterm_as_interrupt() -> Iterator[None]:
    """SIGTERM unwinds like Ctrl-C, so temporary files are removed."""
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
