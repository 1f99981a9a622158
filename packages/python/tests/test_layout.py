"""Layout(class, fields): construction, refusals and what it holds."""

import sys

import pytest

from helpers import assert_refused, notes_of
from test_module import run_python


class Point:
    pass


def test_fields_kinds_and_shape(nt):
    inner = nt.Layout(Point, [("x", "x", "int")])
    layout = nt.Layout(
        Point,
        [
            ("a", "sa", "bool"),
            ("b", "sb", ("list", ("list", "float"))),
            ("c", "sc", inner),
            ("d", "sd", ("list", inner)),
            ("e", "se", "key"),
        ],
    )
    cls, serial, all_scalar, fields, shape, index = nt.layout_form(layout)
    assert cls is Point
    assert not all_scalar
    assert fields == [
        ("a", "sa", "bool"),
        ("b", "sb", ("list", ("list", "float"))),
        ("c", "sc", inner),
        ("d", "sd", ("list", inner)),
        ("e", "se", "key"),
    ]
    # Only a field of a layout has a nested shape; a list of one has none.
    assert shape == [("sa", None), ("sb", None), ("sc", [("x", None)]), ("sd", None), ("se", None)]
    assert index == {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4}


def test_attribute_names_are_interned_strs(nt):
    class Name(str):
        pass

    attribute = "".join(["long", "_attribute"])
    layout = nt.Layout(Point, [(Name(attribute), "s", "int")])
    name = nt.layout_form(layout)[3][0][0]
    assert type(name) is str
    assert name is sys.intern("long_attribute")


@pytest.mark.parametrize(
    "kinds, all_scalar",
    [
        (["bool", "int", "float", "str", "bytes"], True),
        ([], False),
        (["int", "key"], False),
        (["int", ("list", "int")], False),
    ],
)
def test_all_scalar(nt, kinds, all_scalar):
    layout = nt.Layout(Point, [(f"f{i}", f"f{i}", k) for i, k in enumerate(kinds)])
    assert nt.layout_form(layout)[2] is all_scalar


def test_a_later_field_with_the_same_attribute_takes_the_index(nt):
    layout = nt.Layout(Point, [("a", "x", "int"), ("b", "y", "int"), ("a", "z", "int")])
    assert nt.layout_form(layout)[5] == {"a": 2, "b": 1}


def test_serials_are_unique_and_ascending(nt):
    serials = [nt.layout_form(nt.Layout(Point, []))[1] for _ in range(3)]
    assert serials == sorted(set(serials))
    assert serials[1] == serials[0] + 1


def test_the_first_layout_of_a_process_has_serial_1():
    out = run_python(
        """
        import _native_testing as nt
        print([nt.layout_form(nt.Layout(int, []))[1] for _ in range(2)])
        """
    )
    assert out == "[1, 2]"


@pytest.mark.parametrize(
    "kind, message",
    [
        ("string", "an unknown kind of field: string"),
        ("Int", "an unknown kind of field: Int"),
        (("list", "int", "extra"), "a field's kind is a name, a list of a kind or a layout"),
        (("lists", "int"), "a field's kind is a name, a list of a kind or a layout"),
        (("list",), "a field's kind is a name, a list of a kind or a layout"),
        (["list", "int"], "a field's kind is a name, a list of a kind or a layout"),
        (3, "a field's kind is a name, a list of a kind or a layout"),
        (("list", "strings"), "an unknown kind of field: strings"),
    ],
)
def test_kind_refusals(nt, kind, message):
    with pytest.raises(Exception) as excinfo:
        nt.Layout(Point, [("a", "a", kind)])
    assert_refused(excinfo, "INVALID_ARGUMENT", message)


def test_a_kind_tuple_whose_first_item_is_no_str(nt):
    with pytest.raises(TypeError) as excinfo:
        nt.Layout(Point, [("a", "a", (1, "int"))])
    assert str(excinfo.value) == "'int' object is not an instance of 'str'"
    assert notes_of(excinfo) == []


@pytest.mark.parametrize(
    "fields, exception, message",
    [
        ("abc", TypeError, "Can't extract `str` to `Vec`"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([["a", "a", "int"]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("a", "a", "int", 0)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
        ([(1, "a", "int")], TypeError, "'int' object is not an instance of 'str'"),
        ([("a", None, "int")], TypeError, "'None' is not an instance of 'str'"),
    ],
)
def test_fields_argument_refusals(nt, fields, exception, message):
    with pytest.raises(exception) as excinfo:
        nt.Layout(Point, fields)
    assert str(excinfo.value) == message
    assert notes_of(excinfo) == ["while processing 'fields'"]


def test_nesting_deeper_than_a_record_can_hold_is_refused(nt):
    kind = "int"
    for _ in range(63):
        kind = ("list", kind)
    nt.Layout(Point, [("a", "a", kind)])
    with pytest.raises(Exception) as excinfo:
        nt.Layout(Point, [("a", "a", ("list", kind))])
    assert_refused(excinfo, "INVALID_ARGUMENT", "a layout nests more than 64 levels deep")

    layout = nt.Layout(Point, [])
    for _ in range(63):
        layout = nt.Layout(Point, [("a", "a", layout)])
    with pytest.raises(Exception) as excinfo:
        nt.Layout(Point, [("a", "a", layout)])
    assert_refused(excinfo, "INVALID_ARGUMENT", "a layout nests more than 64 levels deep")


def test_a_deep_kind_tuple_is_refused_without_recursing_through_it(nt):
    kind = "int"
    for _ in range(100_000):
        kind = ("list", kind)
    with pytest.raises(Exception) as excinfo:
        nt.Layout(Point, [("a", "a", kind)])
    assert_refused(excinfo, "INVALID_ARGUMENT", "a layout nests more than 64 levels deep")


def test_the_layout_argument_of_the_methods(nt):
    with pytest.raises(TypeError) as excinfo:
        nt.layout_form("Point")
    assert str(excinfo.value) == "'str' object is not an instance of 'Layout'"
    assert notes_of(excinfo) == ["while processing 'layout'"]


def test_layouts_that_share_a_nested_layout_are_made_in_linear_time(nt):
    # Each level names the one below twice: walking every path would take 2^30 steps.
    layout = nt.Layout(Point, [])
    for _ in range(30):
        layout = nt.Layout(Point, [("a", "a", layout), ("b", "b", ("list", layout))])
    assert nt.layout_form(layout)[3][0][2] is not None
