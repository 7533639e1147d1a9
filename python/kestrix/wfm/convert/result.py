"""What a conversion returns."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field

from ..base.errors import ConversionWarning, ConvertError

__all__ = ["ConversionResult", "ConversionWarning", "ConvertError", "Progress"]

# progress(phase, done, total), called after each block
Progress = Callable[[str, int, int], None]


@dataclass
class ConversionResult:
    path: str  # the data file written
    meta_path: str | None  # its metadata file, if any
    container: str
    sample_type: str
    endian: str
    samples: int
    exact: bool  # stored values copied bit for bit
    headroom: float
    peak_dbfs: float
    clipped: bool
    clip_fraction: float
    changed: int = 0  # components the float path changed (cf64, ci32 inputs)
    largest_change: float = 0.0  # at unit scale for cf64, in LSB for ci32
    warnings: list[str] = field(default_factory=list)

    def note(self, msg: str) -> None:
        """Records a warning; convert() warns it at its caller."""
        self.warnings.append(msg)
