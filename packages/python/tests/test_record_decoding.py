"""Stored records decoded into instances of a layout's class, against a
binding made by hand (the field plan the engine's binding would hold)."""

import math
import struct

import pytest

from helpers import Embedded, Link, Raw, assert_refused, make, record, tagged

NO_DEFAULT = object()
PATH = "/data/people.db"


class Field:
    """A collection field: stored name, id, and for an embedded object its fields."""

    def __init__(self, name, field_id, optional=False, default=NO_DEFAULT, link=False, nested=None):
        self.name = name
        self.id = field_id
        self.optional = optional
        self.default = default
        self.link = link
        self.nested = nested


def plan_for(nt, layout, fields):
    """The plan bind_layout makes: collection fields by id, each naming the
    position of the layout field with its stored name."""
    layout_fields = nt.layout_form(layout)[3]
    positions = {}
    for i, (_, stored, _) in enumerate(layout_fields):
        positions.setdefault(stored, i)
    plan = []
    for f in sorted(fields, key=lambda f: f.id):
        position = positions[f.name]
        nested = None
        if f.nested is not None:
            nested = plan_for(nt, layout_fields[position][2], f.nested)
        default = None if f.default is NO_DEFAULT else tagged(f.default)
        plan.append((f.id, position, default, f.optional, nested))
    return plan


def encode(fields, values):
    """A record of a dict by stored name, as the engine writes it."""
    pairs = []
    for f in sorted(fields, key=lambda f: f.id):
        value = values.get(f.name)
        if value is None:
            continue
        if f.link:
            value = Link(value)
        elif f.nested is not None:
            value = Embedded(encode(f.nested, value).pairs)
        pairs.append((f.id, value))
    return Encoded(pairs)


class Encoded(bytes):
    def __new__(cls, pairs):
        self = super().__new__(cls, record(pairs))
        self.pairs = pairs
        return self


class NoInit:
    """Instances read from a file never run the class's __new__ or __init__."""

    def __new__(cls, *args, **kwargs):
        raise AssertionError("__new__ ran")

    def __init__(self, *args, **kwargs):
        raise AssertionError("__init__ ran")


class Address(NoInit):
    pass


class Geo(NoInit):
    pass


class Person(NoInit):
    pass


@pytest.fixture
def people(nt):
    geo = nt.Layout(Geo, [("lat", "lat", "float"), ("lon", "lon", "float")])
    address = nt.Layout(Address, [("street", "street", "str"), ("geo", "geo", geo)])
    layout = nt.Layout(
        Person,
        [
            ("name", "name", "str"),
            ("age", "age", "int"),
            ("score", "score", "float"),
            ("active", "active", "bool"),
            ("photo", "photo", "bytes"),
            ("friend", "friend", "key"),
            ("tags", "tags", ("list", "str")),
            ("grid", "grid", ("list", ("list", "int"))),
            ("home", "home", address),
            ("nick", "nick", "str"),
            ("level", "level", "int"),
        ],
    )
    # Collection ids in another order than the class's fields.
    fields = [
        Field("level", 1, default=3),
        Field("nick", 2, optional=True),
        Field("home", 3, nested=[Field("street", 1), Field("geo", 2, optional=True, nested=[Field("lat", 1), Field("lon", 2)])]),
        Field("grid", 4),
        Field("tags", 5),
        Field("friend", 6, optional=True, link=True),
        Field("photo", 7),
        Field("active", 8),
        Field("score", 9),
        Field("age", 10),
        Field("name", 11),
    ]
    return layout, fields, plan_for(nt, layout, fields)


def person(**changes):
    attributes = dict(
        name="Ada",
        age=36,
        score=1.5,
        active=True,
        photo=b"\x00\xff",
        friend="bob",
        tags=["a", "é"],
        grid=[[1, 2], [], [3]],
        home=make(Address, street="Main", geo=make(Geo, lat=51.5, lon=-0.1)),
        nick="ada",
        level=7,
    )
    attributes.update(changes)
    return make(Person, **attributes)


def attributes_of(obj):
    """The instance's attributes, nested instances as (class, attributes)."""
    out = {}
    for name, value in vars(obj).items():
        out[name] = (type(value).__name__, attributes_of(value)) if hasattr(value, "__dict__") else value
    return out


def round_trip(nt, people, obj):
    layout, fields, plan = people
    stored = encode(fields, nt.to_value(layout, obj))
    [back] = nt.decode(layout, plan, [stored], "people", PATH)
    return back


def test_every_field_type_round_trips(nt, people):
    original = person()
    back = round_trip(nt, people, original)
    assert type(back) is Person
    assert attributes_of(back) == attributes_of(original)
    # Every layout attribute, in layout order, straight in __dict__.
    assert list(vars(back)) == ["name", "age", "score", "active", "photo", "friend", "tags", "grid", "home", "nick",
                                "level"]
    assert type(back.home) is Address and type(back.home.geo) is Geo


@pytest.mark.parametrize(
    "changes",
    [
        dict(age=2**63 - 1),
        dict(age=-(2**63)),
        dict(score=-0.0),
        dict(score=math.inf),
        dict(friend=12),
        dict(friend=b"\x01key"),
        dict(tags=[]),
        dict(grid=[[]]),
        dict(active=False),
        dict(name=""),
    ],
)
def test_edge_values_round_trip(nt, people, changes):
    back = round_trip(nt, people, person(**changes))
    for name, value in changes.items():
        got = getattr(back, name)
        assert got == value and type(got) is type(value)
        if isinstance(value, float):
            assert struct.pack("<d", got) == struct.pack("<d", value)


def test_nan_round_trips(nt, people):
    back = round_trip(nt, people, person(score=math.nan))
    assert math.isnan(back.score)


def test_absent_fields_defaults_and_optional(nt, people):
    back = round_trip(nt, people, person(nick=None, level=None, friend=None,
                                         home=make(Address, street="S", geo=None)))
    assert back.nick is None
    assert back.friend is None
    assert back.level == 3  # the field's default
    assert back.home.geo is None


def test_int_beyond_64_bits_is_refused_on_the_way_in(nt, people):
    layout, _, _ = people
    with pytest.raises(Exception) as excinfo:
        nt.to_value(layout, person(age=2**63))
    assert_refused(excinfo, "INVALID_ARGUMENT", "9223372036854775808 is beyond a 64-bit int")


def test_one_list_of_slots_decodes_many_records(nt, people):
    layout, fields, plan = people
    objects = [person(name=f"p{i}", nick=None if i % 2 else "n", tags=[str(i)] * i) for i in range(5)]
    records = [encode(fields, nt.to_value(layout, o)) for o in objects]
    decoded = nt.decode(layout, plan, records, "people", PATH)
    assert [attributes_of(d) for d in decoded] == [attributes_of(o) for o in objects]


class Pair:
    pass


@pytest.fixture
def pair(nt):
    """Two int fields a (id 2) and b (id 5); b optional."""
    layout = nt.Layout(Pair, [("a", "a", "int"), ("b", "b", "int")])
    plan = [(2, 0, None, False, None), (5, 1, None, True, None)]
    return layout, plan


def decode_pair(nt, pair, data):
    layout, plan = pair
    [obj] = nt.decode(layout, plan, [data], "pairs", PATH)
    return vars(obj)


def test_fields_the_collection_no_longer_has_are_skipped(nt, pair):
    data = record([(1, "old"), (2, 7), (3, [1, [2]]), (5, 9), (8, Embedded([(1, True)]))])
    assert decode_pair(nt, pair, data) == {"a": 7, "b": 9}


@pytest.mark.parametrize(
    "data, message",
    [
        (record([(2, "x")]), "a record holds a value of another type than its field"),
        (record([(5, 1)]), "a record lacks a required field"),
        (record([(2, 1), (5, 2), (3, 3)]), "a record's field ids are out of order"),
        (record([(1, 1), (1, 2), (2, 1)]), "a record's field ids are out of order"),
        (record([(2, 1), (5, 2)], count=1), "a record has bytes after its last field"),
        (record([(2, 1)], count=5), "a record counts more than it holds"),
        (record([(2, Raw(b"\x04"))]), "a record ends early"),
        (record([(2, 1), (3, Raw(b"\x06\x05ab"))]), "a record ends early"),
        (record([(2, 1), (3, Raw(b"\x05\x00\x00"))]), "a record ends early"),
        (record([(2, 1), (3, Raw(b"\x0b"))]), "a record has an unknown tag"),
        (record([(2, Raw(b"\x04" + b"\xff" * 9 + b"\x81"))]), "a record has a number too long"),
        (record([(2, Raw(b"\x04" + b"\xff" * 9 + b"\x02"))]), "a record has a number too large"),
        (b"", "a record ends early"),
    ],
)
def test_damaged_records_are_corruption_naming_the_collection(nt, pair, data, message):
    with pytest.raises(Exception) as excinfo:
        decode_pair(nt, pair, data)
    assert_refused(excinfo, "CORRUPTED", f"`{PATH}` is damaged: an object of `pairs`: {message}")


class One:
    pass


@pytest.mark.parametrize(
    "kind, stored, message",
    [
        ("bool", 1, "a record holds a value of another type than its field"),
        ("float", 1, "a record holds a value of another type than its field"),
        ("float", Raw(b"\x05\x00"), "a record ends early"),
        ("str", b"x", "a record holds a value of another type than its field"),
        ("str", Raw(b"\x06\x02\xc3\x28"), "a record holds a string that is not UTF-8"),
        ("bytes", "x", "a record holds a value of another type than its field"),
        ("key", 5, "a record holds a value of another type than its field"),
        ("key", Link([1]), "a record holds a value of another type than its field"),
        ("key", Link(Raw(b"\x06\x01\xff")), "a record holds a string that is not UTF-8"),
        (("list", "int"), 5, "a record holds a value of another type than its field"),
        (("list", "int"), ["x"], "a record holds a value of another type than its field"),
        (("list", ("list", "int")), [1], "a record holds a value of another type than its field"),
        (("list", "int"), Raw(b"\x08\x03\x04\x01"), "a record counts more than it holds"),
        (("list", "str"), Raw(b"\x08\x02\x06\x05ab"), "a record ends early"),
        (("list", "str"), ["a", Raw(b"\x06\x01\xff")], "a record holds a string that is not UTF-8"),
    ],
)
def test_values_that_do_not_fit_the_layout_field(nt, kind, stored, message):
    layout = nt.Layout(One, [("v", "v", kind)])
    with pytest.raises(Exception) as excinfo:
        nt.decode(layout, [(1, 0, None, False, None)], [record([(1, stored)])], "ones", PATH)
    assert_refused(excinfo, "CORRUPTED", f"`{PATH}` is damaged: an object of `ones`: {message}")


@pytest.mark.parametrize("stored", [Link(True), Link(False), Link(1.5)], ids=["true", "false", "float"])
def test_a_link_to_a_key_of_another_type_is_no_corruption(nt, stored):
    layout = nt.Layout(One, [("v", "v", "key")])
    with pytest.raises(Exception) as excinfo:
        nt.decode(layout, [(1, 0, None, False, None)], [record([(1, stored)])], "ones", PATH)
    assert_refused(excinfo, "INVALID_ARGUMENT", "a link holds a key of another type")


def test_lists_short_and_long_and_damaged_far_in(nt):
    """Lists of up to 16 elements and longer ones (located in another way)
    decode in order; a damaged element late in a long list fails the record."""
    layout = nt.Layout(One, [("v", "v", ("list", "str"))])
    plan = [(1, 0, None, False, None)]
    for n in (0, 1, 16, 17, 40):
        items = [f"e{i}" for i in range(n)]
        [back] = nt.decode(layout, plan, [record([(1, items)])], "ones", PATH)
        assert back.v == items
    damaged = [f"e{i}" for i in range(20)] + [Raw(b"\x06\x01\xff")] + ["z"] * 4
    with pytest.raises(Exception) as excinfo:
        nt.decode(layout, plan, [record([(1, damaged)])], "ones", PATH)
    assert_refused(excinfo, "CORRUPTED", f"`{PATH}` is damaged: an object of `ones`: a record holds a string that is not UTF-8")


def test_embedded_objects_need_their_plan(nt):
    inner = nt.Layout(One, [("v", "v", "int")])
    layout = nt.Layout(One, [("o", "o", inner), ("l", "l", ("list", inner))])
    plan = [(1, 0, None, False, [(1, 0, None, False, None)]), (2, 1, None, True, None)]

    [ok] = nt.decode(layout, plan, [record([(1, Embedded([(1, 4)])), (2, [])])], "ones", PATH)
    assert ok.o.v == 4 and ok.l == []

    cases = [
        (record([(1, 4)]), "a record holds a value of another type than its field"),
        (record([(1, Embedded([(1, "x")]))]), "a record holds a value of another type than its field"),
        (record([(1, Embedded([]))]), "a record lacks a required field"),
        (record([(1, Raw(b"\x09\x03\x05\x01\x04"))]), "a record counts more than it holds"),
        (record([(1, Embedded([(1, 4)])), (2, [Embedded([(1, 4)])])]),
         "an embedded object is read from a field that holds none"),
    ]
    for data, message in cases:
        with pytest.raises(Exception) as excinfo:
            nt.decode(layout, plan, [data], "ones", PATH)
        assert_refused(excinfo, "CORRUPTED", f"`{PATH}` is damaged: an object of `ones`: {message}")


def test_a_binding_that_names_a_missing_field_is_internal(nt):
    layout = nt.Layout(One, [("v", "v", "int")])
    with pytest.raises(Exception) as excinfo:
        nt.decode(layout, [(1, 5, None, False, None)], [record([(1, 1)])], "ones", PATH)
    assert excinfo.value.args[0] == "INTERNAL"


def test_descriptors_and_setattr_are_not_involved(nt):
    class Guarded:
        def __setattr__(self, name, value):
            raise AssertionError("__setattr__ ran")

        @property
        def v(self):
            return "property"

    layout = nt.Layout(Guarded, [("v", "v", "int"), ("w", "w", "int")])
    [obj] = nt.decode(layout, [(1, 0, None, False, None), (2, 1, None, True, None)], [record([(1, 5)])], "g", PATH)
    assert vars(obj) == {"v": 5, "w": None}


def test_python_errors_while_making_the_instance_pass_through(nt):
    class Slotted:
        __slots__ = ("v",)

    layout = nt.Layout(Slotted, [("v", "v", "int")])
    with pytest.raises(AttributeError):
        nt.decode(layout, [(1, 0, None, False, None)], [record([(1, 5)])], "s", PATH)

    layout = nt.Layout(int, [])
    with pytest.raises(TypeError):
        nt.decode(layout, [], [record([])], "s", PATH)


def test_the_same_attribute_twice_reads_in_layout_order(nt):
    layout = nt.Layout(One, [("v", "x", "int"), ("v", "y", "int")])
    plan = [(1, 0, None, False, None), (2, 1, None, False, None)]
    [obj] = nt.decode(layout, plan, [record([(1, 1), (2, 2)])], "ones", PATH)
    assert vars(obj) == {"v": 2}
