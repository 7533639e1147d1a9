"""SigMF collections (``.sigmf-collection``): the recordings a collection
lists, each found beside it and checked against the SHA-512 the collection
states for its metadata file."""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass

from ..base.errors import FormatError
from ..base.facts import META_SUFFIX
from .files import read_limited

COLLECTION_SUFFIX = ".sigmf-collection"
MAX_STREAMS = 1 << 20


@dataclass(frozen=True)
class Stream:
    """One recording a collection lists."""

    name: str  # the recording's base name, as the collection states it
    meta: str  # its metadata file, beside the collection
    hash: str | None  # the SHA-512 the collection states for that file

    def matches(self) -> bool | None:
        """Whether the metadata file has the stated hash (None: none stated)."""
        if self.hash is None:
            return None
        return hashlib.sha512(read_limited(self.meta, "metadata file")).hexdigest() == self.hash.lower()


def split_ref(path: str) -> tuple[str, str] | None:
    """``x.sigmf-collection:NAME`` -> (collection path, NAME) when it exists."""
    base, sep, name = path.rpartition(":")
    if sep and name and base.endswith(COLLECTION_SUFFIX) and os.path.isfile(base):
        return base, name
    return None


def streams(path: str) -> list[Stream]:
    """The recordings ``path`` lists, in its order. Each name must be a plain
    file name: a collection names only recordings in its own folder."""
    try:
        doc = json.loads(read_limited(path, "collection file"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise FormatError(path, f"not a JSON collection ({e})") from None
    listed = doc.get("collection", {}).get("core:streams") if isinstance(doc, dict) else None
    if not isinstance(listed, list):
        raise FormatError(path, "no collection.core:streams list")
    if len(listed) > MAX_STREAMS:
        raise FormatError(path, f"lists {len(listed)} recordings; at most {MAX_STREAMS} are read")
    folder = os.path.dirname(path)
    out = []
    for i, s in enumerate(listed):
        name = s.get("name") if isinstance(s, dict) else None
        if not isinstance(name, str) or not name or os.path.basename(name) != name or name in (".", ".."):
            raise FormatError(path, f"core:streams[{i}] has no plain recording name")
        h = s.get("hash")
        out.append(Stream(name, os.path.join(folder, name + META_SUFFIX), h if isinstance(h, str) else None))
    return out


def choose(path: str, name: str | None) -> Stream:
    """The recording ``name`` of a collection, or its only one."""
    listed = streams(path)
    if name is None:
        if len(listed) != 1:
            shown = ", ".join(s.name for s in listed[:5]) + (", ..." if len(listed) > 5 else "")
            raise FormatError(path, f"lists {len(listed)} recordings ({shown}); choose one as {path}:NAME"
                              " or with recording=")
        return listed[0]
    for s in listed:
        if s.name == name:
            return s
    raise FormatError(path, f"lists no recording {name!r}")
