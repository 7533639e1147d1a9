"""A conversion into a SigMF archive: the recording is written in a hidden
folder beside the archive, packed under a temporary name and renamed."""

from __future__ import annotations

import dataclasses
import os
import shutil
import tempfile

from ..base.facts import ARCHIVE_SUFFIX, DATA_SUFFIX, sidecar_path
from ..io import archive
from ..io.reader import Capture
from .options import Options
from .preflight import check_folder
from .result import ConversionResult, ConvertError
from .run import run


def run_to_archive(cap: Capture, name: str, out: str, opts: Options) -> ConversionResult:
    """Converts ``cap`` into the archive ``out``."""
    rec = os.path.basename(out)[: -len(ARCHIVE_SUFFIX)]
    if not rec or rec.startswith("."):
        raise ConvertError(f"{out!r}: an archive needs a name before {ARCHIVE_SUFFIX}")
    if os.path.isdir(out):
        raise ConvertError(f"{out} is a directory")
    if os.path.lexists(out) and not opts.force:
        raise FileExistsError(f"{out} exists (use --force to replace it)")
    check_folder(out)
    work = tempfile.mkdtemp(prefix=f".{rec}.", suffix=".part", dir=os.path.dirname(out) or ".")
    try:
        data = os.path.join(work, rec + DATA_SUFFIX)
        result = run(cap, name, data, dataclasses.replace(opts, file_type="sigmf", force=False))
        packed = os.path.join(work, rec + ARCHIVE_SUFFIX)
        archive.write(packed, rec, sidecar_path(data), data)
        os.replace(packed, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result.path, result.meta_path = out, None
    return result
