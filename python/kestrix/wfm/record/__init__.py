"""``wfm record``: a live stream from a receiver into rotating, crash-safe
captures, with every lost sample counted."""

from .recorder import RecordError, record
from .sources import RecordWarning
from .summary import RecordResult

__all__ = ["record", "RecordError", "RecordResult", "RecordWarning"]
