"""``wfm view``: captures in the browser (the server is in ``kestrix.wfm.view``)."""

from __future__ import annotations

import argparse
import contextlib
import os
from typing import Any

from ..io import archive as _archive
from ..io.files import read_head
from ..view import add_parser as add_view_parser
from ..view import run as run_view
from .options import add_input_args, read_input


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = add_view_parser(sub, add_input_args)
    p.set_defaults(func=run)
    return p


def _expand(path: str, recording: str | None) -> list[str]:
    """Every recording of an archive that holds several; the path itself otherwise."""
    if recording is not None or not os.path.isfile(path):  # never open a FIFO or device just to look
        return [path]
    with contextlib.suppress(OSError, ValueError):
        if _archive.looks_like_archive(read_head(path, _archive.BLOCK)):
            names = list(_archive.recordings(path))
            if len(names) > 1:
                return [f"{path}:{name}" for name in names]
    return [path]


def run(args: argparse.Namespace) -> int:
    args.paths = [p for path in args.paths for p in _expand(path, args.recording)]
    return run_view(args, read_input)
