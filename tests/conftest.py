import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import bindings  # noqa: E402
from support.build import build_extension  # noqa: E402


@pytest.fixture(scope="session")
def ops():
    """Every entry of both modules, bound through the capsules."""
    return bindings.entries()


@pytest.fixture(scope="session")
def caller(tmp_path_factory):
    """A compiled caller built from the installed header: acquire/release of a record at
    an address, and calls of view-returning entries that hand back the pending error."""
    source = os.path.join(os.path.dirname(__file__), "support", "caller.c")
    return build_extension(source, "_zelkon_caller", tmp_path_factory.mktemp("caller"), ["-pthread"])
