"""The ``wfm`` command: the parser built from the sub-commands' own modules,
and the one place that turns failures into a line on stderr and an exit
status."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import warnings
from collections.abc import Sequence
from typing import Any

from .._version import __version__
from . import cmd_convert, cmd_dataset, cmd_demo, cmd_info, cmd_plot, cmd_record, cmd_synth
from .options import Parser, UsageError, as_flags
from .report import EXIT_FAILED, EXIT_INTERRUPTED, PROG, error, message, report

# Each sub-command's module has add_parser(sub), which builds its parser and
# sets func; a new sub-command is one module and one entry here.
COMMANDS = (cmd_info, cmd_convert, cmd_plot, cmd_synth, cmd_dataset, cmd_record, cmd_demo)


EPILOG = """\
exit status:
  0    done
  1    failed: an input could not be read (missing, damaged, or of no known
       format: give --in-type) or an output not written
  2    usage: the command line is wrong, or asks what the input cannot give:
       an unknown option or value, a --start past the end, a rate the input
       lacks (give --fs), an output that exists (give --force)
  130  interrupted (Ctrl-C or SIGTERM); nothing partial is left behind

Errors and warnings are one line each on stderr, starting 'wfm:'.
'wfm COMMAND --help' explains a command's arguments."""


def build_parser() -> argparse.ArgumentParser:
    """The whole command line: one parser per sub-command of COMMANDS."""
    p = Parser(prog=PROG, description="Inspect, convert, plot and synthesise I/Q captures.",
               epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for command in COMMANDS:
        command.add_parser(sub)
    return p


def _show_warning(message: Warning | str, category: type[Warning], *rest: Any, **kw: Any) -> None:
    error("warning: " + " ".join(as_flags(str(message)).split()))


def main(argv: Sequence[str] | None = None) -> int:
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = _show_warning
        try:
            args = build_parser().parse_args(argv)
            return int(args.func(args))
        except KeyboardInterrupt:
            error("interrupted")
            return EXIT_INTERRUPTED
        except BrokenPipeError:
            with contextlib.suppress(OSError):
                sys.stdout = open(os.devnull, "w")  # noqa: SIM115
            return EXIT_FAILED
        except (UsageError, OSError, ValueError, RuntimeError, ImportError) as e:
            return report(e)
        except Exception as e:  # never a traceback on the console
            error(f"internal error: {type(e).__name__}: {message(e)}")
            return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
