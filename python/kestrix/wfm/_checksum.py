"""core:sha512: checking a recording's stated digest and writing one."""

from __future__ import annotations

import hashlib
import json
import os
from typing import Any

from ._blue import FormatError

BLOCK = 1 << 22


def digest(path: str, offset: int = 0, size: int | None = None) -> str:
    """SHA-512 of ``size`` bytes of a file from ``offset`` (to its end when None)."""
    h = hashlib.sha512()
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        f.seek(offset)
        left = os.fstat(f.fileno()).st_size - offset if size is None else size
        while left > 0:
            got = f.readinto(view[: min(BLOCK, left)])
            if not got:
                break
            h.update(view[:got])
            left -= got
    return h.hexdigest()


def verify(cap: Any, strict: bool) -> None:
    """Compares the data with the stated core:sha512 and records the outcome
    in ``cap.verified``; a mismatch raises FormatError when ``strict``, else
    warns."""
    if cap.sha512 is None:
        return
    offset, size = cap.data_extent or (0, None)
    got = digest(cap.path, offset, size)
    cap.verified = got == cap.sha512.strip().lower()
    if cap.verified:
        return
    where = f"recording {cap.recording}" if cap.recording else "the data"
    msg = f"{where} does not match its core:sha512 (computed {got[:16]}..., stated {cap.sha512[:16]}...)"
    if strict:
        raise FormatError(cap.path, msg)
    from .reader import _warn

    _warn(f"{cap.path}: {msg}")


class Follower:
    """Hashes a file while a writer appends to it: call ``update()`` after
    each flush, ``finish()`` after close. What is hashed is what reached the
    file, read back from the page cache."""

    def __init__(self, path: str):
        self.f = open(path, "rb")  # noqa: SIM115
        self.h = hashlib.sha512()

    def update(self) -> None:
        while block := self.f.read(BLOCK):
            self.h.update(block)

    def finish(self) -> str:
        self.update()
        self.close()
        return self.h.hexdigest()

    def close(self) -> None:
        self.f.close()


def record(meta: str, sha512: str) -> None:
    """Adds core:sha512 to the global object of a metadata file."""
    with open(meta, "rb") as f:
        doc = json.load(f)
    doc["global"]["core:sha512"] = sha512
    with open(meta, "w", encoding="ascii") as f:
        f.write(json.dumps(doc, separators=(",", ":")))
