"""The `inst` fixture of the launcher's end-to-end tests: an installation of
the example home in the test's temporary directory, cleaned up after it."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from launcherhome import Installation  # noqa: E402


@pytest.fixture
def inst(tmp_path):
    i = Installation(tmp_path)
    yield i
    i.cleanup()
