"""core:sha512: checking a recording's stated digest and taking one while writing."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Callable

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
