"""Param(index): a value object for a query parameter."""

import pytest

from test_module import run_python
from tamsor._native import Param


@pytest.mark.parametrize("index", [0, 1, 4294967295])
def test_construct_and_read(index):
    p = Param(index)
    assert p.index == index
    assert type(p.index) is int
    assert repr(p) == f"param({index})"


def test_index_conversion():
    assert Param(True).index == 1

    class Index:
        def __index__(self):
            return 9

    assert Param(Index()).index == 9


@pytest.mark.parametrize("given", [1.0, "1", None])
def test_non_integers_are_type_errors(given):
    with pytest.raises(TypeError):
        Param(given)


def test_equality_and_hashing():
    assert Param(2) == Param(2)
    assert not Param(2) != Param(2)
    assert Param(2) != Param(3)
    assert hash(Param(2)) == hash(Param(2))
    assert Param(2) != 2
    assert not Param(2) == 2
    assert len({Param(1), Param(1), Param(2)}) == 2
    assert {Param(5): "x"}[Param(5)] == "x"


def test_no_ordering():
    with pytest.raises(TypeError):
        Param(1) < Param(2)  # noqa: B015


def test_the_index_is_read_only():
    with pytest.raises(AttributeError):
        Param(1).index = 2


def test_the_hash_is_siphash13_of_the_index_with_a_zero_key():
    # With hash randomisation off, the interpreter hashes bytes with the same
    # function and key: the Param of i hashes as i's four bytes, little-endian.
    script = """
        import os, struct
        from tamsor._native import Param
        print(all(hash(Param(i)) == hash(struct.pack("<I", i)) for i in (0, 1, 2, 255, 65536, 4294967295)))
        print(hash(Param(7)))
    """
    import os
    import subprocess
    import sys
    import textwrap

    from test_module import PACKAGE_DIR

    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=str(PACKAGE_DIR))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    same, seven = out.stdout.split()
    assert same == "True"
    # And it does not depend on the interpreter's own seed.
    assert int(run_python("from tamsor._native import Param; print(hash(Param(7)))")) == int(seven)
