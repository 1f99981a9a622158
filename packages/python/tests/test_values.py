"""Conversion of Python objects into engine values and back."""

import math
import struct

import pytest

from helpers import Boom, FloatRaising, ListRaising, assert_refused, notes_of

INT_MAX = 2**63 - 1
INT_MIN = -(2**63)


class MyInt(int):
    def __str__(self):
        return "my-int"


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class MyList(list):
    pass


class FakeScalar:
    """An integer scalar of another library: it has __index__, but is no int."""

    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "given, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (1, 1),
        (INT_MAX, INT_MAX),
        (INT_MIN, INT_MIN),
        (MyInt(7), 7),
        (1.5, 1.5),
        (MyFloat(2.5), 2.5),
        ("text ✓", "text ✓"),
        (MyStr("sub"), "sub"),
        (b"\x00\xff", b"\x00\xff"),
        (MyBytes(b"ab"), b"ab"),
        (bytearray(b"ba"), b"ba"),
        (memoryview(b"mv"), b"mv"),
        ([1, "a", [None, True]], [1, "a", [None, True]]),
        ((1, (2, 3)), [1, [2, 3]]),
        (MyList([1]), [1]),
        ([], []),
    ],
)
def test_plain_values_round_trip(nt, given, expected):
    result = nt.value(given)
    assert result == expected
    assert type(result) is type(expected)


def test_a_bool_is_never_an_int(nt):
    assert nt.value(True) is True
    assert nt.value([True, 1]) == [True, 1]
    assert type(nt.value([True, 1])[1]) is int


@pytest.mark.parametrize("value", [math.nan, -0.0, math.inf, -math.inf, 5e-324])
def test_floats_keep_their_bits(nt, value):
    result = nt.value(value)
    assert struct.pack("<d", result) == struct.pack("<d", value)


@pytest.mark.parametrize(
    "given, message",
    [
        (2**63, "9223372036854775808 is beyond a 64-bit int"),
        (INT_MIN - 1, "-9223372036854775809 is beyond a 64-bit int"),
        (MyInt(2**64), "my-int is beyond a 64-bit int"),
        ({"a": 1}, "Tamsor cannot store a dict"),
        ({1}, "Tamsor cannot store a set"),
        (FakeScalar(), "Tamsor cannot store a FakeScalar"),
        ([1, object()], "Tamsor cannot store a object"),
    ],
)
def test_plain_value_refusals(nt, given, message):
    with pytest.raises(Exception) as excinfo:
        nt.value(given)
    assert_refused(excinfo, "INVALID_ARGUMENT", message)


def test_a_list_that_holds_itself_raises_recursion_error(nt):
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        nt.value(looped)


@pytest.mark.parametrize(
    "make_error",
    [
        lambda: FloatRaising(1.0),
        lambda: "\ud800",
        lambda: ListRaising(),
    ],
    ids=["__float__", "surrogate", "__iter__"],
)
def test_python_exceptions_inside_a_value_pass_through_unchanged(nt, make_error):
    given = make_error()
    with pytest.raises((Boom, UnicodeEncodeError)) as excinfo:
        nt.value(given)
    assert notes_of(excinfo) == []


@pytest.mark.parametrize(
    "given, expected",
    [(5, 5), (INT_MIN, INT_MIN), ("k", "k"), (b"k", b"k"), (bytearray(b"k"), b"k"), (memoryview(b"k"), b"k")],
)
def test_primary_keys(nt, given, expected):
    assert nt.key(given) == expected


@pytest.mark.parametrize(
    "given, phrase",
    [
        (True, "a bool"),
        (None, "a NoneType"),
        (1.0, "a float"),
        ([1], "a list"),
        ((1,), "a tuple"),
        ({}, "a dict"),
    ],
)
def test_primary_key_refusals(nt, given, phrase):
    with pytest.raises(Exception) as excinfo:
        nt.key(given)
    assert_refused(excinfo, "INVALID_ARGUMENT", f"a primary key is an int, a str or bytes, not {phrase}")


@pytest.mark.parametrize("given", [2**63, 2**64, -(2**63) - 1])
def test_an_int_key_past_64_bits_is_refused_for_its_size(nt, given):
    with pytest.raises(Exception) as excinfo:
        nt.key(given)
    assert_refused(excinfo, "INVALID_ARGUMENT", f"{given} is beyond a 64-bit int")


def test_a_primary_key_that_cannot_be_read_is_refused_as_its_type(nt):
    released = memoryview(b"k")
    released.release()
    for given, phrase in (("\udcff", "a str"), (released, "a memoryview")):
        with pytest.raises(Exception) as excinfo:
            nt.key(given)
        assert_refused(excinfo, "INVALID_ARGUMENT", f"a primary key is an int, a str or bytes, not {phrase}")


def test_a_bytearray_resized_by_another_thread_is_copied_whole(nt):
    import threading

    data = bytearray(b"a" * 4096)
    stop = threading.Event()

    def resize():
        while not stop.is_set():
            data.extend(b"b" * 4096)
            del data[4096:]

    worker = threading.Thread(target=resize)
    worker.start()
    try:
        for _ in range(2000):
            copy = nt.value(data)
            assert copy in (b"a" * 4096, b"a" * 4096 + b"b" * 4096)
    finally:
        stop.set()
        worker.join()


@pytest.mark.parametrize("given", [b"secret", bytearray(b"secret"), memoryview(b"secret"), MyBytes(b"secret")])
def test_secret_bytes(nt, given):
    assert nt.secret(given) == b"secret"


# ---- Values by field kind, through a layout --------------------------------


class Holder:
    def __init__(self, value):
        self.value = value


def convert(nt, kind, value):
    layout = nt.Layout(Holder, [("value", "v", kind)])
    return nt.to_value(layout, Holder(value)).get("v", "absent")


def generator():
    yield 1
    yield 2


@pytest.mark.parametrize(
    "kind, given, expected",
    [
        ("float", 3, 3.0),
        ("float", 2.5, 2.5),
        ("float", True, True),  # stays a bool; the engine's checks refuse it
        ("int", 3, 3),
        ("key", "linked", "linked"),
        ("str", None, "absent"),
        (("list", "int"), {3}, [3]),
        (("list", "int"), generator(), [1, 2]),
        (("list", "str"), {"a": 1}, ["a"]),
        (("list", "float"), [1, 2.5], [1.0, 2.5]),
        (("list", ("list", "int")), [[1], []], [[1], []]),
        (("list", "int"), [], []),
    ],
)
def test_values_by_kind(nt, kind, given, expected):
    result = convert(nt, kind, given)
    assert result == expected
    if isinstance(expected, float):
        assert type(result) is float


@pytest.mark.parametrize(
    "given, phrase", [("abc", "a str"), (b"ab", "a bytes"), (bytearray(), "a bytearray"), (5, "a int")]
)
def test_a_list_field_holds_a_list(nt, given, phrase):
    with pytest.raises(Exception) as excinfo:
        convert(nt, ("list", "int"), given)
    assert_refused(excinfo, "INVALID_ARGUMENT", f"a list field holds a list, not {phrase}")


def test_a_list_field_whose_iteration_fails_passes_the_error(nt):
    with pytest.raises(Boom):
        convert(nt, ("list", "int"), ListRaising())


def test_an_int_too_large_for_a_float_field(nt):
    with pytest.raises(OverflowError):
        convert(nt, "float", 10**400)


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def test_objects_by_stored_name_in_name_order(nt):
    inner = nt.Layout(Point, [("x", "x", "int"), ("y", "y", "int")])
    outer = nt.Layout(Holder, [("value", "zz", inner)])
    layout = nt.Layout(Point, [("y", "b", "str"), ("x", "a", outer)])
    result = nt.to_value(layout, Point(Holder(Point(1, None)), "why"))
    assert result == {"a": {"zz": {"x": 1}}, "b": "why"}
    assert list(result) == ["a", "b"]


@pytest.mark.parametrize("given, phrase", [({}, "a dict"), (Holder(1), "a Holder")])
def test_an_object_of_the_wrong_class(nt, given, phrase):
    layout = nt.Layout(Point, [("x", "x", "int")])
    with pytest.raises(Exception) as excinfo:
        nt.to_value(layout, given)
    assert_refused(excinfo, "INVALID_ARGUMENT", f"expected a Point, not {phrase}")


def test_a_missing_attribute_passes_the_attribute_error(nt):
    layout = nt.Layout(Point, [("z", "z", "int")])
    with pytest.raises(AttributeError):
        nt.to_value(layout, Point(1, 2))


def test_a_failing_instance_check_passes_through(nt):
    class Meta(type):
        def __instancecheck__(cls, obj):
            raise Boom("check")

    class Checked(metaclass=Meta):
        pass

    layout = nt.Layout(Checked, [])
    with pytest.raises(Boom):
        nt.to_value(layout, object())
