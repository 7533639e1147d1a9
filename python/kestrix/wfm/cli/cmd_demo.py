"""``wfm demo``: a synthetic capture in every container, read back and checked."""

from __future__ import annotations

import argparse
from typing import Any

HELP = "write a synthetic capture in every container, read each back and check it"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser("demo", help=HELP, description=HELP[0].upper() + HELP[1:] + ".")
    p.add_argument("dir", nargs="?", default="demo-out", metavar="DIR",
                   help="the folder to write into (default demo-out; created when missing)")
    p.set_defaults(func=run)
    return p


def run(args: argparse.Namespace) -> int:
    from .demo import run as demo

    return demo(args.dir)
