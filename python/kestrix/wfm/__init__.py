"""Capture writer for complex baseband (I/Q) samples, and its reader."""

from wfm_writer import Writer, write_blue_header

from ._version import __version__
from .base.errors import (
    CaptureWarning,
    ConversionWarning,
    ConvertError,
    FormatError,
    PlanError,
    SynthWarning,
    WfmError,
    WfmWarning,
)
from .convert import ConversionResult, convert
from .io.reader import Capture, Keyword, read, sidecar_path
from .record import RecordError, RecordResult, record

__all__ = [
    "__version__",
    "Writer",
    "write_blue_header",
    "read",
    "Capture",
    "CaptureWarning",
    "FormatError",
    "Keyword",
    "sidecar_path",
    "convert",
    "ConversionResult",
    "ConversionWarning",
    "ConvertError",
    "PlanError",
    "SynthWarning",
    "WfmError",
    "WfmWarning",
    "record",
    "RecordError",
    "RecordResult",
]
