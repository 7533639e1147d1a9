"""A PyTorch ``Dataset`` over dataset windows (the torch extra)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Protocol

import numpy as np

from ..base.errors import MissingExtra

class WindowSource(Protocol):
    """What the adapter reads: ``load()``'s windows."""

    @property
    def classes(self) -> list[Any]: ...

    def __len__(self) -> int: ...

    def __getitem__(self, i: int) -> tuple[np.ndarray, Any]: ...


def _torch() -> Any:
    try:
        import torch  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        raise MissingExtra("the PyTorch adapter", "torch") from None
    return torch


class TorchWindows:
    """Item ``i`` is ``(x, y)``: ``x`` a float32 tensor of shape (2, n), I
    above Q, and ``y`` the class index of the label in `classes`."""

    def __init__(self, windows: WindowSource, classes: Sequence[Any] | None = None):
        self.torch = _torch()
        self.windows = windows
        self.classes = list(classes) if classes is not None else windows.classes
        self._index = {repr(c): k for k, c in enumerate(self.classes)}

    def __len__(self) -> int:
        return len(self.windows)

    def __getitem__(self, i: int) -> tuple[Any, Any]:
        x, label = self.windows[i]
        iq = np.stack([x.real, x.imag]).astype(np.float32)
        k = self._index.get(repr(label))
        if k is None:
            raise KeyError(f"window {i}: label {label!r} is not among the classes")
        return self.torch.from_numpy(iq), self.torch.tensor(k, dtype=self.torch.int64)
