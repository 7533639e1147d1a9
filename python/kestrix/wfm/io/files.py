"""Opening the files a capture is read from: regular files only, bounded reads.

Every file the reader opens may come from elsewhere. A FIFO would block an
open or a read forever and a device such as /dev/zero never ends, so only
regular files are read, and the check never blocks: the file is opened
non-blocking and tested with fstat before the first byte is read.
"""

from __future__ import annotations

import os
import stat
from typing import BinaryIO

from ..base.errors import FormatError

# The most a metadata document may hold.
METADATA_LIMIT = 64 << 20
# The most a BLUE extended header may hold: its values become Python objects
# of up to about 18 times their size.
EXT_HEADER_LIMIT = 16 << 20


def _kind(mode: int) -> str:
    for test, name in (
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    ):
        if test(mode):
            return name
    return "not a regular file"


def _refuse(path: str, mode: int) -> FormatError:
    return FormatError(path, f"is {_kind(mode)}, not a regular file")


def regular_size(path: str) -> int:
    """Size of a regular file; FormatError for anything else."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        raise _refuse(path, st.st_mode)
    return st.st_size


def open_regular(path: str) -> BinaryIO:
    """Open a regular file for unbuffered binary reading, without blocking."""
    regular_size(path)  # a socket cannot even be opened: name what it is first
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        # the name may have been replaced since the stat: test what was opened
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise _refuse(path, st.st_mode)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise


def read_head(path: str, n: int) -> bytes:
    """Up to the first n bytes of a regular file."""
    with open_regular(path) as f:
        return read_upto(f, n)


def read_upto(f: BinaryIO, n: int) -> bytes:
    """Read until n bytes or the end of the file."""
    parts = []
    while n > 0:
        b = f.read(n)
        if not b:
            break
        parts.append(b)
        n -= len(b)
    return b"".join(parts)


def read_limited(path: str, what: str, limit: int = METADATA_LIMIT) -> bytes:
    """The whole of a small file, refused (FormatError) above the limit."""
    with open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        if size > limit:
            raise FormatError(path, f"{what} of {size} bytes exceeds the {limit >> 20} MiB limit")
        data = read_upto(f, limit + 1)
    if len(data) > limit:
        raise FormatError(path, f"{what} grew past the {limit >> 20} MiB limit while it was read")
    return data


def shrank(path: str, where: str) -> OSError:
    """The error for a file that ends before the data it was opened with."""
    return OSError(f"{path}: the file shrank while it was read (it ends before {where})")


def pread_into(f: BinaryIO, offset: int, buf: memoryview) -> int:
    """Fill buf from offset; returns the bytes read, fewer only at the end of the file."""
    fd = f.fileno()
    done = 0
    total = len(buf)
    while done < total:
        n = os.preadv(fd, [buf[done:]], offset + done)
        if n == 0:
            break
        done += n
    return done
