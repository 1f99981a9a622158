import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tamsor
from tamsor import TamsorError, _native

PACKAGE_DIR = Path(__file__).resolve().parents[1]

# The module's attributes, in the order the module adds them.
ATTRIBUTES = [
    "engine_version",
    "FORMAT_VERSION",
    "Layout",
    "NativeSchema",
    "Param",
    "NativeQuery",
    "compile_query",
    "parse_query",
    "NativeDatabase",
    "open",
    "salvage",
    "NativeTransaction",
]
CLASSES = ["Layout", "NativeSchema", "Param", "NativeQuery", "NativeDatabase", "NativeTransaction"]
FUNCTIONS = ["engine_version", "compile_query", "parse_query", "open", "salvage"]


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
        (
            "open",
            "(path, *, create=None, page_size=None, busy_timeout=None, cache_size=None, schema=None, "
            "migrations=..., key=None, password=None, password_hashing=None, upgrade_format=None)",
            "Opens the database at `path`. Returns the database, or the transaction\n"
            "of the migration under way when the file holds an older schema.",
        ),
        (
            "salvage",
            "(source, target, *, key=None, password=None, busy_timeout=None)",
            "Rescues what it can of the damaged database at `source` into a new one at\n`target`.",
        ),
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
        ("NativeDatabase", None, "An open database, until it is closed."),
        ("NativeTransaction", None, "A transaction, until it commits or ends."),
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


@pytest.mark.parametrize("name", ["NativeQuery", "NativeDatabase", "NativeTransaction"])
def test_handle_classes_cannot_be_made_from_python(name):
    with pytest.raises(TypeError):
        getattr(_native, name)()


def test_open_argument_errors():
    with pytest.raises(TypeError) as e:
        _native.open()
    assert str(e.value) == "open() missing 1 required positional argument: 'path'"
    with pytest.raises(TypeError) as e:
        _native.open("a", "b")
    assert str(e.value) == "open() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as e:
        _native.open("a", colour=1)
    assert str(e.value) == "open() got an unexpected keyword argument 'colour'"


def test_open_signature_shows_keyword_only_parameters():
    import inspect

    parameters = list(inspect.signature(_native.open).parameters.values())
    assert parameters[0].name == "path" and parameters[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in parameters[1:])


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
