"""NativeSchema(version, collections): the declaration it builds."""

import pytest

from helpers import Boom, assert_refused, field, notes_of


def form(nt, *collections, version=1):
    return nt.schema_form(nt.NativeSchema(version, list(collections)))


def test_collections_fields_modes_and_indexes(nt):
    schema = nt.NativeSchema(
        7,
        [
            (
                "users",
                [
                    field("id", "key", "string"),
                    field("age", "required", "int", indexed=True),
                    field("email", "optional", "string", unique=True, indexed=True),
                    field("score", "default", "float", 1),
                    field("tags", "x", ("list", "string"), ["a"], unique=True),
                    field("friend", "optional", ("link", "users")),
                    field("home", "required", ("object", [field("street", "optional", "string")])),
                ],
            ),
            ("empty", []),
        ],
    )
    assert nt.schema_form(schema) == (
        7,
        [
            (
                "users",
                "id",
                [
                    ("id", "string", False, ()),
                    ("age", "int", False, ()),
                    ("email", "string", True, ()),
                    ("score", "float", False, (1.0,)),
                    ("tags", ("list", "string"), False, (["a"],)),
                    ("friend", ("link", "users"), True, ()),
                    ("home", ("object", [("street", "string", True, ())]), False, ()),
                ],
                [("age", False), ("email", True), ("tags", True)],
            ),
            ("empty", None, [], []),
        ],
    )


def test_the_last_key_field_is_the_primary_key(nt):
    (_, [(_, key, fields, _)]) = form(nt, ("c", [field("a", "key"), field("b", "key")]))
    assert key == "b"
    assert fields == [("a", "int", False, ()), ("b", "int", False, ())]


def test_an_object_field_with_the_mode_key_takes_its_default(nt):
    inner = [field("k", "key", "int", 5, True, True)]
    (_, [(_, key, fields, indexes)]) = form(nt, ("c", [field("o", "required", ("object", inner))]))
    assert key is None
    assert fields == [("o", ("object", [("k", "int", False, (5,))]), False, ())]
    assert indexes == []


def test_items_past_the_second_of_a_type_tuple_are_ignored(nt):
    (_, [(_, _, fields, _)]) = form(nt, ("c", [field("l", type_=("list", "int", 0))]))
    assert fields == [("l", ("list", "int"), False, ())]


@pytest.mark.parametrize(
    "type_, default, expected",
    [
        ("float", 1, 1.0),
        (("list", "float"), [1, 2.5], [1.0, 2.5]),
        (("list", "float"), {3}, [3.0]),
        (("list", "float"), (x for x in [1]), [1.0]),
        ("int", None, None),
        ("string", "s", "s"),
        (("list", "int"), (1, 2), [1, 2]),
    ],
)
def test_defaults(nt, type_, default, expected):
    (_, [(_, _, [(_, _, _, stored)], _)]) = form(nt, ("c", [field("f", "default", type_, default)]))
    assert stored == (expected,)
    assert type(stored[0]) is type(expected)


@pytest.mark.parametrize(
    "type_, default, message",
    [
        ("int", {"a": 1}, "Tamsor cannot store a dict"),
        ("int", 2**63, "9223372036854775808 is beyond a 64-bit int"),
        ("String", None, "an unknown field type: String"),
        ("str", None, "an unknown field type: str"),
        (("set", "int"), None, "an unknown field type: set"),
        (("list", "nope"), None, "an unknown field type: nope"),
    ],
)
def test_refusals_of_types_and_defaults(nt, type_, default, message):
    with pytest.raises(Exception) as excinfo:
        nt.NativeSchema(1, [("c", [field("f", "default", type_, default)])])
    assert_refused(excinfo, "INVALID_ARGUMENT", message)


@pytest.mark.parametrize(
    "type_, default, exception, message",
    [
        (("list",), None, IndexError, "tuple index out of range"),
        ((), None, IndexError, "tuple index out of range"),
        (("link", 1), None, TypeError, "'int' object is not an instance of 'str'"),
        ((1, "int"), None, TypeError, "'int' object is not an instance of 'str'"),
        (["list", "int"], None, TypeError, "'list' object is not an instance of 'tuple'"),
        (("list", "float"), None, TypeError, "'NoneType' object is not iterable"),
        (("object", [("a", "required", "int")]), None, ValueError,
         "expected tuple of length 6, but got tuple of length 3"),
        ("float", 10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_python_errors_of_types_and_defaults_carry_no_note(nt, type_, default, exception, message):
    with pytest.raises(exception) as excinfo:
        nt.NativeSchema(1, [("c", [field("f", "default", type_, default)])])
    assert str(excinfo.value) == message
    assert notes_of(excinfo) == []


@pytest.mark.parametrize(
    "collections, exception, message",
    [
        ("users", TypeError, "Can't extract `str` to `Vec`"),
        ([("users", "fields")], TypeError, "Can't extract `str` to `Vec`"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([["users", []]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("users",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([(1, [])], TypeError, "'int' object is not an instance of 'str'"),
        ([("users", [("a", "required", "int")])], ValueError, "expected tuple of length 6, but got tuple of length 3"),
        ([("users", [("a", 1, "int", None, False, False)])], TypeError, "'int' object is not an instance of 'str'"),
        ([("users", [("a", "required", "int", None, 1, False)])], TypeError,
         "'int' object is not an instance of 'bool'"),
    ],
)
def test_collections_argument_refusals(nt, collections, exception, message):
    with pytest.raises(exception) as excinfo:
        nt.NativeSchema(1, collections)
    assert str(excinfo.value) == message
    assert notes_of(excinfo) == ["while processing 'collections'"]


def test_nothing_is_converted_before_the_whole_argument_is_extracted(nt):
    # The bad type of the first field would be refused, but the extraction
    # of the second collection fails first.
    with pytest.raises(ValueError):
        nt.NativeSchema(1, [("a", [field("f", type_="nope")]), ("b",)])


def test_versions_at_the_edges(nt):
    assert form(nt, version=0)[0] == 0
    assert form(nt, version=2**64 - 1)[0] == 2**64 - 1
    with pytest.raises(OverflowError) as excinfo:
        nt.NativeSchema(2**64, [])
    assert notes_of(excinfo) == ["while processing 'version'"]


def test_a_repeated_collection_name_constructs(nt):
    assert len(form(nt, ("a", []), ("a", []))[1]) == 2


def test_an_iteration_error_of_a_default_passes_through(nt):
    def failing():
        raise Boom("default")
        yield

    with pytest.raises(Boom):
        nt.NativeSchema(1, [("c", [field("f", "default", ("list", "float"), failing())])])


def test_a_deeply_nested_type_raises_recursion_error(nt):
    type_ = "int"
    for _ in range(100_000):
        type_ = ("list", type_)
    with pytest.raises(RecursionError):
        nt.NativeSchema(1, [("c", [field("f", type_=type_)])])
