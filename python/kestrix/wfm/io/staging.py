"""A capture written under temporary names beside its final ones and renamed
when complete: the data first, then the metadata, so an existing metadata
file always describes a complete capture."""

from __future__ import annotations

import contextlib
import os
import secrets

from wfm_writer import Writer

from ..base.facts import DATA_SUFFIX, sidecar_path


class Staging:
    """Hidden temporary names in the output's folder: ``path`` for the data
    (keeping a ``.sigmf-data`` suffix), ``tmp_meta`` for its sidecar."""

    def __init__(self, out: str, with_meta: bool) -> None:
        folder, base = os.path.split(out)
        token = secrets.token_hex(4)
        if base.endswith(DATA_SUFFIX):
            name = f".{base[: -len(DATA_SUFFIX)]}.{token}.part{DATA_SUFFIX}"
        else:
            name = f".{base}.{token}.part"
        self.out = out
        self.path = os.path.join(folder, name)
        self.meta = sidecar_path(out) if with_meta else None
        self.tmp_meta = sidecar_path(self.path) if with_meta else None

    def commit(self) -> None:
        os.replace(self.path, self.out)
        if self.tmp_meta and self.meta:
            os.replace(self.tmp_meta, self.meta)

    def discard(self, writer: Writer | None = None) -> None:
        """Drops an unfinished writer and both temporary files."""
        if writer is not None:
            with contextlib.suppress(OSError):
                writer.destroy()
        for p in (self.path, self.tmp_meta):
            if p:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(p)
