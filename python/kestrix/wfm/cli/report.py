"""Failures as the command reports them: one line on stderr starting
``wfm:``, and the exit status that ``wfm --help`` documents."""

from __future__ import annotations

import sys

from .options import UsageError, as_flags
from .present import visible

PROG = "wfm"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


def message(e: BaseException) -> str:
    """One line for a failure, in the command's terms."""
    if isinstance(e, OSError) and e.strerror and e.filename:
        return f"{e.filename}: {e.strerror}"
    text = as_flags(str(e) or type(e).__name__)
    return " ".join(text.split())


def error(text: str) -> None:
    print(visible(f"{PROG}: {text}"), file=sys.stderr, flush=True)


def report(e: BaseException) -> int:
    """Prints the failure and returns its exit status."""
    error(message(e))
    return EXIT_USAGE if isinstance(e, UsageError) else EXIT_FAILED
