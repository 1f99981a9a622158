"""How calls reach their bodies: matching arguments to parameters, and the
conversion of each argument with the note that names it."""

import collections.abc

import pytest

from helpers import Boom, notes_of
from tamsor import _native as n


def param_call(*args, **kwargs):
    return n.Param(*args, **kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: n.compile_query(), "compile_query() missing 5 required positional arguments: "
         "'collection', 'filter', 'sort', 'offset' and 'limit'"),
        (lambda: n.compile_query("c", None, []), "compile_query() missing 2 required positional arguments: "
         "'offset' and 'limit'"),
        (lambda: n.compile_query("c", None, [], 0, None, 1),
         "compile_query() takes 5 positional arguments but 6 were given"),
        (lambda: n.parse_query("a", "b"), "parse_query() takes 1 positional arguments but 2 were given"),
        (lambda: n.parse_query(text="a", colour=1), "parse_query() got an unexpected keyword argument 'colour'"),
        (lambda: n.parse_query("a", text="b"), "parse_query() got multiple values for argument 'text'"),
        (lambda: n.Layout(), "Layout.__new__() missing 2 required positional arguments: 'class' and 'fields'"),
        (lambda: n.NativeSchema(1), "NativeSchema.__new__() missing 1 required positional argument: 'collections'"),
        (lambda: n.Param(), "Param.__new__() missing 1 required positional argument: 'index'"),
        (lambda: n.Param(1, index=1), "Param.__new__() got multiple values for argument 'index'"),
        (lambda: n.engine_version(1), "tamsor._native.engine_version() takes no arguments (1 given)"),
    ],
)
def test_argument_matching_refusals(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
    assert notes_of(excinfo) == []


def test_arguments_by_keyword_in_any_order():
    q = n.compile_query(limit=None, offset=0, sort=[], filter=None, collection="c")
    assert isinstance(q, n.NativeQuery)
    assert n.Layout(fields=[], **{"class": int}) is not None
    assert n.Param(index=4).index == 4


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda nt: nt.arguments(), "arguments() missing 1 required positional argument: 'a'"),
        (lambda nt: nt.arguments(1), "arguments() missing 1 required keyword argument: 'c'"),
        (lambda nt: nt.arguments(1, 2, 3), "arguments() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda nt: nt.raise_corrupted_object(1),
         "raise_corrupted_object() takes 0 positional arguments but 1 was given"),
        (lambda nt: nt.arguments(1, c=1, e=2), "arguments() got an unexpected keyword argument 'e'"),
    ],
)
def test_keyword_only_and_optional_parameters(nt, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(nt)
    assert str(excinfo.value) == message


def test_none_counts_as_not_given_where_the_default_is_none(nt):
    assert nt.arguments(1, c=3) == (1, None, 3, None)
    assert nt.arguments(1, None, c=None, d=None) == (1, None, None, None)
    assert nt.arguments(a=1, b=2, c=3, d=4) == (1, 2, 3, 4)


class Sequenceish(collections.abc.Sequence):
    """A Sequence by registration only: the interpreter's own check refuses it."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


class BadIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class BadIter(list):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def __iter__(self):
        raise self.error


def compile_with(**changes):
    args = dict(collection="c", filter=None, sort=[], offset=0, limit=None)
    args.update(changes)
    return n.compile_query(**args)


@pytest.mark.parametrize(
    "call, exception, message, parameter",
    [
        (lambda: n.parse_query(b"a == 1"), TypeError, "'bytes' object is not an instance of 'str'", "text"),
        (lambda: n.parse_query(None), TypeError, "'None' is not an instance of 'str'", "text"),
        (lambda: compile_with(collection=1), TypeError, "'int' object is not an instance of 'str'", "collection"),
        (lambda: compile_with(sort="name"), TypeError, "Can't extract `str` to `Vec`", "sort"),
        (lambda: compile_with(sort=[("name", True)]), TypeError, "Can't extract `str` to `Vec`", "sort"),
        (lambda: compile_with(sort={1}), TypeError, "'set' object is not an instance of 'Sequence'", "sort"),
        (lambda: compile_with(sort=[["name"]]), TypeError, "'list' object is not an instance of 'tuple'", "sort"),
        (lambda: compile_with(sort=[(("name",),)]), ValueError,
         "expected tuple of length 2, but got tuple of length 1", "sort"),
        (lambda: compile_with(sort=[(("name",), 1)]), TypeError, "'int' object is not an instance of 'bool'", "sort"),
        (lambda: compile_with(sort=[((1,), True)]), TypeError, "'int' object is not an instance of 'str'", "sort"),
        (lambda: compile_with(offset=-1), OverflowError, "can't convert negative int to unsigned", "offset"),
        (lambda: compile_with(offset=2**64), OverflowError, "int too big to convert", "offset"),
        (lambda: compile_with(offset=1.0), TypeError, "'float' object cannot be interpreted as an integer", "offset"),
        (lambda: compile_with(limit=-1), OverflowError, "can't convert negative int to unsigned", "limit"),
        (lambda: n.Param(-1), OverflowError, "out of range integral type conversion attempted", "index"),
        (lambda: n.Param(2**32), OverflowError, "out of range integral type conversion attempted", "index"),
        (lambda: n.Param(2**64), OverflowError, "int too big to convert", "index"),
        (lambda: n.Param("1"), TypeError, "'str' object cannot be interpreted as an integer", "index"),
        (lambda: n.NativeSchema(-1, []), OverflowError, "can't convert negative int to unsigned", "version"),
        (lambda: n.NativeSchema(1, "users"), TypeError, "Can't extract `str` to `Vec`", "collections"),
        (lambda: n.Layout(1, []), TypeError, "'int' object is not an instance of 'type'", "class"),
        (lambda: n.Layout(int, [("a", "b")]), ValueError,
         "expected tuple of length 3, but got tuple of length 2", "fields"),
    ],
)
def test_conversion_failures_carry_the_note_naming_the_argument(call, exception, message, parameter):
    with pytest.raises(exception) as excinfo:
        call()
    assert type(excinfo.value) is exception
    assert str(excinfo.value) == message
    assert notes_of(excinfo) == [f"while processing '{parameter}'"]


def test_a_registered_sequence_is_accepted():
    assert isinstance(compile_with(sort=Sequenceish([(("a",), False)])), n.NativeQuery)


@pytest.mark.parametrize("error_class", [Boom, KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda e: compile_with(offset=BadIndex(e)), "offset"),
        (lambda e: compile_with(sort=BadIter(e)), "sort"),
        (lambda e: n.Param(BadIndex(e)), "index"),
        (lambda e: n.NativeSchema(BadIndex(e), []), "version"),
    ],
)
def test_an_exception_raised_inside_a_conversion_propagates_as_it_is(error_class, call, parameter):
    error = error_class()
    with pytest.raises(error_class) as excinfo:
        call(error)
    assert excinfo.value is error
    assert notes_of(excinfo) == [f"while processing '{parameter}'"]


class NoteRefused(Exception):
    """An exception whose add_note raises `refusal`."""

    def __init__(self, refusal):
        super().__init__("refused")
        self.refusal = refusal

    def add_note(self, note):
        raise self.refusal


@pytest.mark.parametrize("refusal", [Boom("note"), KeyboardInterrupt(), SystemExit(3), MemoryError()],
                         ids=["boom", "interrupt", "exit", "memory"])
def test_an_exception_that_refuses_its_note(refusal):
    """A failure to add the note leaves the exception without it; an
    interrupt, an exit or a memory error met there goes on in its place."""
    error = NoteRefused(refusal)
    expected = error if isinstance(refusal, Boom) else refusal
    with pytest.raises(BaseException) as excinfo:
        n.Param(BadIndex(error))
    assert excinfo.value is expected
    assert notes_of(excinfo) == []
    if expected is refusal:
        assert refusal.__context__ is error


def test_a_failing_sequence_check_propagates():
    class Sly:
        # isinstance against an abstract class asks the object for __class__.
        @property
        def __class__(self):
            raise Boom("class")

    with pytest.raises(Boom) as excinfo:
        compile_with(sort=Sly())
    assert notes_of(excinfo) == ["while processing 'sort'"]


class FakeNumpyBool:
    """Looks like NumPy's boolean scalar to the bool extraction."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = "bool_"


class FakeNumpyBoolWithout:
    pass


FakeNumpyBoolWithout.__module__ = "numpy"
FakeNumpyBoolWithout.__name__ = "bool"


def test_numpy_boolean_scalars_convert_through_their_bool(nt):
    q = nt.compile_query("c", None, [(("a",), FakeNumpyBool(True)), (("b",), FakeNumpyBool(False))], 0, None)
    assert nt.query_form(q)[1] == [(("a",), True), (("b",), False)]
    with pytest.raises(TypeError) as excinfo:
        compile_with(sort=[(("a",), FakeNumpyBoolWithout())])
    assert str(excinfo.value) == "object of type 'bool' does not define a '__bool__' conversion"
    assert notes_of(excinfo) == ["while processing 'sort'"]
