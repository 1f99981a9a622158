import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tamsor
from tamsor import TamsorError, _native

PACKAGE_DIR = Path(__file__).resolve().parents[1]

# The attributes built so far, in the order the module adds them.
ATTRIBUTES = [
    "engine_version",
    "FORMAT_VERSION",
    "Layout",
    "NativeSchema",
    "Param",
    "NativeQuery",
    "compile_query",
    "parse_query",
]
CLASSES = ["Layout", "NativeSchema", "Param", "NativeQuery"]
FUNCTIONS = ["engine_version", "compile_query", "parse_query"]


def run_python(script):
    """Runs a script in a fresh interpreter that imports from the source tree."""
    prelude = f"import sys; sys.path.insert(0, {str(PACKAGE_DIR)!r}); sys.path.insert(0, {str(PACKAGE_DIR / 'tests')!r})\n"
    out = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_engine_version_and_format():
    assert _native.engine_version() == "1.2.0"
    assert _native.FORMAT_VERSION == 6
    assert tamsor.engine_version is _native.engine_version


def test_attributes_are_listed_in_all_in_order():
    assert _native.__all__ == ATTRIBUTES
    public = [name for name in vars(_native) if not name.startswith("__")]
    assert public == ATTRIBUTES


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_bound_to_the_module(name):
    function = getattr(_native, name)
    assert function.__module__ == "tamsor._native"
    assert function.__self__ is _native


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("engine_version", "()", "The version of the engine inside the package."),
        (
            "compile_query",
            "(collection, filter, sort, offset, limit)",
            "The query on `collection` of `filter`, `sort`, `offset` and `limit`.",
        ),
        ("parse_query", "(text)", "A query in the query language, with `$0`, `$1` and on for its parameters."),
    ],
)
def test_function_signatures_and_docs(name, signature, doc):
    function = getattr(_native, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        (
            "Layout",
            "(class, fields)",
            "A Python class as a collection's objects or an embedded object: its\n"
            "fields, in the order the class declares them.",
        ),
        ("NativeSchema", "(version, collections)", "A schema, ready to open a file with."),
        (
            "Param",
            "(index)",
            "A parameter in place of a value, in a query that is prepared: each run\n"
            "gives its value. `Param(0)` is the first.",
        ),
        ("NativeQuery", None, "A query the engine has read, on one collection."),
    ],
)
def test_class_signatures_and_docs(name, signature, doc):
    cls = getattr(_native, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "tamsor._native"
    assert cls.__name__ == cls.__qualname__ == name


def test_param_index_getter_doc():
    assert _native.Param.index.__doc__ == "The parameter's number, from 0."


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_native, name),), {})


@pytest.mark.parametrize("name", CLASSES)
def test_instances_have_no_dict_or_weak_references(name):
    cls = getattr(_native, name)
    assert cls.__basicsize__ > object.__basicsize__
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert not cls.__flags__ & (1 << 14)  # takes no part in cyclic GC


@pytest.mark.parametrize("name", CLASSES)
def test_class_objects_are_not_frozen(name):
    cls = getattr(_native, name)
    cls.added_by_test = 1
    del cls.added_by_test


def test_native_query_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        _native.NativeQuery()


def test_instances_of_constructible_classes():
    assert isinstance(_native.Param(0), _native.Param)
    assert isinstance(_native.NativeSchema(1, []), _native.NativeSchema)
    assert isinstance(_native.Layout(object, []), _native.Layout)
    assert isinstance(_native.parse_query(""), _native.NativeQuery)


def test_classes_are_kept_for_the_process():
    out = run_python(
        """
        import tamsor._native as first
        del sys.modules["tamsor._native"]
        import importlib
        second = importlib.import_module("tamsor._native")
        print(second is not first, second.Layout is first.Layout, second.__all__ == first.__all__)
        """
    )
    assert out == "True True True"


def test_tamsor_error_carries_code_and_message():
    e = TamsorError("NOT_FOUND", "no database exists at `x`")
    assert e.args == ("NOT_FOUND", "no database exists at `x`")
    assert e.code == "NOT_FOUND"
    assert e.message == "no database exists at `x`"
    assert isinstance(e, Exception)


def test_second_interpreter_import_fails_cleanly():
    out = run_python(
        f"""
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
    assert out == "failed: ImportError"
