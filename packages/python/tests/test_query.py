"""parse_query and compile_query: the queries they read and their refusals;
field names that are reserved words, end to end through find and count; and
LIMIT and OFFSET on an equality that is answered by a lookup."""

import pytest

from helpers import Boom, assert_refused, make, notes_of
from tamsor import _native


def compiled(nt, filter=None, sort=(), offset=0, limit=None, collection="users"):
    return nt.query_form(nt.compile_query(collection, filter, list(sort), offset, limit))


def parsed(nt, text):
    return nt.query_form(nt.parse_query(text))


def test_an_empty_query(nt):
    assert compiled(nt) == (None, [], 0, None, False)
    assert parsed(nt, "") == (None, [], 0, None, False)


def test_the_worked_example(nt):
    assert compiled(nt, (0, 4, ("age",), (30,))) == (("==", ("age",), [30]), [], 0, None, False)


@pytest.mark.parametrize(
    "text, filter, sort, offset, limit",
    [
        ("age == 30", (0, 4, ("age",), (30,)), [], 0, None),
        ("age == $0", (0, 4, ("age",), ("PARAM0",)), [], 0, None),
        ('a.b != "x"', (0, 5, ("a", "b"), ("x",)), [], 0, None),
        ("age BETWEEN 1 AND 2.5", (0, 10, ("age",), (1, 2.5)), [], 0, None),
        ('tag IN ["a", "b"]', (0, 11, ("tag",), ("a", "b")), [], 0, None),
        ("tag IN []", (0, 11, ("tag",), ()), [], 0, None),
        ('name STARTSWITH "A"', (0, 13, ("name",), ("A",)), [], 0, None),
        ("age IS NULL", (0, 15, ("age",), ()), [], 0, None),
        ("age IS NOT NULL", (3, (0, 15, ("age",), ())), [], 0, None),
        ("a == 1 AND (b == true OR c < -2)",
         (1, ((0, 4, ("a",), (1,)), (2, ((0, 4, ("b",), (True,)), (0, 6, ("c",), (-2,)))))), [], 0, None),
        ("NOT a == 1", (3, (0, 4, ("a",), (1,))), [], 0, None),
        ("a == 1 AND b == 2 AND c == 3",
         (1, ((0, 4, ("a",), (1,)), (1, ((0, 4, ("b",), (2,)), (0, 4, ("c",), (3,)))))), [], 0, None),
        ("SORT BY name DESC, age LIMIT 10 OFFSET 5", None, [(("name",), True), (("age",), False)], 5, 10),
        ("x > 1 LIMIT 0", (0, 8, ("x",), (1,)), [], 0, 0),
    ],
)
def test_parse_and_compile_give_the_same_query(nt, text, filter, sort, offset, limit):
    def with_params(f):
        if isinstance(f, tuple):
            return tuple(with_params(x) for x in f)
        return nt.Param(0) if f == "PARAM0" else f

    from_text = parsed(nt, text)
    from_tuples = compiled(nt, with_params(filter), sort, offset, limit)
    assert from_text == from_tuples


def test_parameters_make_a_prepared_query(nt):
    form = compiled(nt, (0, 4, ("age",), (nt.Param(3),)))
    assert form == (("==", ("age",), [("$", 3)]), [], 0, None, True)
    assert parsed(nt, "age == $3") == form


@pytest.mark.parametrize("value", [True, False, -(2**63), 2**63 - 1, 1.5, "é", b"\x00", bytearray(b"b"),
                                   memoryview(b"m")])
def test_operand_values(nt, value):
    (op, path, operands), *_ = compiled(nt, (0, 4, ("f",), (value,)))
    assert operands == [bytes(value) if isinstance(value, (bytearray, memoryview)) else value]
    assert type(operands[0]) is (bytes if isinstance(value, (bytearray, memoryview)) else type(value))


def test_offset_and_limit_edges(nt):
    assert compiled(nt, offset=2**64 - 1, limit=2**64 - 1)[2:4] == (2**63 - 1, 2**63 - 1)
    assert compiled(nt, limit=0)[3] == 0


@pytest.mark.parametrize(
    "filter, message",
    [
        ((0, 4, ("age",), (None,)), "a query compares with single values, not None"),
        ((0, 4, ("age",), ([1],)), "a query compares with single values, not [1]"),
        ((0, 4, ("age",), (2**63,)), "9223372036854775808 is beyond a 64-bit int"),
        ((4, ()), "a filter holds something that is not a condition"),
        ([0, 4, ("a",), (1,)], "a filter holds something that is not a condition"),
        ((1, ([0, 4, ("a",), (1,)],)), "a filter holds something that is not a condition"),
    ],
)
def test_filter_refusals_are_bare_messages(nt, filter, message):
    with pytest.raises(Exception) as excinfo:
        nt.compile_query("users", filter, [], 0, None)
    assert_refused(excinfo, "INVALID_QUERY", message)


@pytest.mark.parametrize(
    "filter, message",
    [
        ((0, 4, ("age",), ()), "the IR holds `==` with the wrong operands"),
        ((0, 15, ("age",), (1,)), "the IR holds `IS NULL` with the wrong operands"),
        ((0, 1, ("age",), (1,)), "the IR holds `AND`, `OR` or `NOT` with a path or values"),
        ((0, 99, ("age",), (1,)), "the IR holds the unknown operator 99"),
        ((0, -5, ("age",), (1,)), "the IR holds the unknown operator -5"),
        ((0, 4, (), (1,)), "the IR holds an empty path"),
        ((0, 4, ("",), (1,)), "the IR holds a path with a name that is not one"),
    ],
)
def test_refusals_of_the_ir_reader(nt, filter, message):
    with pytest.raises(Exception) as excinfo:
        nt.compile_query("users", filter, [], 0, None)
    assert_refused(excinfo, "INVALID_QUERY", "invalid query: " + message)


def test_sort_key_refusals_of_the_ir_reader(nt):
    for path, message in [((), "the IR holds an empty path"), (("",), "the IR holds a path with a name that is not one")]:
        with pytest.raises(Exception) as excinfo:
            nt.compile_query("users", None, [(path, False)], 0, None)
        assert_refused(excinfo, "INVALID_QUERY", "invalid query: " + message)


def nested_not(levels):
    f = (0, 4, ("a",), (1,))
    for _ in range(levels):
        f = (3, f)
    return f


def test_filters_nest_at_most_24_levels(nt):
    assert compiled(nt, nested_not(23))[0] is not None
    with pytest.raises(Exception) as excinfo:
        nt.compile_query("users", nested_not(24), [], 0, None)
    assert_refused(excinfo, "INVALID_QUERY", "the filter nests more than 24 levels deep")


def test_and_or_without_children(nt):
    assert compiled(nt, (1, ()))[0] == ("and", [])
    assert compiled(nt, (2, ()))[0] == ("or", [])


@pytest.mark.parametrize(
    "filter, exception, message",
    [
        ((), IndexError, "tuple index out of range"),
        ((0, 4, ("a",)), IndexError, "tuple index out of range"),
        (("x",), TypeError, "'str' object cannot be interpreted as an integer"),
        ((256, ()), OverflowError, "out of range integral type conversion attempted"),
        ((-1, ()), OverflowError, "out of range integral type conversion attempted"),
        ((0, 4, "age", (1,)), TypeError, "Can't extract `str` to `Vec`"),
        ((0, 4, ("age",), [1]), TypeError, "'list' object is not an instance of 'tuple'"),
        ((1, [(0, 4, ("a",), (1,))]), TypeError, "'list' object is not an instance of 'tuple'"),
        ((0, 4, ("\ud800",), (1,)), UnicodeEncodeError, None),
    ],
)
def test_python_errors_of_filter_tuples_carry_no_note(nt, filter, exception, message):
    with pytest.raises(exception) as excinfo:
        nt.compile_query("users", filter, [], 0, None)
    if message is not None:
        assert str(excinfo.value) == message
    assert notes_of(excinfo) == []


def test_an_operand_whose_conversion_fails_passes_its_error(nt):
    class BadFloat(float):
        def __float__(self):
            raise Boom("float")

    with pytest.raises(Boom):
        nt.compile_query("users", (0, 4, ("a",), (BadFloat(1.0),)), [], 0, None)


@pytest.mark.parametrize(
    "text, message",
    [
        ("age ==", "at character 7: expected a value, found the end"),
        ("age == 1 AND", "at character 13: expected a field name, found the end"),
    ],
)
def test_query_text_refusals(nt, text, message):
    with pytest.raises(Exception) as excinfo:
        nt.parse_query(text)
    assert_refused(excinfo, "INVALID_QUERY", "invalid query: " + message)


# ---- reserved words after a dot, end to end ---------------------------------
#
# After a "." every word is a name, so a field of an embedded object or of a
# link's target may be named like a keyword (in any case) and still be found.


class Holder:
    pass


def schema_field(name, mode="optional", type_="int"):
    return (name, mode, type_, None, False, False)


# The names of the fields in `meta` and in `owners`, each a reserved word
# ("Offset" as a user may write it).
META_NAMES = ["limit", "null", "and", "desc", "Offset"]
OWNER_NAMES = ["true", "sort", "in"]

RESERVED_SCHEMA = _native.NativeSchema(
    1,
    [
        ("owners", [schema_field("name", "key", "string"), *(schema_field(n) for n in OWNER_NAMES)]),
        (
            "items",
            [
                schema_field("id", "key", "int"),
                schema_field("meta", "required", ("object", [schema_field(n) for n in META_NAMES])),
                schema_field("owner", "optional", ("link", "owners")),
            ],
        ),
    ],
)
OWNER = _native.Layout(Holder, [("name", "name", "str"), *((n, n, "int") for n in OWNER_NAMES)])
META = _native.Layout(Holder, [(n, n, "int") for n in META_NAMES])
ITEM = _native.Layout(Holder, [("id", "id", "int"), ("meta", "meta", META), ("owner", "owner", "key")])

OWNERS = {
    "ann": {"true": 1, "sort": 10, "in": None},
    "bob": {"true": 0, "sort": None, "in": 5},
}
# id: (meta values in the order of META_NAMES, owner)
ITEMS = {
    1: ([3, 1, 2, 5, 7], "ann"),
    2: ([3, None, 1, 9, None], "bob"),
    3: ([1, 4, 5, None, 7], None),
    4: ([None, None, None, 2, 0], "ann"),
    5: ([8, 2, 3, 5, None], "bob"),
}


@pytest.fixture(scope="module")
def reserved_db(tmp_path_factory):
    db = _native.open(str(tmp_path_factory.mktemp("reserved") / "db"), schema=RESERVED_SCHEMA)
    txn = db.begin_write()
    txn.insert_many("owners", OWNER, [make(Holder, name=name, **values) for name, values in OWNERS.items()])
    txn.insert_many(
        "items",
        ITEM,
        [
            make(Holder, id=key, meta=make(Holder, **dict(zip(META_NAMES, values))), owner=owner)
            for key, (values, owner) in ITEMS.items()
        ],
    )
    txn.commit(False)
    yield db
    db.close()


@pytest.mark.parametrize(
    "text, ids",
    [
        ("meta.limit == 3", [1, 2]),
        ("meta.limit IN [1, 8]", [3, 5]),
        ("meta.null IS NULL", [2, 4]),
        ("meta.null IS NOT NULL AND meta.and > 2", [3, 5]),
        ("meta.and == 2 OR meta.desc == 2", [1, 4]),
        ("meta.Offset == 7", [1, 3]),
        ("meta.Offset == 0 OR NOT meta.limit != 8", [4, 5]),
        ("meta.desc BETWEEN 5 AND 9 SORT BY meta.desc DESC, id DESC LIMIT 2", [2, 5]),
        ("meta.desc >= 0 SORT BY meta.null, meta.limit DESC", [2, 4, 1, 5]),
        ("owner.true == 1", [1, 4]),
        ("owner.sort IS NULL", [2, 3, 5]),
        ("owner.in == 5 AND meta.limit == 3", [2]),
        ("owner.sort > 1 SORT BY owner.sort, meta.limit DESC OFFSET 1", [4]),
    ],
)
def test_a_reserved_word_after_a_dot_is_a_field_name(reserved_db, text, ids):
    query = _native.parse_query(text)
    txn = reserved_db.begin_read()
    assert [item.id for item in txn.find("items", ITEM, query, ())] == ids
    if "LIMIT" not in text and "OFFSET" not in text:
        assert txn.count("items", query, ()) == len(ids)
    txn.end()


def test_a_reserved_word_after_a_dot_keeps_its_case(reserved_db):
    txn = reserved_db.begin_read()
    with pytest.raises(Exception) as excinfo:
        txn.find("items", ITEM, _native.parse_query("meta.LIMIT == 3"), ())
    assert_refused(excinfo, "INVALID_QUERY", "invalid query: `meta.LIMIT` names `LIMIT`, which is not a field there")
    txn.end()


# ---- LIMIT and OFFSET on a lookup -------------------------------------------
# An equality on the key or on a unique field is answered by a lookup, not a
# scan: the lookup must still give no object under LIMIT 0, and none past its
# one under an OFFSET.


class Member:
    pass


MEMBERS_SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "members",
            [
                ("id", "key", "int", None, False, False),
                ("email", "required", "string", None, False, True),
                ("age", "optional", "int", None, False, False),
            ],
        )
    ],
)
MEMBER = _native.Layout(Member, [("id", "id", "int"), ("email", "email", "str"), ("age", "age", "int")])


@pytest.fixture(scope="module")
def members_db(tmp_path_factory):
    db = _native.open(str(tmp_path_factory.mktemp("members") / "db"), schema=MEMBERS_SCHEMA)
    txn = db.begin_write()
    txn.insert_many("members", MEMBER, [make(Member, id=i, email=f"m{i}@x", age=20 + i) for i in (1, 2, 3)])
    txn.commit(False)
    yield db
    db.close()


@pytest.mark.parametrize(
    "text, parameters, ids",
    [
        # LIMIT 0 gives nothing, whichever way the lookup's value comes.
        ("id == 2 LIMIT 0", (), []),
        ('email == "m2@x" LIMIT 0', (), []),
        ("id == $0 LIMIT 0", (2,), []),
        ("email == $0 LIMIT 0", ("m2@x",), []),
        ("id == 2 LIMIT 0 OFFSET 0", (), []),
        ('email == "m2@x" LIMIT 0 OFFSET 0', (), []),
        ("id == 2 LIMIT 0 OFFSET 1", (), []),
        ('email == "m2@x" LIMIT 0 OFFSET 1', (), []),
        ("id == 9 LIMIT 0", (), []),
        # An OFFSET skips the one object a lookup finds.
        ("id == 2 OFFSET 1", (), []),
        ('email == "m2@x" LIMIT 1 OFFSET 1', (), []),
        ("email == $0 OFFSET 1", ("m2@x",), []),
        # The same lookups without LIMIT 0 or an OFFSET past the object.
        ("id == 2", (), [2]),
        ("id == 2 LIMIT 1", (), [2]),
        ('email == "m2@x" LIMIT 5 OFFSET 0', (), [2]),
        ("email == $0 LIMIT 1", ("m3@x",), [3]),
        # A field that is neither the key nor unique is scanned: the same rule.
        ("age == 22 LIMIT 0", (), []),
        ("age == 22 LIMIT 1", (), [2]),
    ],
)
def test_limit_and_offset_hold_on_a_lookup(members_db, text, parameters, ids):
    query = _native.parse_query(text)
    txn = members_db.begin_read()
    assert [m.id for m in txn.find("members", MEMBER, query, parameters)] == ids
    one = txn.find_one("members", MEMBER, query, parameters)
    assert (one.id if one is not None else None) == (ids[0] if ids else None)
    assert txn.count("members", query, parameters) == len(ids)
    txn.end()


@pytest.mark.parametrize("field, value", [("id", 2), ("email", "m2@x")])
def test_a_compiled_lookup_with_limit_0_gives_nothing(members_db, field, value):
    txn = members_db.begin_read()
    for operand, parameters in [(value, ()), (_native.Param(0), (value,))]:
        query = _native.compile_query("members", (0, 4, (field,), (operand,)), [], 0, 0)
        assert txn.find("members", MEMBER, query, parameters) == []
        assert txn.find_one("members", MEMBER, query, parameters) is None
        assert txn.count("members", query, parameters) == 0
        one = _native.compile_query("members", (0, 4, (field,), (operand,)), [], 0, 1)
        assert [m.id for m in txn.find("members", MEMBER, one, parameters)] == [2]
    txn.end()


# ---- Several tests on one list field ----------------------------------------
# Each test on a list field is met when some element meets it, not
# necessarily the same element for every test: [95, 5] meets both
# `scores > 90` and `scores < 10`. "players" indexes its lists and "plain"
# holds the same objects without indexes; both must give what the model
# below gives.


class Player:
    pass


def list_fields(indexed):
    return [
        ("id", "key", "int", None, False, False),
        ("scores", "default", ("list", "int"), [], indexed, False),
        ("tags", "default", ("list", "string"), [], indexed, False),
    ]


PLAYERS_SCHEMA = _native.NativeSchema(1, [("players", list_fields(True)), ("plain", list_fields(False))])
PLAYER = _native.Layout(Player, [("id", "id", "int"), ("scores", "scores", ("list", "int")),
                                 ("tags", "tags", ("list", "str"))])

# id: (scores, tags)
PLAYERS = {
    1: ([95, 5], ["a", "z"]),
    2: ([95], ["z"]),
    3: ([5], ["a"]),
    4: ([50], ["m"]),
    5: ([], []),
    6: ([10, 90], ["c", "m"]),
    7: ([91, 9, 50], ["b", "n", "y"]),
    8: ([5, 95, 95], ["a", "a"]),
    9: ([90, 10, 10], ["m", "c"]),
}


def some(values, test):
    return any(test(v) for v in values)


@pytest.fixture(scope="module")
def players_db(tmp_path_factory):
    db = _native.open(str(tmp_path_factory.mktemp("players") / "db"), schema=PLAYERS_SCHEMA)
    txn = db.begin_write()
    for collection in ("players", "plain"):
        txn.insert_many(collection, PLAYER,
                        [make(Player, id=k, scores=s, tags=t) for k, (s, t) in PLAYERS.items()])
    txn.commit(False)
    yield db
    db.close()


@pytest.mark.parametrize(
    "text, parameters, model",
    [
        ("scores > 90 AND scores < 10", (), lambda s, t: some(s, lambda v: v > 90) and some(s, lambda v: v < 10)),
        ("scores >= 90 AND scores <= 10", (), lambda s, t: some(s, lambda v: v >= 90) and some(s, lambda v: v <= 10)),
        ("scores > $0 AND scores < $1", (90, 10), lambda s, t: some(s, lambda v: v > 90) and some(s, lambda v: v < 10)),
        ("scores > 40 AND scores < 60", (), lambda s, t: some(s, lambda v: v > 40) and some(s, lambda v: v < 60)),
        ("scores BETWEEN 90 AND 100 AND scores < 10", (),
         lambda s, t: some(s, lambda v: 90 <= v <= 100) and some(s, lambda v: v < 10)),
        ("scores > 90 AND scores < 10 AND scores > 40", (),
         lambda s, t: some(s, lambda v: v > 90) and some(s, lambda v: v < 10)),
        ("scores == 95 AND scores < 10", (), lambda s, t: 95 in s and some(s, lambda v: v < 10)),
        ("scores IN [5, 9] AND scores > 90", (),
         lambda s, t: some(s, lambda v: v in (5, 9)) and some(s, lambda v: v > 90)),
        ("scores > 90 AND NOT scores < 10", (),
         lambda s, t: some(s, lambda v: v > 90) and not some(s, lambda v: v < 10)),
        ("(scores > 90 AND scores < 10) OR scores == 50", (),
         lambda s, t: (some(s, lambda v: v > 90) and some(s, lambda v: v < 10)) or 50 in s),
        ('tags > "m" AND tags < "c"', (), lambda s, t: some(t, lambda v: v > "m") and some(t, lambda v: v < "c")),
        ('tags >= "m" AND tags <= "c" AND scores < 20', (),
         lambda s, t: some(t, lambda v: v >= "m") and some(t, lambda v: v <= "c") and some(s, lambda v: v < 20)),
    ],
)
def test_each_test_on_a_list_field_is_met_by_any_element(players_db, text, parameters, model):
    expected = [k for k, (s, t) in PLAYERS.items() if model(s, t)]
    assert expected, "a case that finds nothing proves little"
    txn = players_db.begin_read()
    for collection in ("players", "plain"):
        query = _native.parse_query(text)
        assert [p.id for p in txn.find(collection, PLAYER, query, parameters)] == expected, collection
        assert txn.count(collection, query, parameters) == len(expected), collection
        descending = _native.parse_query(text + " SORT BY id DESC LIMIT 2")
        assert [p.id for p in txn.find(collection, PLAYER, descending, parameters)] == expected[::-1][:2], collection
    txn.end()
