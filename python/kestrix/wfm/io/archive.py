"""SigMF archives: recordings inside an uncompressed tar, read in place.

The tar headers are parsed here rather than by ``tarfile`` so that every
input bound is ours: at most MAX_ENTRIES headers, extended (pax / GNU
long-name) records of at most MAX_EXTENDED bytes, metadata members within
the reader's metadata limit. A member's extended records together hold at
most MAX_EXTENDED bytes and the whole archive's at most MAX_EXTENDED_TOTAL,
so a run of extended headers cannot pile up state. A size that no file can
have (2^63 bytes or more) is refused. The archive itself must be a regular
file. Only regular members count; links, devices and names that are
absolute or climb out with ".." are ignored, and a sparse member (whose
stored bytes are not its contents) is refused. Nothing is ever extracted:
samples are read at the data member's offset inside the archive.
"""

from __future__ import annotations

import functools
import os
import posixpath
import tarfile
from typing import Any, NamedTuple

from ..base.errors import FormatError
from ..base.facts import ARCHIVE_SUFFIX, DATA_SUFFIX, META_SUFFIX
from .files import METADATA_LIMIT, open_regular, pread_into, read_head

BLOCK = 512
MAX_ENTRIES = 4096
MAX_EXTENDED = 1 << 20  # extended records of one member
MAX_EXTENDED_TOTAL = 16 << 20  # extended records of the whole archive
MAX_OFFSET = (1 << 63) - 1  # no file reaches this far
_REGULAR = (b"0", b"\0", b"7")


class Member(NamedTuple):
    name: str
    offset: int  # of the member's data in the archive
    size: int


class Recording(NamedTuple):
    name: str
    meta: Member
    data: Member | None


def looks_like_archive(head: bytes) -> bool:
    return len(head) >= BLOCK and head[257:262] == b"ustar"


def _checksum_ok(hdr: bytes) -> bool:
    try:
        stated = int(hdr[148:156].strip(b" \0") or b"0", 8)
    except ValueError:
        return False
    return stated == sum(hdr[:148]) + 8 * 32 + sum(hdr[156:BLOCK])


def _number(path: str, field: bytes) -> int:
    if field[:1] in (b"\x80", b"\xff"):  # base-256 (GNU) for large sizes
        value = int.from_bytes(field[1:], "big")
        if field[0] == 0xFF:
            raise FormatError(path, "archive member with a negative size")
        return value
    try:
        return int(field.strip(b" \0") or b"0", 8)
    except ValueError:
        raise FormatError(path, f"archive header field {field!r} is not a number") from None


def _bounded(path: str, at: int, length: int) -> int:
    """A member size whose data, starting at byte ``at``, lies within any
    file's reach."""
    if at + length > MAX_OFFSET:
        raise FormatError(path, f"archive member at byte {at} states a size of {length} bytes, beyond any file")
    return length


def _text(field: bytes) -> str:
    return field.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def _pax(path: str, data: bytes) -> dict[str, str]:
    """Records "LEN key=value\\n" of a pax extended header."""
    out = {}
    pos = 0
    while pos < len(data) and data[pos] != 0:
        space = data.find(b" ", pos)
        try:
            length = int(data[pos:space])
        except ValueError:
            raise FormatError(path, "malformed pax record in the archive") from None
        if space < 0 or length <= space - pos or pos + length > len(data):
            raise FormatError(path, "malformed pax record in the archive")
        key, _, value = data[space + 1 : pos + length - 1].partition(b"=")
        out[key.decode("utf-8", "replace")] = value.decode("utf-8", "surrogateescape")
        pos += length
    return out


def _safe(name: str) -> str | None:
    norm = posixpath.normpath(name)
    if norm.startswith("/") or norm == ".." or norm.startswith("../") or "\0" in norm:
        return None
    return norm


def members(path: str) -> tuple[list[Member], int]:
    """The regular members of the tar archive at ``path``, and its size."""
    st = os.stat(path)
    return _members(path, st.st_ino, st.st_size, st.st_mtime_ns)


@functools.lru_cache(maxsize=4)
def _members(path: str, *identity: int) -> tuple[list[Member], int]:
    # cached by file identity: listing an archive's recordings and opening
    # each one then reads its headers once, not once per recording
    out: list[Member] = []
    with open_regular(path) as f:
        size = os.fstat(f.fileno()).st_size
        pos = 0
        ext = _Extended(path, size)
        for _ in range(MAX_ENTRIES):
            hdr = _read_at(f, pos, BLOCK)
            if len(hdr) < BLOCK or hdr == bytes(BLOCK):
                return out, size
            if not _checksum_ok(hdr):
                raise FormatError(path, f"damaged archive header at byte {pos}")
            kind = hdr[156:157]
            data_at = pos + BLOCK
            length = _bounded(path, data_at, _number(path, hdr[124:136]))
            pos = data_at + -(-length // BLOCK) * BLOCK
            if kind in (b"x", b"g", b"L"):
                ext.add(kind, _read_at(f, data_at, ext.check(data_at, length)))
                continue
            pending = ext.take()
            name = _text(hdr[:100])
            if hdr[257:262] == b"ustar" and hdr[345:500].strip(b"\0"):
                name = _text(hdr[345:500]) + "/" + name
            name = pending.get("path", name)
            if "size" in pending:
                length = _bounded(path, data_at, _pax_size(path, pending["size"]))
                pos = data_at + -(-length // BLOCK) * BLOCK
            safe = _safe(name)
            if kind in _REGULAR and safe is not None:
                if any(k.startswith("GNU.sparse.") for k in pending):
                    raise FormatError(path, f"archive member {safe} is sparse; its holes cannot be read in place")
                out.append(Member(safe, data_at, length))
        raise FormatError(path, f"archive has more than {MAX_ENTRIES} entries")


def _pax_size(path: str, text: str) -> int:
    if not (text.isdigit() and len(text) <= 20):
        raise FormatError(path, f"malformed pax size {text[:24]!r} in the archive")
    return int(text)


class _Extended:
    """The extended records that apply to the next member, within their
    bounds: MAX_EXTENDED bytes per member, MAX_EXTENDED_TOTAL per archive."""

    def __init__(self, path: str, size: int) -> None:
        self.path, self.size = path, size
        self.pending: dict[str, str] = {}
        self.member = 0
        self.total = 0

    def check(self, at: int, length: int) -> int:
        self.member += length
        self.total += length
        if self.member > MAX_EXTENDED or at + length > self.size:
            raise FormatError(self.path, f"archive extended header of {length} bytes at byte {at}"
                              f" ({self.member} bytes for one member, at most {MAX_EXTENDED})")
        if self.total > MAX_EXTENDED_TOTAL:
            raise FormatError(self.path, f"archive extended headers exceed {MAX_EXTENDED_TOTAL >> 20} MiB in all")
        return length

    def add(self, kind: bytes, data: bytes) -> None:
        if kind == b"x":
            self.pending.update(_pax(self.path, data))
        elif kind == b"L":
            self.pending["path"] = _text(data)

    def take(self) -> dict[str, str]:
        out, self.pending, self.member = self.pending, {}, 0
        return out


def recordings(path: str) -> dict[str, Recording]:
    """The archive's recordings by name: each ``.sigmf-meta`` member with its
    data member (``<same stem>.sigmf-data``, else the member its
    ``core:dataset`` names in the same folder, found when opened)."""
    found, _ = members(path)
    by_name = {m.name: m for m in found}
    recs: dict[str, Recording] = {}
    stems = [m.name[: -len(META_SUFFIX)] for m in found if m.name.endswith(META_SUFFIX)]
    short = [posixpath.basename(s) for s in stems]
    for stem, base in zip(stems, short):
        name = base if short.count(base) == 1 else stem
        recs[name] = Recording(name, by_name[stem + META_SUFFIX], by_name.get(stem + DATA_SUFFIX))
    return recs


def split_ref(path: str) -> tuple[str, str] | None:
    """``ARCHIVE:NAME`` -> (archive path, NAME) when ARCHIVE is an existing
    archive: one named ``.sigmf``, or any regular file with a tar header.
    The first such colon counts, so NAME may hold colons of its own."""
    at = path.find(":")
    while at > 0:
        base, name = path[:at], path[at + 1 :]
        if name and os.path.isfile(base):
            if base.endswith(ARCHIVE_SUFFIX) or _has_tar_header(base):
                return base, name
        at = path.find(":", at + 1)
    return None


def _has_tar_header(path: str) -> bool:
    try:
        return looks_like_archive(read_head(path, BLOCK))
    except (OSError, ValueError):
        return False


def choose(path: str, name: str | None) -> Recording:
    recs = recordings(path)
    if not recs:
        raise FormatError(path, "a tar archive without any .sigmf-meta member")
    if name is None:
        if len(recs) > 1:
            raise FormatError(
                path, f"holds {len(recs)} recordings ({', '.join(recs)}); choose one as {path}:NAME"
            )
        return next(iter(recs.values()))
    if name not in recs:
        raise FormatError(path, f"no recording {name!r} (it holds {', '.join(recs)})")
    return recs[name]


def _read_at(f: Any, offset: int, n: int) -> bytes:
    buf = bytearray(n)
    got = pread_into(f, offset, memoryview(buf))
    return bytes(buf[:got])


def read_member(path: str, member: Member, limit: int | None = None) -> bytes:
    """A metadata member's bytes, refused (FormatError) above the limit
    (the reader's metadata limit unless given)."""
    limit = METADATA_LIMIT if limit is None else limit
    if member.size > limit:
        raise FormatError(
            path, f"member {member.name} of {member.size} bytes exceeds the {limit >> 20} MiB metadata limit"
        )
    with open_regular(path) as f:
        data = _read_at(f, member.offset, member.size)
    if len(data) != member.size:
        raise FormatError(path, f"truncated: member {member.name} ends past the end of the archive")
    return data


def dataset_member(path: str, rec: Recording, dataset: str | None) -> Member:
    if rec.data is not None:
        return rec.data
    found, _ = members(path)
    if dataset and "/" not in dataset and dataset not in ("", ".", ".."):
        want = posixpath.join(posixpath.dirname(rec.meta.name), dataset)
        for m in found:
            if m.name == want:
                return m
    raise FormatError(path, f"recording {rec.name} has no data member")


def write(path: str, name: str, meta: str, data: str) -> None:
    """Packs a recording's two files into a new archive at ``path`` as
    ``NAME/NAME.sigmf-meta`` and ``NAME/NAME.sigmf-data``."""
    with open(path, "xb") as out, tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for src, suffix in ((meta, META_SUFFIX), (data, DATA_SUFFIX)):
            info = tar.gettarinfo(src, arcname=f"{name}/{name}{suffix}")
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            with open(src, "rb") as f:
                tar.addfile(info, f)
