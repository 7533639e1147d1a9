"""A conversion into a SigMF archive: the recording is written in a scratch
folder beside the archive, packed under a temporary name and committed
(``io.staging``)."""

from __future__ import annotations

import dataclasses
import os

from ..base.facts import ARCHIVE_SUFFIX, DATA_SUFFIX, sidecar_path
from ..io import archive
from ..io.reader import Capture
from ..io.staging import Staging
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
        raise FileExistsError(f"{out} exists (give force=True to replace it)")
    check_folder(out)
    if os.path.exists(out) and os.path.samefile(out, cap.path):
        raise ConvertError(f"{out} is the input {name}; write the output elsewhere")
    stage = Staging(out, False, force=opts.force)
    try:
        data = os.path.join(stage.scratch(), rec + DATA_SUFFIX)
        result = run(cap, name, data, dataclasses.replace(opts, file_type="sigmf", force=False))
        archive.write(stage.path, rec, sidecar_path(data), data)
    except BaseException:
        stage.discard()
        raise
    stage.commit()
    result.path, result.meta_path = out, None
    return result
