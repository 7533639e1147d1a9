"""core:sha512: checking a recording's stated digest and taking one while writing."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Callable
from typing import Any

from ..base.errors import FormatError, warn
from .files import open_regular, pread_into, shrank

BLOCK = 1 << 22


def digest(path: str, offset: int = 0, size: int | None = None,
           progress: Callable[[int, int], None] | None = None) -> str:
    """SHA-512 of ``size`` bytes of a regular file from ``offset`` (to its
    end when None); OSError when the file ends before them. ``progress`` is
    called with the bytes done and the total after each block."""
    h = hashlib.sha512()
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    with open_regular(path) as f:
        total = max(0, os.fstat(f.fileno()).st_size - offset) if size is None else size
        done = 0
        while done < total:
            want = min(BLOCK, total - done)
            got = pread_into(f, offset + done, view[:want])
            h.update(view[:got])
            done += got
            if got < want:
                raise shrank(path, f"byte {offset + total} of the data its checksum covers")
            if progress is not None:
                progress(done, total)
    return h.hexdigest()


def _check(cap: Any, progress: Callable[[int, int], None] | None) -> str | None:
    """The data's digest (None when no digest is stated), the outcome
    recorded in ``cap.verified``."""
    if cap.sha512 is None:
        return None
    offset, size = cap.data_extent or (0, None)
    got = digest(cap.path, offset, size, progress)
    cap.verified = got == cap.sha512.strip().lower()
    return got


def matches(cap: Any, progress: Callable[[int, int], None] | None = None) -> bool | None:
    """Whether the data match the stated core:sha512 (None: none stated)."""
    return None if _check(cap, progress) is None else bool(cap.verified)


def verify(cap: Any, strict: bool, progress: Callable[[int, int], None] | None = None) -> None:
    """Compares the data with the stated core:sha512 and records the outcome
    in ``cap.verified``; a mismatch raises FormatError when ``strict``, else
    warns."""
    got = _check(cap, progress)
    if got is None or cap.verified:
        return
    where = f"recording {cap.recording}" if cap.recording else "the data"
    msg = f"{where} does not match its core:sha512 (computed {got[:16]}..., stated {cap.sha512[:16]}...)"
    if strict:
        raise FormatError(cap.path, msg)
    warn(f"{cap.path}: {msg}")


class Follower:
    """Hashes a file while a writer appends to it: call ``update()`` after
    each flush, ``finish()`` after close. What is hashed is what reached the
    file, read back from the page cache."""

    def __init__(self, path: str):
        self.f = open(path, "rb")  # noqa: SIM115  (our own output, just created)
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
