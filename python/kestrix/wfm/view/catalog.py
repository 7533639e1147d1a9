"""The captures a viewer serves: exactly those named on its command line,
each with its annotation store (when its metadata can hold annotations) and
its overview, refined by one background thread."""

from __future__ import annotations

import math
import os
import threading
from dataclasses import dataclass, field
from typing import Any

from ..convert import band_capture, convert
from ..io.reader import Capture
from .store import AnnotationStore
from .tiles import Overview

CSV_LIMIT = 256 << 20  # bytes of parsed CSV values the viewer holds

NO_ANNOTATIONS = {
    "blue": "BLUE files cannot hold annotations; save the capture as SigMF to label it",
    "raw": "a headerless file without a SigMF sidecar cannot hold annotations; save the capture as SigMF to label it",
    "csv": "CSV text without a SigMF sidecar cannot hold annotations; save the capture as SigMF to label it",
    "npy": "a NumPy file cannot hold annotations; save the capture as SigMF to label it",
    "archive": "annotations inside a .sigmf archive are not edited in place; save the recording as a SigMF pair to label it",
}


def _finite(v: float | None) -> float | None:
    return v if v is not None and math.isfinite(v) else None


@dataclass(eq=False)
class Entry:
    """One served capture; ``id`` is its position on the command line."""

    id: int
    name: str
    cap: Capture
    store: AnnotationStore | None = None
    overview: Overview | None = None
    lock: threading.Lock = field(default_factory=threading.Lock)

    @property
    def why_read_only(self) -> str | None:
        if self.store is not None:
            return None
        if self.cap.recording is not None:
            return NO_ANNOTATIONS["archive"]
        return NO_ANNOTATIONS.get(self.cap.container, "this capture cannot hold annotations")

    def annotations(self) -> list[dict[str, Any]]:
        return self.store.annotations() if self.store else list(self.cap.annotations)

    def describe(self) -> dict[str, Any]:
        c = self.cap
        return {
            "id": self.id, "name": self.name, "container": c.container, "sample_type": c.sample_type,
            "endian": c.endian, "fs": _finite(c.fs), "fc": _finite(c.fc), "t0": _finite(c.t0),
            "datetime": c.datetime, "samples": c.sample_count, "recording": c.recording,
            "segments": c.captures, "global": c.global_meta,
            "keywords": [[k.tag, str(k.value)[:200]] for k in c.keywords],
            "annotations": len(self.annotations()), "editable": self.store is not None,
            "read_only_reason": self.why_read_only,
        }


def open_entry(i: int, cap: Capture) -> Entry:
    """The entry of a capture; CSV text is parsed once, here, so views read
    from memory rather than rescanning the text.

    Raises
    ------
    ValueError
        CSV text whose values would take more than CSV_LIMIT bytes of memory.
    """
    if cap.container == "csv":
        size = cap.sample_count * cap.wire.sample_bytes
        if size > CSV_LIMIT:
            raise ValueError(f"{cap.path}: CSV text of {cap.sample_count} samples is held in memory to be viewed,"
                             f" and {size >> 20} MiB is more than the {CSV_LIMIT >> 20} MiB the viewer takes;"
                             " convert it to SigMF first (wfm convert IN OUT.sigmf-data)")
        cap.raw  # noqa: B018 - parses and keeps the values
    name = os.path.basename(cap.path) + (f":{cap.recording}" if cap.recording else "")
    store = None
    if cap.meta_path and cap.recording is None:
        store = AnnotationStore(cap.meta_path, cap.sample_count)
    return Entry(i, name, cap, store, Overview(cap) if cap.sample_count else None)


def sigmf_name(cap: Capture, suffix: str = "") -> str:
    """The SigMF data file a capture is saved as, beside it: its name with
    the container's suffix replaced by ``suffix`` and .sigmf-data."""
    base = os.path.basename(cap.path)
    stem = base.split(".", 1)[0] if not base.startswith(".") else base
    return os.path.join(os.path.dirname(cap.path), f"{stem}{suffix}.sigmf-data")


def save_as_sigmf(entry: Entry) -> str:
    """Convert the capture to a SigMF pair beside it (never replacing a
    file) and serve that instead, with an annotation store; returns the new
    data file's name."""
    from ..io.reader import read

    out = sigmf_name(entry.cap, "-" + entry.cap.recording if entry.cap.recording else "")
    if os.path.exists(out) or os.path.exists(out[: -len("data")] + "meta"):
        raise FileExistsError(f"{os.path.basename(out)} exists already; open that one to label it")
    r = convert(entry.cap, out)
    cap = read(r.path)
    with entry.lock:
        entry.cap = cap
        entry.name = os.path.basename(cap.path)
        entry.store = AnnotationStore(cap.meta_path or "", cap.sample_count)
    return entry.name


def export_range(entry: Entry, start: int, count: int, band: tuple[float, float] | None = None,
                 baseband: bool = False) -> tuple[str, list[str]]:
    """Write samples [start, start + count) to a new SigMF pair beside the
    capture, metadata carried; with ``band`` (absolute Hz) only that band,
    kept in place or shifted to baseband and decimated (``band_capture``).
    Returns the new data file's name and what the export did not carry."""
    tag = f"-{start}-{count}"
    if band is not None:
        tag += f"-{band[0]:.0f}-{band[1]:.0f}Hz" + ("-bb" if baseband else "")
    out = sigmf_name(entry.cap, tag)
    if os.path.exists(out) or os.path.exists(out[: -len("data")] + "meta"):
        raise FileExistsError(f"{os.path.basename(out)} exists already")
    if band is None:
        r = convert(entry.cap, out, start=start, count=count)
        return os.path.basename(r.path), r.warnings
    src = band_capture(entry.cap, band[0], band[1], start=start, count=count, baseband=baseband)
    r = convert(src, out)
    return os.path.basename(r.path), src.notes + r.warnings


class Refiner:
    """One thread that refines the overviews of every entry in turn."""

    def __init__(self, entries: list[Entry]) -> None:
        self.entries = entries
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="wfm-view-overview", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def _run(self) -> None:
        for e in self.entries:
            if e.overview is None:
                continue
            try:
                for _ in e.overview.refine(self.stop):
                    pass
            except (OSError, ValueError):
                continue  # the quick picture stays; the views report the fault
            if self.stop.is_set():
                return

    def close(self) -> None:
        self.stop.set()
        self.thread.join(timeout=5)
