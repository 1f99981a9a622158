import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tamsor
from tamsor import TamsorError, _native

PACKAGE_DIR = Path(__file__).resolve().parents[1]


def test_engine_version_and_format():
    assert _native.engine_version() == "1.2.0"
    assert _native.FORMAT_VERSION == 6
    assert tamsor.engine_version is _native.engine_version


def test_attributes_are_listed_in_all_in_order():
    assert _native.__all__[:2] == ["engine_version", "FORMAT_VERSION"]
    for name in _native.__all__:
        assert hasattr(_native, name)


def test_functions_are_bound_to_the_module():
    assert _native.engine_version.__module__ == "tamsor._native"
    assert _native.engine_version.__self__ is _native


def test_tamsor_error_carries_code_and_message():
    e = TamsorError("NOT_FOUND", "no database exists at `x`")
    assert e.args == ("NOT_FOUND", "no database exists at `x`")
    assert e.code == "NOT_FOUND"
    assert e.message == "no database exists at `x`"
    assert isinstance(e, Exception)


def test_second_interpreter_import_fails_cleanly():
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(PACKAGE_DIR)!r})
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import sys; sys.path.insert(0, {str(PACKAGE_DIR)!r}); import tamsor._native")
        except interpreters.ExecutionFailed as e:
            print("failed:", e.excinfo.type.__name__)
        else:
            print("imported")
        interp.close()
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "failed: ImportError"
