"""The type stubs describe exactly the module's surface: the same names, in
the same order, and the same parameters."""

import ast
import inspect
from pathlib import Path

import pytest

from tamsor import _native

STUB = Path(_native.__file__).with_name("_native.pyi")
if not STUB.exists():
    STUB = Path(__file__).resolve().parents[1] / "tamsor" / "_native.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_parameters(function):
    """(name, kind, has default) of a stub function, self/cls left out. A
    positional-only parameter counts as positional: the stub may narrow a
    parameter the module also takes by keyword. A trailing underscore (class_)
    spells a runtime name that is a Python keyword."""
    args = function.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for arg, default in zip(positional, defaults):
        out.append((arg.arg.rstrip("_"), "positional", default is not None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "keyword", default is not None))
    return [p for p in out if p[0] not in ("self", "cls")]


def runtime_parameters(text_signature):
    """The same from a __text_signature__, read as Python source."""
    text = text_signature.replace("(class,", "(class_,").replace("$self", "self")
    function = ast.parse(f"def f{text}: pass").body[0]
    return stub_parameters(function)


def stub_members(cls):
    return [node.name for node in cls.body if isinstance(node, ast.FunctionDef) and not node.name.startswith("__")]


def is_type_only(node):
    """A name the stub gives the type checker alone: a type alias or a class
    marked type_check_only."""
    if isinstance(node, ast.AnnAssign):
        return isinstance(node.annotation, ast.Name) and node.annotation.id == "TypeAlias"
    if isinstance(node, ast.ClassDef):
        return any(isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list)
    return False


def test_stub_lists_every_attribute_in_order():
    tree = stub_tree()
    declared = []
    type_only = []
    stub_all = None
    for node in tree.body:
        if is_type_only(node):
            type_only.append(node.target.id if isinstance(node, ast.AnnAssign) else node.name)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.append(node.name)
        elif isinstance(node, ast.AnnAssign) and not node.target.id.startswith("_"):
            declared.append(node.target.id)
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            stub_all = ast.literal_eval(node.value)
    assert stub_all == _native.__all__
    assert declared == _native.__all__
    # The names for the type checker must not pass for attributes of the module.
    assert type_only and not [name for name in type_only if hasattr(_native, name)]
    assert (STUB.parent / "py.typed").exists()


def functions_of_stub():
    return {n.name: n for n in stub_tree().body if isinstance(n, ast.FunctionDef)}


def classes_of_stub():
    return {n.name: n for n in stub_tree().body if isinstance(n, ast.ClassDef)}


@pytest.mark.parametrize("name", [n for n in _native.__all__ if callable(getattr(_native, n)) and not isinstance(getattr(_native, n), type)])
def test_function_parameters_match(name):
    function = functions_of_stub()[name]
    assert stub_parameters(function) == runtime_parameters(getattr(_native, name).__text_signature__)


@pytest.mark.parametrize("name", [n for n in _native.__all__ if isinstance(getattr(_native, n), type)])
def test_class_members_match(name):
    cls = getattr(_native, name)
    stub = classes_of_stub()[name]
    runtime = [m for m in vars(cls) if not m.startswith("__")]
    assert sorted(stub_members(stub)) == sorted(runtime)
    for node in stub.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        if node.name == "__new__":
            assert stub_parameters(node) == runtime_parameters(cls.__text_signature__)
            continue
        member = vars(cls).get(node.name)
        if node.name.startswith("__"):
            continue
        is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
        assert is_property == inspect.isdatadescriptor(member), node.name
        if not is_property:
            assert stub_parameters(node) == runtime_parameters(member.__text_signature__), node.name


def test_a_name_spelt_with_an_underscore_is_positional_only():
    # The module's keyword is `class`, which no call can spell; a stub that
    # took `class_` by keyword would let the type checker pass `class_=...`,
    # which the module refuses.
    spelt = [
        (function.name, arg.arg)
        for function in ast.walk(stub_tree())
        if isinstance(function, ast.FunctionDef)
        for arg in function.args.args + function.args.kwonlyargs
        if arg.arg.endswith("_") and not arg.arg.startswith("_")
    ]
    assert not spelt
    with pytest.raises(TypeError, match="class_"):
        _native.Layout(class_=object, fields=[])
