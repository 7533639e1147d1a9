"""Progress on stderr for every long command: one bar per phase, with the
count, the rate and the time left (tqdm draws it)."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import Any


class Progress:
    """A progress display fed by the library's callbacks.

    ``progress(phase, done, total)`` is the form ``convert()`` calls;
    `phase` and `counter` adapt it to the other callbacks. A new phase
    closes the previous bar.
    """

    def __init__(self, stream: Any = None, unit: str = "sample"):
        self.stream = stream if stream is not None else sys.stderr
        self.unit = unit
        self.bar: Any = None
        self.label = ""

    def __call__(self, label: str, done: int, total: int, unit: str | None = None) -> None:
        if self.bar is None or label != self.label:
            self._open(label, total, unit or self.unit)
        if total != self.bar.total:
            self.bar.total = total
        self.bar.update(max(0, done - self.bar.n))
        if done >= total:
            self.bar.refresh()  # the final count shows even between redraws

    def _open(self, label: str, total: int, unit: str) -> None:
        from tqdm import tqdm

        self.end()
        self.label = label
        self.bar = tqdm(total=total, desc=label, unit=unit, unit_scale=True, file=self.stream,
                        leave=False, dynamic_ncols=True, mininterval=0.2)

    def phase(self, label: str, unit: str | None = None) -> Callable[[int, int], None]:
        """A callback given the work done and the total."""
        return lambda done, total: self(label, done, total, unit)

    def counter(self, label: str, total: int) -> Callable[[int], None]:
        """A callback that adds the samples of each block read."""
        done = 0

        def advance(n: int) -> None:
            nonlocal done
            done += n
            self(label, done, total)

        return advance

    def end(self) -> None:
        """Clears the bar from the terminal."""
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def progress_for(args: argparse.Namespace, unit: str = "sample") -> Progress | None:
    """A Progress when --progress asks for one, or by default when stderr is
    a terminal; None with --no-progress."""
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    return Progress(unit=unit) if show else None
