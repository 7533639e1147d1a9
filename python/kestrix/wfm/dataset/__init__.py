"""Datasets of synthetic captures: captures 0 .. N-1 of one plan, rendered
in-process or on a Dask cluster, with a SigMF collection listing them.

Capture I is written as ``DIR/<plan stem>-<I, 6 digits>`` in the plan's
container and is byte-identical to ``synthesize(plan, ..., index=I)``,
whichever worker made it.  A capture is complete when its metadata file
exists (a BLUE capture: when its data file exists); the synthesiser renames
the metadata file into place last, so a run that was interrupted is resumed
by running it again: complete captures are skipped, partial ones rendered
anew.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import re
import secrets
import sys
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from ..base.errors import MissingExtra
from ..base.facts import DATA_SUFFIX, META_SUFFIX, sidecar_path
from ..io.collection import COLLECTION_SUFFIX
from ..synth import Plan, SynthWarning, metadata, synthesize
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


def _marker(plan: Plan, path: str) -> str:
    return path if plan.capture.file_type == "blue" else sidecar_path(path)


def is_complete(plan: Plan, directory: str, index: int) -> bool:
    path = capture_path(plan, directory, index)
    return os.path.isfile(_marker(plan, path)) and os.path.isfile(path)


def render_one(plan: Plan, directory: str, index: int) -> int:
    """Renders one capture of a dataset; returns its sample count.  Runs on
    Dask workers too, so it takes only picklable arguments."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SynthWarning)  # said once for the dataset
        return synthesize(plan, capture_path(plan, directory, index), index=index).samples


def _remove_stale(plan: Plan, directory: str) -> None:
    """Temporary files an interrupted run left behind."""
    stem = re.escape(plan.name)
    ours = re.compile(rf"\.{stem}(-\d{{6,}}(\.\w+)?)?\.[0-9a-f]{{8}}\.part(\.sigmf-(data|meta))?")
    for entry in os.scandir(directory):
        if ours.fullmatch(entry.name) and entry.is_file(follow_symlinks=False):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(entry.path)


def _check_kept(plan: Plan, directory: str, kept: list[int]) -> None:
    """Complete captures are kept only when this plan would describe them
    with the same metadata: a changed plan must not make a mixed dataset.
    A changed plan changes every capture, so a few samples tell."""
    if plan.capture.file_type == "blue":
        return
    for i in kept:
        meta = sidecar_path(capture_path(plan, directory, i))
        with open(meta, "rb") as f:
            if f.read() != metadata(plan, i):
                raise ValueError(f"{meta}: made from another plan than this {plan.name};"
                                 " render into another directory or remove the old captures")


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
    metadata file; written under a temporary name and renamed."""
    streams = []
    for i in range(count):
        meta = sidecar_path(capture_path(plan, directory, i))
        with open(meta, "rb") as f:
            digest = hashlib.sha512(f.read()).hexdigest()
        streams.append({"name": os.path.basename(meta)[: -len(META_SUFFIX)], "hash": digest})
    doc = {"collection": {
        "core:version": "1.0.0",
        "core:description": f"{count} synthetic captures of plan {plan.name}",
        "core:streams": streams,
    }}
    path = os.path.join(directory, plan.name + COLLECTION_SUFFIX)
    tmp = os.path.join(directory, f".{plan.name}.{secrets.token_hex(4)}.part")
    try:
        with open(tmp, "w", encoding="ascii") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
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

    Captures already complete there are kept, so an interrupted run resumes.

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
    _remove_stale(p, out)
    todo: list[int] = []
    kept: list[int] = []
    for i in range(count):
        (kept if is_complete(p, out, i) else todo).append(i)
    _check_kept(p, out, kept[:1] + kept[-1:])
    tally = _Tally(count - len(todo), count, progress)
    if workers > 1 or scheduler:
        _dask()  # a missing extra is said before any work
    if workers == 1 and not scheduler:
        for i in todo:
            render_one(p, out, i)
            tally.step()
    elif todo:
        rest = todo if scheduler else _first_here(p, out, todo, tally, workers)
        if rest:
            _render_on_dask(p, out, rest, tally, workers, scheduler, processes)
    collection = None
    if p.capture.file_type != "blue":
        collection = _collection(p, out, count)
    elif count and any(seg.signals for seg in p.segments):
        warnings.warn(f"{out}: BLUE captures have no metadata files, so no SigMF collection and no annotations",
                      SynthWarning, stacklevel=2)
    return DatasetResult(out, count, len(todo), collection)
