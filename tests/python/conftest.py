from pathlib import Path

import pytest


@pytest.fixture
def cap(tmp_path: Path) -> Path:
    """Path of a capture in a fresh directory."""
    return tmp_path / "cap.raw"
