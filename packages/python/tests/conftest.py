import pytest

import _native_testing


@pytest.fixture
def nt():
    """The module with its test hooks: the same code as tamsor._native, with its
    own copies of the classes."""
    return _native_testing
