"""Datasets of synthetic captures: captures 0 .. N-1 of one plan, rendered
in-process or on a Dask cluster, with a SigMF collection listing them.

Capture I is written as ``DIR/<plan stem>-<I, 6 digits>`` in the plan's
container and is byte-identical to ``synthesize(plan, ..., index=I)``,
whichever worker made it.  Each capture is staged and committed whole
(``io.staging``), so a run that was interrupted is resumed by running it
again.  A capture found in DIR counts as complete only when a fresh
render would make the same: regular files (never links), the metadata
file byte for byte, the data file of the size (CSV: the line count) the
capture has; anything else is rendered again.  A run holds a lock on the
dataset, so a second run into DIR fails at once, and it removes only the
temporary files of writers that are gone.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import re
import stat
import sys
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from ..base.errors import MissingExtra
from ..base.facts import DATA_SUFFIX, META_SUFFIX, WIRE_TYPES, sidecar_path
from ..io.collection import COLLECTION_SUFFIX
from ..io.reader import read
from ..io.staging import Lock, Staging, sweep
from ..synth import Plan, SynthWarning, metadata, spans, synthesize
from ..synth.plan import as_plan
from .load import Windows, load

SUFFIX = {"sigmf": DATA_SUFFIX, "raw": ".raw", "csv": ".csv", "blue": ".blue"}
# A local cluster's costs, measured on a 2-core machine: the time to start
# two workers, and what each capture handed to them costs beyond rendering.
START_SECONDS = 8.0
TASK_SECONDS = 0.02
MALLOC_ENV = {"MALLOC_TRIM_THRESHOLD_": 1 << 26, "MALLOC_MMAP_THRESHOLD_": 1 << 24}


@dataclass(frozen=True)
class DatasetResult:
    directory: str
    count: int
    rendered: int  # captures made by this run; the others were complete already
    collection: str | None  # None for BLUE captures, which have no metadata files


def capture_path(plan: Plan, directory: str, index: int) -> str:
    return os.path.join(directory, f"{plan.name}-{index:06d}{SUFFIX[plan.capture.file_type]}")


def _regular(path: str) -> int | None:
    """The size of a regular file (not a link), else None."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def _same_bytes(path: str, want: bytes) -> bool:
    """Whether a regular file holds exactly ``want``; reads at most its length."""
    if _regular(path) != len(want):
        return False
    with open(path, "rb") as f:
        return f.read(len(want) + 1) == want


def _data_ok(plan: Plan, path: str, samples: int) -> bool:
    """Whether a capture's data file is what a render of ``samples`` makes."""
    size = _regular(path)
    kind = plan.capture.file_type
    if size is None:
        return False
    if kind in ("raw", "sigmf"):
        return size == samples * WIRE_TYPES[plan.capture.sample_type].sample_bytes
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # an unfinished file warns
            cap = read(path)
    except (OSError, ValueError, Warning):
        return False
    return (cap.container, cap.sample_type, len(cap), cap.complete) == (kind, plan.capture.sample_type, samples, True)


def check_capture(plan: Plan, directory: str, index: int) -> str:
    """"complete", "absent", or "stale" (present but not as a render makes it;
    "other" when its metadata file is a regular one from another plan)."""
    path = capture_path(plan, directory, index)
    meta = None if plan.capture.file_type == "blue" else sidecar_path(path)
    if _regular(path) is None and (meta is None or _regular(meta) is None):
        return "absent"
    if meta is not None:
        want = metadata(plan, index)
        if not _same_bytes(meta, want):
            return "other" if _regular(meta) is not None else "stale"
    samples = sum(s[3] + s[4] + s[5] for s in spans(plan, index))
    return "complete" if _data_ok(plan, path, samples) else "stale"


def is_complete(plan: Plan, directory: str, index: int) -> bool:
    return check_capture(plan, directory, index) == "complete"


def render_one(plan: Plan, directory: str, index: int) -> int:
    """Renders one capture of a dataset; returns its sample count.  Runs on
    Dask workers too, so it takes only picklable arguments."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SynthWarning)  # said once for the dataset
        return synthesize(plan, capture_path(plan, directory, index), index=index, sweep=False).samples


def _present(plan: Plan, directory: str, count: int) -> list[int]:
    """Indices below ``count`` of the captures with a file in the directory:
    as many as the directory holds, whatever ``count`` is."""
    suffix = SUFFIX[plan.capture.file_type]
    name = re.compile(rf"{re.escape(plan.name)}-(\d{{6,10}}){re.escape(suffix)}(\.sigmf-meta)?")
    if plan.capture.file_type == "sigmf":
        name = re.compile(rf"{re.escape(plan.name)}-(\d{{6,10}})\.sigmf-(data|meta)")
    found = set()
    for entry in os.scandir(directory):
        m = name.fullmatch(entry.name)
        if m and f"{int(m[1]):06d}" == m[1] and int(m[1]) < count:
            found.add(int(m[1]))
    return sorted(found)


def _kept(plan: Plan, directory: str, count: int) -> set[int]:
    """The complete captures; refuses (ValueError) when captures are there
    and none of them is this plan's: a changed plan must not make a mixed
    dataset."""
    kept, other = set(), []
    for i in _present(plan, directory, count):
        state = check_capture(plan, directory, i)
        if state == "complete":
            kept.add(i)
        elif state == "other":
            other.append(i)
    if other and not kept:
        meta = sidecar_path(capture_path(plan, directory, other[0]))
        raise ValueError(f"{meta}: made from another plan than this {plan.name};"
                         " render into another directory or remove the old captures")
    return kept


class _Tally:
    """Captures complete, reported to a progress callback."""

    def __init__(self, done: int, count: int, progress: Callable[[int, int], None] | None):
        self.done, self.count, self.progress = done, count, progress
        if progress:
            progress(done, count)

    def step(self) -> None:
        self.done += 1
        if self.progress:
            self.progress(self.done, self.count)


def _first_here(p: Plan, out: str, todo: list[int], tally: _Tally, workers: int) -> list[int]:
    """Renders the first capture here, timed: the captures left for a
    cluster, or all of them to render here (with a warning saying why) when
    a cluster could not win back its start."""
    began = time.perf_counter()
    render_one(p, out, todo[0])
    tally.step()
    took = time.perf_counter() - began
    if cluster_pays(took, len(todo) - 1, workers):
        return todo[1:]
    warnings.warn(local_note(took, len(todo) - 1, workers), SynthWarning, stacklevel=3)
    for i in todo[1:]:
        render_one(p, out, i)
        tally.step()
    return []


def _render_on_dask(p: Plan, out: str, todo: list[int], tally: _Tally, workers: int, scheduler: str | None,
                    processes: bool) -> None:
    client = _dask_client(workers, scheduler, processes)
    try:
        dd: Any = sys.modules["dask.distributed"]
        futures = client.map(render_one, [p] * len(todo), [out] * len(todo), todo, pure=False)
        for fut in dd.as_completed(futures):
            fut.result()
            tally.step()
    finally:
        cluster = getattr(client, "cluster", None)
        client.close()
        if cluster is not None and not scheduler:
            cluster.close()


def cluster_pays(seconds: float, captures: int, workers: int) -> bool:
    """Whether ``captures`` of ``seconds`` each finish sooner on a new local
    cluster of ``workers`` than here, by the costs measured for it."""
    saved = seconds * (1 - 1 / workers) - TASK_SECONDS
    return saved > 0 and captures * saved > START_SECONDS


def local_note(seconds: float, captures: int, workers: int) -> str:
    saved = seconds * (1 - 1 / workers) - TASK_SECONDS
    need = f"from about {math.ceil(START_SECONDS / saved)} captures like these" if saved > 0 else \
        f"only for captures taking over {TASK_SECONDS / (1 - 1 / workers) * 1000:.0f} ms each"
    return (f"{captures} more captures of about {seconds * 1000:.0f} ms each render sooner here than on a new"
            f" cluster of {workers} workers (about {START_SECONDS:g} s to start, {TASK_SECONDS * 1000:.0f} ms"
            f" per capture handed to it): rendering here; the cluster pays {need}")


def _dask() -> Any:
    try:
        import dask.distributed as _dd
    except ImportError:
        raise MissingExtra("rendering on Dask", "dask") from None
    return _dd


def _dask_client(workers: int, scheduler: str | None, processes: bool) -> Any:
    dd: Any = _dask()
    if scheduler:
        return dd.Client(scheduler)
    import dask

    # Dask starts workers with a small malloc trim threshold, which also
    # stops glibc from raising its mmap threshold: every block's temporaries
    # would then be fresh pages, about 3x the CPU time per capture.
    with dask.config.set({f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in MALLOC_ENV.items()}):
        cluster = dd.LocalCluster(n_workers=workers, threads_per_worker=1, processes=processes,
                                  dashboard_address=None)
    return dd.Client(cluster)


def _collection(plan: Plan, directory: str, count: int) -> str:
    """The SigMF collection of every recording, each with the SHA-512 of its
    metadata file; staged and committed whole."""
    streams = []
    for i in range(count):
        meta = sidecar_path(capture_path(plan, directory, i))
        want = metadata(plan, i)
        if not _same_bytes(meta, want):  # changed while the run went on
            raise ValueError(f"{meta}: changed while the dataset was rendered; run it again")
        streams.append({"name": os.path.basename(meta)[: -len(META_SUFFIX)],
                        "hash": hashlib.sha512(want).hexdigest()})
    doc = {"collection": {
        "core:version": "1.0.0",
        "core:description": f"{count} synthetic captures of plan {plan.name}",
        "core:streams": streams,
    }}
    path = os.path.join(directory, plan.name + COLLECTION_SUFFIX)
    stage = Staging(path, False, sweep_dead=False)
    try:
        with open(stage.path, "w", encoding="ascii") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
    except BaseException:
        stage.discard()
        raise
    stage.commit()
    return path


def render_dataset(
    plan: Plan | str | os.PathLike[str],
    count: int,
    directory: str | os.PathLike[str],
    *,
    workers: int = 1,
    scheduler: str | None = None,
    processes: bool = True,
    progress: Callable[[int, int], None] | None = None,
) -> DatasetResult:
    """Render captures 0 .. count-1 of a plan into a directory.

    Captures there that a fresh render would make the same are kept, so an
    interrupted run resumes; a run holds a lock on the dataset.

    Parameters
    ----------
    plan : Plan or path
        A parsed plan, or a plan file to load.
    count : int
        How many captures, 0 to 2^32.
    directory : path
        Where they go; created when missing.
    workers : int
        One renders in this process; more start a local Dask cluster.
    scheduler : str, optional
        The address of a running Dask scheduler whose workers see the same
        directory.
    processes : bool
        Local Dask workers as processes (True) or threads.
    progress : callable, optional
        Called as progress(done, total) as captures complete.

    Returns
    -------
    DatasetResult
        The directory, the count, how many this run rendered, and the
        collection file (None for BLUE captures).

    Raises
    ------
    FileExistsError
        Another run is rendering this dataset.
    ValueError
        A count or worker number out of range, or a directory holding
        captures of another plan.
    PlanError
        The plan cannot be rendered.
    ImportError
        Dask is needed and not installed (the ``dask`` extra).
    """
    p = as_plan(plan)
    if count < 0 or count > 1 << 32:
        raise ValueError(f"count {count} is outside 0..{1 << 32}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    out = os.path.abspath(os.fspath(directory))
    os.makedirs(out, exist_ok=True)
    lock = Lock(out, p.name + ".dataset", f"dataset {p.name} in {out}")
    try:
        sweep(out, starting=p.name + "-")  # the captures' leftovers, then the collection's
        sweep(out, p.name + COLLECTION_SUFFIX)
        kept = _kept(p, out, count)
        tally = _Tally(len(kept), count, progress)
        rendered = _render(p, out, count, kept, tally, workers, scheduler, processes)
        collection = None
        if p.capture.file_type != "blue":
            collection = _collection(p, out, count)
        elif count and any(seg.signals for seg in p.segments):
            warnings.warn(f"{out}: BLUE captures have no metadata files, so no SigMF collection and no annotations",
                          SynthWarning, stacklevel=2)
    finally:
        lock.release()
    return DatasetResult(out, count, rendered, collection)


def _render(p: Plan, out: str, count: int, kept: set[int], tally: _Tally, workers: int, scheduler: str | None,
            processes: bool) -> int:
    """Renders every capture not kept; returns how many.  Here the work is
    taken as it goes, so a huge count starts at once; a cluster is handed
    the list."""
    before = tally.done
    if workers == 1 and not scheduler:
        for i in (i for i in range(count) if i not in kept):
            render_one(p, out, i)
            tally.step()
        return tally.done - before
    _dask()  # a missing extra is said before any work
    todo = [i for i in range(count) if i not in kept]
    if todo:
        rest = todo if scheduler else _first_here(p, out, todo, tally, workers)
        if rest:
            _render_on_dask(p, out, rest, tally, workers, scheduler, processes)
    return len(todo)
