"""Capture writer for complex baseband (I/Q) samples, and its reader."""

from wfm_writer import Writer, write_blue_header

from ._version import __version__
from .io.reader import Capture, CaptureWarning, FormatError, Keyword, read, sidecar_path
from .convert import ConversionResult, ConversionWarning, ConvertError, convert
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
    "record",
    "RecordError",
    "RecordResult",
]
