"""A dataset read for learning: (samples, label) windows cut from each
recording by its annotations, NumPy only.

Windows are located by arithmetic on one row per annotation, so a dataset
of any size is indexed in memory proportional to its annotations, and
samples are read from the files only when a window is asked for.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from ..io.collection import COLLECTION_SUFFIX, streams
from ..io.reader import Capture, read

SHORT = ("pad", "drop")


class Windows:
    """(samples, label) windows of a dataset: ``len()``, ``[i]`` and
    iteration give ``(samples, label)``, samples being ``complex64`` at unit
    scale; `annotation`, `capture` and `recording` give what lies behind
    window ``i``. Build it with `load`."""

    def __init__(self, recordings: Sequence[Capture], rows: np.ndarray, labels: list[Any],
                 length: int | None, hop: int | None, skipped: int):
        self.recordings = tuple(recordings)
        self.length, self.hop, self.skipped = length, hop, skipped
        # per annotation: recording, annotation index, first sample, sample count, windows
        self._rows = rows
        self._labels = labels
        self._ends = np.cumsum(rows[:, 4]) if len(rows) else np.zeros(0, np.int64)

    def __len__(self) -> int:
        return int(self._ends[-1]) if len(self._ends) else 0

    def _locate(self, i: int) -> tuple[int, int, int]:
        """(annotation row, first sample, samples taken) of window ``i``."""
        n = len(self)
        if not -n <= i < n:
            raise IndexError(f"window {i} of {n}")
        i %= n
        row = int(np.searchsorted(self._ends, i, side="right"))
        k = i - (int(self._ends[row - 1]) if row else 0)
        _, _, start, count, _ = (int(v) for v in self._rows[row])
        if self.length is None:
            return row, start, count
        step = self.hop or self.length
        return row, start + k * step, min(self.length, count - k * step)

    def __getitem__(self, i: int) -> tuple[np.ndarray, Any]:
        row, start, take = self._locate(i)
        cap = self.recordings[int(self._rows[row, 0])]
        x = cap.read(start, take)
        if self.length is not None and take < self.length:
            x = np.concatenate([x, np.zeros(self.length - take, np.complex64)])
        return x, self._labels[row]

    def __iter__(self) -> Iterator[tuple[np.ndarray, Any]]:
        for i in range(len(self)):
            yield self[i]

    def label(self, i: int) -> Any:
        """The label of window ``i``, without reading its samples."""
        return self._labels[self._locate(i)[0]]

    @property
    def classes(self) -> list[Any]:
        """The distinct labels, sorted: a label's position is its class index."""
        return sorted(set(self._labels), key=repr)

    def recording(self, i: int) -> Capture:
        """The capture window ``i`` is cut from."""
        return self.recordings[int(self._rows[self._locate(i)[0], 0])]

    def annotation(self, i: int) -> dict[str, Any]:
        """The annotation window ``i`` is cut from."""
        row = self._locate(i)[0]
        return self.recordings[int(self._rows[row, 0])].annotations[int(self._rows[row, 1])]

    def capture(self, i: int) -> dict[str, Any]:
        """The capture segment holding the first sample of window ``i``."""
        row, start, _ = self._locate(i)
        segments = self.recordings[int(self._rows[row, 0])].captures or [{"core:sample_start": 0}]
        held = segments[0]
        for c in segments:
            first = _index(c.get("core:sample_start"))
            if first is not None and first <= start:
                held = c
        return held

    def torch(self, classes: Sequence[Any] | None = None) -> Any:
        """A PyTorch ``Dataset`` of these windows (needs the torch extra)."""
        from .torch_adapter import TorchWindows

        return TorchWindows(self, classes)


def _index(v: Any) -> int | None:
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else None


def _windows(count: int, length: int | None, hop: int, short: str) -> int:
    """How many windows an annotation of ``count`` samples gives."""
    if length is None:
        return 1 if count else 0
    if count < length:
        return 1 if short == "pad" and count else 0
    full = (count - length) // hop + 1
    tail = (full - 1) * hop + length < count and short == "pad"
    return full + int(tail)


def recordings_of(path: str | os.PathLike[str]) -> list[str]:
    """The collection of a dataset folder (or the collection given), as
    ``collection:NAME`` references for read()."""
    p = os.fspath(path)
    if os.path.isdir(p):
        found = sorted(e.path for e in os.scandir(p) if e.name.endswith(COLLECTION_SUFFIX) and e.is_file())
        if len(found) != 1:
            raise ValueError(f"{p}: expected one {COLLECTION_SUFFIX} in the folder, found {len(found)}")
        p = found[0]
    return [f"{p}:{s.name}" for s in streams(p)]


def _check(length: int | None, hop: int | None, short: str) -> None:
    if length is not None and length < 1:
        raise ValueError(f"length must be at least 1, got {length}")
    if hop is not None and length is None:
        raise ValueError("hop needs a length")
    if hop is not None and hop < 1:
        raise ValueError(f"hop must be at least 1, got {hop}")
    if short not in SHORT:
        raise ValueError(f"short must be 'pad' or 'drop', got {short!r}")


def load(path: str | os.PathLike[str], *, length: int | None = None, hop: int | None = None,
         label: str = "core:label", short: str = "pad", verify: bool | str = False) -> Windows:
    """Windows of (samples, label) cut from a dataset by its annotations.

    Parameters
    ----------
    path : path
        A dataset folder (as ``wfm dataset`` writes) or its ``.sigmf-collection``.
    length : int, optional
        Samples per window; each annotation is cut into windows of this
        length. None (the default) gives one window per annotation, as long
        as the annotation.
    hop : int, optional
        Samples from one window's start to the next's (default: `length`,
        windows side by side).
    label : str
        The annotation key whose value is the label (default ``core:label``);
        annotations without it are skipped and counted in ``skipped``.
    short : {"pad", "drop"}
        A window the annotation ends inside: zero-padded to `length`, or left out.
    verify : bool or "warn"
        Check each recording's ``core:sha512``, as ``read(verify=)``.

    Returns
    -------
    Windows
        Indexable and iterable; ``windows[i]`` is ``(samples, label)``.
    """
    _check(length, hop, short)
    caps = [read(ref, verify=verify) for ref in recordings_of(path)]
    rows, labels, skipped = [], [], 0
    step = hop or length or 1
    for r, cap in enumerate(caps):
        for a, ann in enumerate(cap.annotations):
            start, count = _index(ann.get("core:sample_start")), _index(ann.get("core:sample_count"))
            if label not in ann or start is None or count is None:
                skipped += 1
                continue
            count = max(0, min(count, cap.sample_count - start))  # never past the data
            n = _windows(count, length, step, short)
            if n:
                rows.append((r, a, start, count, n))
                labels.append(ann[label])
    table = np.array(rows, np.int64).reshape(-1, 5)
    return Windows(caps, table, labels, length, hop, skipped)
