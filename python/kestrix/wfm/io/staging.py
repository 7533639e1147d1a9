"""Outputs written whole or not at all.

Every file the package writes (a capture and its metadata file, an
archive, a plot, a collection) is staged here:

* **One writer per output.** ``Staging`` takes an exclusive ``flock`` on a
  lock file ``.<name>.lock`` beside the output before anything else; a
  second writer to the same output, in this process or another, fails at
  once with ``FileExistsError`` ("... is being written by another
  process"). The kernel drops the lock when its holder dies, so a killed
  writer never blocks the next one. Without ``force`` the output's
  existence is checked under the lock, so of two writers of a new output
  at most one succeeds.
* **Temporary names that say their owner.** Data and metadata are written
  as ``.<name>.<host>.<pid>.<token>.part`` (keeping a ``.sigmf-data`` or
  ``.sigmf-meta`` suffix; a scratch folder adds ``.d``) in the output's
  folder, so a rename never crosses file systems. ``sweep`` removes such files whose process on this
  host is gone, and never another live writer's.
* **Commit.** The old metadata file is removed first, then the data is
  renamed into place, then the metadata: a reader finds the old pair, data
  without metadata (which describes nothing), or the new pair, never new
  data beside old metadata or the reverse. SIGINT and SIGTERM are held
  back for the few system calls of the commit, so an interrupt lands
  before it or after it.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import threading
from typing import Any, Protocol

from ..base.facts import DATA_SUFFIX, sidecar_path

NAME_ROOM = 150  # bytes of the output's own name kept in temporary names (NAME_MAX is 255)
_PART = re.compile(r"\.(?P<host>[A-Za-z0-9-]{1,32})\.(?P<pid>\d{1,10})\.[0-9a-f]{8}\.part(\.sigmf-(data|meta)|\.d)?")


class _Destroyable(Protocol):
    def destroy(self) -> None: ...


def _host() -> str:
    name = re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname())[:32]
    return name or "host"


def _short(base: str) -> str:
    """The output's name as temporary names hold it: shortened, with a
    digest of the whole, when it would push them past NAME_MAX."""
    if len(base.encode("utf-8", "surrogateescape")) <= NAME_ROOM:
        return base
    digest = hashlib.sha256(base.encode("utf-8", "surrogateescape")).hexdigest()[:12]
    cut = base.encode("utf-8", "surrogateescape")[: NAME_ROOM - 13].decode("utf-8", "ignore")
    return f"{cut}~{digest}"


def _stem(base: str) -> str:
    """The output's name as its temporary names begin: a SigMF data file's
    without its suffix, which they keep at their end."""
    return base[: -len(DATA_SUFFIX)] if base.endswith(DATA_SUFFIX) else base


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # EPERM: someone else's process, alive
        return True
    return True


def sweep(folder: str, base: str | None = None, *, starting: str = "") -> int:
    """Removes temporary files in ``folder`` left by writers on this host
    whose process is gone: those of output ``base`` when given, else those
    of every output whose name starts with ``starting``; returns how many."""
    prefix = "." + (_short(_stem(base)) if base is not None else starting)
    host, removed = _host(), 0
    with contextlib.suppress(FileNotFoundError):
        for entry in os.scandir(folder):
            if not entry.name.startswith(prefix):
                continue
            m = _PART.fullmatch(entry.name, len(prefix)) if base is not None else _PART.search(entry.name)
            if m is None or m.end() != len(entry.name):
                continue
            if m["host"] != host or _alive(int(m["pid"])):
                continue
            if entry.is_dir(follow_symlinks=False) and entry.name.endswith(".d"):
                shutil.rmtree(entry.path, ignore_errors=True)
                removed += 1
            elif entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)
                    removed += 1
    return removed


class Lock:
    """An exclusive lock on ``.<name>.lock`` in a folder, held until
    ``release``; FileExistsError when another writer holds it."""

    def __init__(self, folder: str, name: str, what: str) -> None:
        self.path = os.path.join(folder, f".{_short(name)}.lock")
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
            except OSError as e:  # name the output, not its lock file
                raise OSError(e.errno, e.strerror, what) from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                os.close(fd)
                if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise FileExistsError(errno.EEXIST, f"{what} is being written by another process") from None
                raise
            # the holder before us may have removed the file it locked
            try:
                same = os.path.samestat(os.fstat(fd), os.stat(self.path, follow_symlinks=False))
            except FileNotFoundError:
                same = False
            if same:
                self.fd: int | None = fd
                os.ftruncate(fd, 0)
                os.write(fd, f"{os.getpid()}\n".encode())
                return
            os.close(fd)

    def release(self) -> None:
        if self.fd is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)  # while still held: the next writer makes a fresh one
            os.close(self.fd)
            self.fd = None


@contextlib.contextmanager
def _signals_held() -> Any:
    """SIGINT and SIGTERM wait until the block ends (this thread)."""
    held = {signal.SIGINT, signal.SIGTERM}
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


class Staging:
    """An output written under temporary names beside its final ones:
    ``path`` for the data (keeping a ``.sigmf-data`` suffix), ``tmp_meta``
    for its metadata file when ``with_meta``. Holds the output's lock from
    construction until ``commit`` or ``discard``. Without ``force`` an
    existing output is FileExistsError. ``sweep`` first removes dead
    writers' leftovers of this output."""

    def __init__(self, out: str, with_meta: bool, *, force: bool = True, sweep_dead: bool = True) -> None:
        folder, base = os.path.split(out)
        self.folder = folder or "."
        self.out = out
        self.meta = sidecar_path(out) if with_meta else None
        self.lock = Lock(self.folder, base, out)
        try:
            if not force:
                for p in (out, self.meta):
                    if p and os.path.lexists(p):
                        raise FileExistsError(errno.EEXIST, f"{p} exists (give force=True to replace it)")
            if sweep_dead:
                sweep(self.folder, base)
        except BaseException:
            self.lock.release()
            raise
        owner = f"{_host()}.{os.getpid()}.{secrets.token_hex(4)}.part"
        name = f".{_short(_stem(base))}.{owner}" + (DATA_SUFFIX if base.endswith(DATA_SUFFIX) else "")
        self.path = os.path.join(folder, name)
        self.tmp_meta = sidecar_path(self.path) if with_meta else None

    def scratch(self) -> str:
        """A new folder beside the output, owned like the temporary files
        (swept with them) and removed by ``commit`` or ``discard``."""
        os.mkdir(self.path + ".d", 0o700)
        self.work: str | None = self.path + ".d"
        return self.path + ".d"

    def _drop_scratch(self) -> None:
        if getattr(self, "work", None):
            shutil.rmtree(self.path + ".d", ignore_errors=True)

    def commit(self) -> None:
        """Moves the staged files into place (see the module text) and
        releases the lock."""
        try:
            with _signals_held():
                if self.meta and self.tmp_meta:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(self.meta)  # never old metadata beside new data
                os.replace(self.path, self.out)
                if self.meta and self.tmp_meta:
                    os.replace(self.tmp_meta, self.meta)
        except BaseException:
            self.discard()
            raise
        self._drop_scratch()
        self.lock.release()

    def discard(self, writer: _Destroyable | None = None) -> None:
        """Drops an unfinished writer and the temporary files; releases the lock."""
        if writer is not None:
            with contextlib.suppress(OSError):
                writer.destroy()
        for p in (self.path, self.tmp_meta):
            if p:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(p)
        self._drop_scratch()
        self.lock.release()

    def __enter__(self) -> Staging:
        return self

    def __exit__(self, kind: Any, value: Any, tb: Any) -> None:
        if kind is not None:
            self.discard()

