"""The ``wfm`` command: info, convert, plot and demo."""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import math
import os
import secrets
import shutil
import signal
import sys
import tempfile
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, NoReturn

import numpy as np

from . import _archive, _checksum, _formats
from ._sigmf import parse_datetime
from ._types import CONTAINERS, DATA_SUFFIX, ENDIANS, META_SUFFIX, WIRE_TYPES, sidecar_path
from ._version import __version__
from .reader import DEFAULT_BLOCK, Capture, describe, read

PROG = "wfm"


class UsageError(Exception):
    """A bad command line: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


# -- formatting ---------------------------------------------------------------


def _si(value: float, unit: str) -> str:
    a = abs(value)
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if a >= scale:
            return f"{value / scale:.9g} {prefix}{unit}"
    return f"{value:.9g} {unit}"


def _seconds(t: float) -> str:
    a = abs(t)
    if a >= 1 or a == 0:
        return f"{t:.6g} s"
    if a >= 1e-3:
        return f"{t * 1e3:.6g} ms"
    return f"{t * 1e6:.6g} us"


def _order(cap: Capture) -> str:
    if cap.container == "csv":
        return "text"
    return {"le": "little endian", "be": "big endian", None: "no byte order"}[cap.endian]


def _info_text(name: str, d: dict[str, Any], cap: Capture) -> str:
    lines = [name]
    kind = cap.container
    extra = []
    if cap.container == "blue":
        extra.append("detached" if cap.detached else "attached")
    if cap.recording is not None:
        extra.append(f"archive recording {cap.recording}")
    if not cap.complete:
        extra.append("unfinished")
    if extra:
        kind += f" ({', '.join(extra)})"
    files = [cap.path] + [p for p in (cap.meta_path, cap.header_path) if p]
    rows = [
        ("container", kind),
        ("files", ", ".join(files)),
        ("wire type", f"{cap.sample_type}, {_order(cap)}"),
        ("sample rate", _si(cap.fs, "Hz") if cap.fs else "not stated"),
        ("centre freq", _si(cap.fc, "Hz") if cap.fc else "not stated"),
        ("start time", f"{cap.datetime} ({cap.t0:.6f})" if cap.t0 is not None else "not stated"),
    ]
    samples = f"{cap.sample_count}"
    if cap.duration is not None:
        samples += f" ({_seconds(cap.duration)})"
    if cap.declared_count is not None and cap.declared_count != cap.sample_count:
        samples += f", header declares {cap.declared_count}"
    rows.append(("samples", samples))
    peak = d.get("peak_dbfs")
    rows.append(("peak", f"{peak:.2f} dBFS" if peak is not None else "no signal"))
    kws = [f"{k.tag} = {k.value!r} ({k.type}, {k.source})" for k in cap.keywords]
    rows.append(("keywords", kws[0] if kws else "none"))
    rows += [("", k) for k in kws[1:]]
    rows.append(("annotations", str(len(cap.annotations)) if cap.annotations else "none"))
    if cap.sha512:
        rows.append(("sha512", d["sha512"] or "stated, not checked"))
    for a in cap.annotations:
        start = a.get("core:sample_start", "?")
        count = a.get("core:sample_count", "?")
        desc = f"  samples {start}+{count}"
        if "core:label" in a:
            desc += f"  {a['core:label']}"
        lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        if isinstance(lo, (int, float)) and isinstance(hi, (int, float)):
            desc += f"  {_si(lo, 'Hz')} .. {_si(hi, 'Hz')}"
        rows.append(("", desc.strip()))
    lines += [f"  {k:<12} {v}" for k, v in rows]
    return "\n".join(lines)


def _is_archive(path: str) -> bool:
    if not os.path.isfile(path):  # never open a FIFO or device just to look
        return False
    with contextlib.suppress(OSError):
        with open(path, "rb") as f:
            return _archive.looks_like_archive(f.read(_archive.BLOCK))
    return False


def _read_input(path: str, args: argparse.Namespace, **kw: Any) -> Capture:
    """read() with what the command line states about the input."""
    for name in ("fs", "fc", "t0"):
        if getattr(args, f"in_{name}", None) is not None:
            kw[name] = getattr(args, f"in_{name}")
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


def cmd_info(args: argparse.Namespace) -> int:
    status = 0
    out = []
    paths = []
    for path in args.paths:
        try:  # every recording of an archive
            recs = _archive.recordings(path) if _is_archive(path) and args.recording is None else {}
        except (OSError, ValueError):
            recs = {}
        paths += [f"{path}:{name}" for name in recs] if len(recs) > 1 else [path]
    for path in paths:
        try:
            cap = _read_input(path, args, verify="warn" if args.verify else False)
            d = describe(cap)
        except (OSError, ValueError) as e:
            _error(e)
            status = 1
            continue
        if args.json:
            out.append(d)
        else:
            print(_info_text(path, d, cap), flush=True)
    if args.json:
        print(json.dumps(out, indent=2, default=str))
    return status


# -- convert --------------------------------------------------------------------


def _container_for(out: str) -> str | None:
    low = out.lower()
    if low.endswith((DATA_SUFFIX, META_SUFFIX, ".sigmf")):
        return "sigmf"
    if low.endswith(".csv"):
        return "csv"
    if low.endswith((".blue", ".tmp", ".prm", ".cdif")):
        return "blue"
    if low.endswith((".raw", ".iq", ".bin", ".dat", ".cf32", ".cfile", ".cs16", ".cs8", ".sc16", ".sc8", ".det")):
        return "raw"
    return None


def _headroom_auto(cap: Capture, block: int, progress: _Progress | None) -> float:
    """Smallest backoff (dB, >= 0) that brings the finite peak to full scale."""
    peak = np.float32(0)
    for b in cap.blocks(block):
        a = np.abs(b.view(np.float32))
        a = np.where(np.isfinite(a), a, np.float32(0))
        if a.size:
            peak = max(peak, a.max())
        if progress:
            progress.advance(len(b))
    if peak <= 1:
        return 0.0
    h = 20.0 * math.log10(float(peak))
    step = 1e-9
    # the writer rounds its gain to float32 and multiplies in float32: check that
    while np.float32(peak) * np.float32(10.0 ** (h * -0.05)) > np.float32(1.0):
        h += step
        step *= 2
    return h


class _Progress:
    """A one-line progress bar on a terminal's stderr."""

    def __init__(self, total: int, label: str, stream: Any):
        self.total = max(total, 1)
        self.done = 0
        self.label = label
        self.stream = stream
        self.last = 0.0

    def advance(self, n: int) -> None:
        self.done += n
        now = time.monotonic()
        if now - self.last >= 0.2 or self.done >= self.total:
            self.last = now
            frac = min(1.0, self.done / self.total)
            bar = "#" * int(frac * 30)
            self.stream.write(f"\r{self.label} [{bar:<30}] {frac * 100:5.1f}%")
            self.stream.flush()

    def end(self) -> None:
        self.stream.write("\r" + " " * (len(self.label) + 40) + "\r")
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


def _remove(*paths: str | None) -> None:
    for p in paths:
        if p:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(p)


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


def _carry_annotations(meta: str, annotations: list[dict[str, Any]]) -> None:
    with open(meta, "rb") as f:
        doc = json.load(f)
    doc["annotations"] = annotations
    with open(meta, "w", encoding="ascii") as f:
        f.write(json.dumps(doc, separators=(",", ":")))


def cmd_convert(args: argparse.Namespace) -> int:
    try:
        import wfm_writer as _ww
    except ImportError as e:
        raise RuntimeError(f"convert needs the wfm_writer extension module ({e})") from None
    wfm_writer: Any = _ww
    if args.output.endswith(_archive.SUFFIX) and args.file_type in (None, "sigmf"):
        return _convert_to_archive(args)
    cap = _read_input(args.input, args)
    out = args.output
    container = args.file_type or _container_for(out)
    if container is None:
        raise UsageError(f"cannot tell the container from {out!r}; give --file-type ({', '.join(CONTAINERS)})")
    if container == "sigmf":
        if out.endswith(META_SUFFIX):
            out = out[: -len(META_SUFFIX)] + DATA_SUFFIX
        elif out.endswith(".sigmf"):
            out = out[: -len(".sigmf")] + DATA_SUFFIX
        elif not out.endswith(DATA_SUFFIX):
            out += DATA_SUFFIX
    # a type the writer cannot produce goes to cf32, which holds its unit-scale values exactly
    sample_type = args.sample_type or (cap.sample_type if cap.sample_type in WIRE_TYPES else "cf32")
    endian = args.endian or cap.endian or "le"
    fs = args.fs if args.fs is not None else cap.fs
    if not fs:
        raise UsageError(f"{args.input} states no sample rate; give --fs")
    fc = args.fc if args.fc is not None else (cap.fc or 0.0)
    t0 = args.t0 if args.t0 is not None else (cap.t0 or 0.0)
    sidecar = container == "sigmf" or (container in ("raw", "csv") and not args.no_sidecar)
    if args.sha512 and not sidecar:
        raise UsageError("--sha512 is recorded in SigMF metadata: write sigmf, or raw/csv with their sidecar")
    meta_final = sidecar_path(out) if container in ("raw", "csv", "sigmf") else None

    if os.path.isdir(out):
        raise UsageError(f"{out} is a directory")
    exists = [p for p in (out, meta_final if sidecar else None) if p and os.path.exists(p)]
    if exists and not args.force:
        raise UsageError(f"{exists[0]} exists (use --force to replace it)")
    outdir = os.path.dirname(out) or "."
    if not os.path.isdir(outdir):
        raise FileNotFoundError(f"{outdir}: no such directory")

    show = args.progress if args.progress is not None else sys.stderr.isatty()
    headroom = args.headroom
    if headroom == "auto":
        prog = _Progress(cap.sample_count, "finding peak", sys.stderr) if show else None
        headroom = _headroom_auto(cap, args.block, prog)
        if prog:
            prog.end()

    # write under a hidden temporary name in the target directory; rename on success
    base = os.path.basename(out)
    token = secrets.token_hex(4)
    if out.endswith(DATA_SUFFIX):
        tmp = os.path.join(outdir, f".{base[: -len(DATA_SUFFIX)]}.{token}.part{DATA_SUFFIX}")
    else:
        tmp = os.path.join(outdir, f".{base}.{token}.part")
    tmp_meta = sidecar_path(tmp) if sidecar else None

    written = 0
    w = None
    follow = None
    try:
        with _sigterm_as_interrupt():
            w = wfm_writer.Writer(
                tmp, fs, file_type=container, sample_type=sample_type, endian=endian,
                fc=fc, total=cap.sample_count, headroom=headroom, t0=t0, sidecar=sidecar,
            )
            w.track_clipping(1)
            if container == "blue":
                for k in cap.keywords:
                    if k.tag != "FREQ":
                        w.add_keyword(k.tag, k.type, k.value)
            prog = _Progress(cap.sample_count, "converting", sys.stderr) if show else None
            follow = _checksum.Follower(tmp) if args.sha512 else None
            for block in cap.blocks(args.block):
                n = w.write(block)
                written += n
                if n != len(block):
                    raise OSError(f"{out}: short write after {written} samples (disk full?)")
                if follow:  # hash what reached the file, as it goes
                    w.flush()
                    follow.update()
                if prog:
                    prog.advance(n)
            if prog:
                prog.end()
            peak, clipped, frac = w.peak_dbfs, w.clipped, w.clip_fraction
            w.close()
            w = None
            if tmp_meta and cap.annotations:
                _carry_annotations(tmp_meta, cap.annotations)
            if follow and tmp_meta:
                _checksum.record(tmp_meta, follow.finish())
            # remove a metadata file that would otherwise describe the new data wrongly
            _remove(meta_final if (meta_final and os.path.exists(meta_final)) else None)
            os.replace(tmp, out)
            if tmp_meta and meta_final:
                os.replace(tmp_meta, meta_final)
    except BaseException:
        if follow:
            follow.close()
        if w is not None:
            with contextlib.suppress(OSError):
                w.destroy()
        _remove(tmp, tmp_meta)
        raise
    if cap.annotations and container == "blue":
        _warn_line(f"{len(cap.annotations)} annotations are not carried into a BLUE file")
    order = "" if container == "csv" or WIRE_TYPES[sample_type].component_bytes == 1 else f" {endian}"
    hr = f", headroom {headroom:.6g} dB" if headroom else ""
    peak_text = f"{peak:.2f} dBFS" if math.isfinite(peak) else "-inf dBFS"
    print(
        f"{out}: wrote {written} samples ({container} {sample_type}{order}{hr}); peak {peak_text};"
        f" clipped: {'yes' if clipped else 'no'}; clip fraction {frac:.6g}"
    )
    return 0


def _convert_to_archive(args: argparse.Namespace) -> int:
    """Converts into a recording in a hidden folder beside OUT, packs it into
    a SigMF archive under a temporary name and renames that to OUT."""
    out = args.output
    name = os.path.basename(out)[: -len(_archive.SUFFIX)]
    if not name or name.startswith("."):
        raise UsageError(f"{out!r}: an archive needs a name before .sigmf")
    if os.path.exists(out) and not args.force:
        raise UsageError(f"{out} exists (use --force to replace it)")
    outdir = os.path.dirname(out) or "."
    if not os.path.isdir(outdir):
        raise FileNotFoundError(f"{outdir}: no such directory")
    work = tempfile.mkdtemp(prefix=f".{name}.", suffix=".part", dir=outdir)
    try:
        with _sigterm_as_interrupt():
            inner = argparse.Namespace(**vars(args))
            inner.output, inner.file_type, inner.force = os.path.join(work, name + DATA_SUFFIX), "sigmf", False
            said = io.StringIO()
            with contextlib.redirect_stdout(said):
                cmd_convert(inner)
            packed = os.path.join(work, name + _archive.SUFFIX)
            _archive.write(packed, name, os.path.join(work, name + META_SUFFIX), inner.output)
            os.replace(packed, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(said.getvalue().replace(inner.output, out), end="")
    return 0


# -- plot and demo --------------------------------------------------------------------


def cmd_plot(args: argparse.Namespace) -> int:
    from .plot import plot_capture

    cap = _read_input(args.path, args)
    plot_capture(cap, args.output, nfft=args.nfft)
    print(f"{args.output}: PSD and spectrogram of {cap.sample_count} samples")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from .demo import run

    return run(args.dir)


# -- entry point -----------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description="Inspect, convert and plot I/Q captures.")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    i = sub.add_parser("info", help="summarise captures")
    i.add_argument("paths", nargs="+", metavar="PATH")
    i.add_argument("--json", action="store_true", help="print a JSON array, one object per capture")
    i.add_argument("--no-verify", dest="verify", action="store_false",
                   help="do not check a stated core:sha512 (which reads all the data)")
    _input_args(i)
    i.set_defaults(func=cmd_info)

    c = sub.add_parser(
        "convert",
        help="convert a capture to another container, wire type or byte order",
        description="IN is any capture 'wfm info' reads, a bare complex64 file (.cf32, .cfile, .npy;"
        " give --fs), or any headerless file with --in-type. OUT.sigmf writes a SigMF archive. The output"
        " is written under a temporary name and renamed when complete.",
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
    c.add_argument("--no-sidecar", action="store_true", help="no .sigmf-meta beside a raw or CSV output")
    c.add_argument("--sha512", action="store_true", help="record the data's SHA-512 in the SigMF metadata")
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
    print(f"{PROG}: {e if isinstance(e, str) else _message(e)}", file=sys.stderr, flush=True)


def _warn_line(msg: str) -> None:
    print(f"{PROG}: warning: {msg}", file=sys.stderr, flush=True)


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
        except (OSError, ValueError, RuntimeError, ImportError) as e:
            _error(e)
            return 1
        except Exception as e:  # never a traceback on the console
            _error(f"internal error: {type(e).__name__}: {_message(e)}")
            return 1


if __name__ == "__main__":
    sys.exit(main())
