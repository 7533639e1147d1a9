"""WfmWriter module."""

import os
from types import TracebackType
from collections.abc import Mapping, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, final

import numpy.typing as npt

# the names the package's format facts define once
from kestrix.wfm.base.facts import ContainerName, EndianName, KeywordTypeCode, WireTypeName

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Number = SupportsIndex | SupportsFloat
# A JSON value: what json.dumps takes
_Json = str | int | float | bool | None | Sequence[Any] | Mapping[str, Any]

@final
class Writer:
    def __init__(
        self,
        path: _Path,
        fs: float,
        file_type: ContainerName = "raw",
        sample_type: WireTypeName = "cf32",
        endian: EndianName = "le",
        fc: float = 0.0,
        total: int = 0,
        headroom: float = 0.0,
        t0: float = 0.0,
        sidecar: object = True,
        *,
        release_gil: bool = False,
        rounding: Literal["truncate", "nearest"] = "truncate",
        checkpoint: float | None = None,
        durable: bool = False,
        global_index: SupportsIndex | None = None,
    ) -> None: ...
    def write(self, x: npt.ArrayLike) -> int: ...
    def write_stored(self, values: npt.NDArray[Any]) -> int: ...
    def flush(self) -> None: ...
    def track_clipping(self, on: int = 1) -> None: ...
    def add_keyword(
        self,
        tag: str,
        type: KeywordTypeCode,
        value: str | _Number | Sequence[_Number] | npt.NDArray[Any],
    ) -> None: ...
    def set_global_field(self, key: str, value: _Json) -> None: ...
    def add_capture(
        self,
        start: SupportsIndex | None = None,
        *,
        fc: float | None = None,
        t0: float | None = None,
        metadata: Mapping[str, _Json] | None = None,
    ) -> None: ...
    def add_annotation(
        self,
        start: SupportsIndex,
        length: SupportsIndex,
        *,
        label: str | None = None,
        comment: str | None = None,
        freq_lower: float | None = None,
        freq_upper: float | None = None,
        metadata: Mapping[str, _Json] | None = None,
    ) -> None: ...
    def mark_gap(self, lost: SupportsIndex) -> None: ...
    def checkpoint(self) -> None: ...
    @property
    def samples_lost(self) -> int: ...
    def close(self) -> None: ...
    def destroy(self) -> None: ...
    def __enter__(self) -> "Writer": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc: BaseException | None = None,
        tb: TracebackType | None = None,
        /,
    ) -> None: ...
    @property
    def clip_fraction(self) -> float: ...
    @property
    def peak_dbfs(self) -> float: ...
    @property
    def clipped(self) -> bool: ...

def write_blue_header(
    path: _Path,
    fs: float,
    sample_type: WireTypeName = "cf32",
    endian: EndianName = "le",
    fc: float = 0.0,
    data_start: float = 0.0,
    total: int = 0,
    detached: int = 1,
    t0: float = 0.0,
) -> None: ...
