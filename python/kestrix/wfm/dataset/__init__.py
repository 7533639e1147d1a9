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
import os
import re
import secrets
import sys
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from ..base.facts import META_SUFFIX, sidecar_path
from ..synth import Plan, SynthWarning, _as_plan, metadata, synthesize

SUFFIX = {"sigmf": ".sigmf-data", "raw": ".raw", "csv": ".csv", "blue": ".blue"}
COLLECTION_SUFFIX = ".sigmf-collection"
EXTRA = "kestrix-wfm[dask]"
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


def _dask_client(workers: int, scheduler: str | None, processes: bool) -> Any:
    try:
        import dask.distributed as _dd
    except ImportError:
        raise RuntimeError(f"rendering on Dask needs the dask extra: pip install '{EXTRA}'") from None
    dd: Any = _dd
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
    """Renders captures 0 .. count-1 of a plan into `directory`.

    One worker renders in this process; more start a local Dask cluster
    (worker processes unless `processes` is False), and `scheduler` connects
    to a running one whose workers see the same directory.  `progress` is
    called with (done, total) as captures complete."""
    p = _as_plan(plan)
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
    done = count - len(todo)
    if progress:
        progress(done, count)
    if todo and workers == 1 and not scheduler:
        for i in todo:
            render_one(p, out, i)
            done += 1
            if progress:
                progress(done, count)
    elif todo:
        client = _dask_client(workers, scheduler, processes)
        try:
            dd: Any = sys.modules["dask.distributed"]
            futures = client.map(render_one, [p] * len(todo), [out] * len(todo), todo, pure=False)
            for fut in dd.as_completed(futures):
                fut.result()
                done += 1
                if progress:
                    progress(done, count)
        finally:
            cluster = getattr(client, "cluster", None)
            client.close()
            if cluster is not None and not scheduler:
                cluster.close()
    collection = None
    if p.capture.file_type != "blue":
        collection = _collection(p, out, count)
    elif count and any(seg.signals for seg in p.segments):
        warnings.warn(f"{out}: BLUE captures have no metadata files, so no SigMF collection and no annotations",
                      SynthWarning, stacklevel=2)
    return DatasetResult(out, count, len(todo), collection)
