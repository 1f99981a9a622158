"""Objects end to end: insert, get, put, update, delete, find and count."""

import math
import random

import pytest

from helpers import Boom, assert_refused, field, make, notes_of
from tamsor import TamsorError, _native


class Author:
    pass


class Book:
    pass


SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "authors",
            [
                field("email", "key", "string"),
                field("name", "required", "string", indexed=True),
                field("born", "optional", "int"),
            ],
        ),
        (
            "books",
            [
                field("title", "required", "string", unique=True, indexed=True),
                field("year", "required", "int", indexed=True),
                field("price", "default", "float", 9.5),
                field("tags", "default", ("list", "string"), [], indexed=True),
                field("author", "optional", ("link", "authors")),
            ],
        ),
    ],
)
AUTHOR = _native.Layout(Author, [("email", "email", "str"), ("name", "name", "str"), ("born", "born", "int")])
BOOK = _native.Layout(
    Book,
    [
        ("id", "id", "int"),
        ("title", "title", "str"),
        ("year", "year", "int"),
        ("price", "price", "float"),
        ("tags", "tags", ("list", "str")),
        ("author", "author", "key"),
    ],
)


def book(title, year, tags=(), author=None, price=9.5, id=None):
    return make(Book, id=id, title=title, year=year, price=price, tags=list(tags), author=author)


@pytest.fixture
def db(tmp_path):
    handle = _native.open(str(tmp_path / "objects.db"), schema=SCHEMA)
    yield handle
    handle.close()


def test_insert_get_put_update_delete(db):
    txn = db.begin_write()
    assert txn.insert("authors", AUTHOR, make(Author, email="a@x", name="Ann", born=1970)) == "a@x"
    keys = txn.insert_many("books", BOOK, [book("One", 2001, ["x"], "a@x"), book("Two", 2002, ["x", "y"])])
    assert keys == [1, 2]
    assert txn.get("books", BOOK, 1).__dict__ == {
        "id": 1, "title": "One", "year": 2001, "price": 9.5, "tags": ["x"], "author": "a@x",
    }
    assert txn.get("books", BOOK, 99) is None
    assert txn.put("books", BOOK, book("One", 1999, id=1)) == 1
    assert txn.get("books", BOOK, 1).year == 1999
    assert txn.update("books", BOOK, 2, {"year": 2020, "tags": ("z",)}) is True
    assert txn.update("books", BOOK, 77, {}) is False
    assert txn.get("books", BOOK, 2).tags == ["z"]
    assert txn.count("books", _native.parse_query('tags == "y"'), ()) == 0
    assert txn.delete("books", 2) is True
    assert txn.delete("books", 2) is False
    txn.commit(False)

    read = db.begin_read()
    found = read.find("books", BOOK, _native.parse_query(""), ())
    assert [(b.id, b.title, b.year) for b in found] == [(1, "One", 1999)]
    assert type(found[0]) is Book
    read.end()
    assert db.check()["ok"]


@pytest.mark.parametrize("name", ["year", "title"])
def test_an_update_refused_while_rewriting_a_stored_object_leaves_the_transaction_working(db, name):
    # The refusal comes from inside the rewrite of a stored record (not one
    # this transaction wrote): it must not spoil the transaction, whichever
    # order the compiler evaluates the write and its refusal flag in.
    txn = db.begin_write()
    txn.insert("books", BOOK, book("One", 2001))
    txn.commit(False)

    txn = db.begin_write()
    with pytest.raises(TamsorError) as e:
        txn.update("books", BOOK, 1, {name: None})
    assert_refused(e, "INVALID_ARGUMENT", f"an object of `books`: `{name}` is required")
    assert txn.update("books", BOOK, 1, {"price": 1.5}) is True
    txn.commit(False)
    read = db.begin_read()
    stored = read.get("books", BOOK, 1)
    assert (stored.year, stored.price) == (2001, 1.5)
    read.end()


def test_a_key_past_the_size_limit_is_refused_on_every_route_and_the_transaction_commits_the_rest(db):
    # 958 bytes is one past the longest key of a 4 KiB page: each route
    # refuses it before any tree sees it, so the earlier write survives.
    txn = db.begin_write()
    txn.insert("authors", AUTHOR, make(Author, email="kept@x", name="Kept", born=None))
    long_key = "z" * 958
    with pytest.raises(TamsorError) as e:
        txn.delete("authors", long_key)
    assert_refused(e, "INVALID_ARGUMENT", "a key is at most 957 bytes long with this page size, not 961")
    with pytest.raises(TamsorError) as e:
        txn.update("authors", AUTHOR, long_key, {"name": "N"})
    assert_refused(e, "INVALID_ARGUMENT", "a key is at most 957 bytes long with this page size, not 961")
    assert txn.get("authors", AUTHOR, long_key) is None
    with pytest.raises(TamsorError) as e:
        txn.insert("authors", AUTHOR, make(Author, email=long_key, name="Long", born=None))
    assert_refused(
        e,
        "INVALID_ARGUMENT",
        "an object of `authors` has a key or an indexed value too long for the file's keys, which are at most 957 bytes",
    )
    txn.commit(False)
    read = db.begin_read()
    assert read.get("authors", AUTHOR, "kept@x").name == "Kept"
    read.end()


@pytest.mark.parametrize("key", [2**63, -(2**63) - 1, 2**100])
def test_an_int_key_beyond_64_bits_is_refused_for_its_size_on_every_route(db, key):
    txn = db.begin_write()
    calls = [
        lambda: txn.get("books", BOOK, key),
        lambda: txn.delete("books", key),
        lambda: txn.update("books", BOOK, key, {"year": 1}),
    ]
    for call in calls:
        with pytest.raises(TamsorError) as e:
            call()
        assert_refused(e, "INVALID_ARGUMENT", f"{key} is beyond a 64-bit int")
    txn.insert("books", BOOK, book("Kept", 2001))
    txn.commit(False)
    read = db.begin_read()
    assert read.count("books", _native.parse_query(""), ()) == 1
    read.end()


def test_duplicate_keys_and_unique_values(db):
    txn = db.begin_write()
    txn.insert("authors", AUTHOR, make(Author, email="a@x", name="Ann", born=None))
    with pytest.raises(TamsorError) as e:
        txn.insert("authors", AUTHOR, make(Author, email="a@x", name="Bob", born=None))
    assert_refused(e, "DUPLICATE_KEY", '`authors` already holds an object with the primary key String("a@x")')
    txn.insert("books", BOOK, book("Seven", 2007, id=7))
    with pytest.raises(TamsorError) as e:
        txn.insert("books", BOOK, book("Other", 2008, id=7))
    assert_refused(e, "DUPLICATE_KEY", "`books` already holds an object with the primary key Int(7)")
    assert txn.get("books", BOOK, 7).title == "Seven"
    txn.delete("books", 7)
    txn.insert("books", BOOK, book("One", 2001))
    with pytest.raises(TamsorError) as e:
        txn.insert_many("books", BOOK, [book("Two", 2002), book("One", 2003), book("Three", 2004)])
    assert e.value.args == ("DUPLICATE_KEY", "another object of `books` holds this value of its unique field `title`")
    # The object before the refused one stays; the transaction still commits.
    assert [b.title for b in txn.find("books", BOOK, _native.parse_query("SORT BY title"), ())] == ["One", "Two"]
    txn.commit(False)
    read = db.begin_read()
    assert read.count("books", _native.parse_query(""), ()) == 2
    read.end()


def test_refusals_of_object_methods(db):
    read = db.begin_read()
    with pytest.raises(TamsorError) as e:
        read.insert("nothing", BOOK, book("A", 1))
    assert_refused(e, "INVALID_ARGUMENT", "a read transaction does not write")
    with pytest.raises(TamsorError) as e:
        read.get("nothing", BOOK, 1)
    assert_refused(e, "INVALID_ARGUMENT", "the schema has no collection called `nothing`")
    with pytest.raises(TamsorError) as e:
        read.get("books", BOOK, 1.5)
    assert_refused(e, "INVALID_ARGUMENT", "a primary key is an int, a str or bytes, not a float")
    with pytest.raises(TamsorError) as e:
        read.get("books", AUTHOR, 1)
    assert e.value.args[1].startswith("the class does not match the collection `books` the database holds: ")
    read.end()

    txn = db.begin_write()
    assert txn.insert_many("books", AUTHOR, []) == []
    with pytest.raises(TamsorError) as e:
        txn.insert_many("books", BOOK, 5)
    assert_refused(e, "INVALID_ARGUMENT", "a batch is an iterable of objects, not 5")
    with pytest.raises(TamsorError) as e:
        txn.insert("books", BOOK, [book("A", 1)])
    assert_refused(e, "INVALID_ARGUMENT", "expected a Book, not a list")
    missing = book("C", 3)
    del missing.year
    with pytest.raises(AttributeError):
        txn.insert_many("books", BOOK, [book("A", 1), book("B", 2), missing])
    with pytest.raises(TamsorError) as e:
        txn.update("books", BOOK, 1, {"colour": 1})
    assert_refused(e, "INVALID_ARGUMENT", "Book has no field colour")
    with pytest.raises(TypeError) as e:
        txn.update("books", BOOK, 1, [])
    assert notes_of(e) == ["while processing 'changes'"]
    with pytest.raises(TypeError):
        txn.update("books", BOOK, 1, {1: 2})
    assert txn.count("books", _native.parse_query(""), ()) == 0
    txn.end()


def test_flat_layout_routes(tmp_path):
    class Flat:
        pass

    schema = _native.NativeSchema(
        1, [("flat", [field("k", "key", "int"), field("f", "required", "float"), field("b", "optional", "bool")])]
    )
    layout = _native.Layout(Flat, [("k", "k", "int"), ("f", "f", "float"), ("b", "b", "bool")])
    db = _native.open(str(tmp_path / "flat.db"), schema=schema)
    txn = db.begin_write()
    assert txn.insert("flat", layout, make(Flat, k=1, f=3, b=True)) == 1
    assert txn.get("flat", layout, 1).f == 3.0
    with pytest.raises(TamsorError) as e:
        txn.insert("flat", layout, make(Flat, k=2**63, f=1.0, b=None))
    assert_refused(e, "INVALID_ARGUMENT", f"{2**63} is beyond a 64-bit int")
    with pytest.raises(TamsorError) as e:
        txn.insert("flat", layout, make(Flat, k=3, f={}, b=None))
    assert_refused(e, "INVALID_ARGUMENT", "Tamsor cannot store a dict")
    txn.end()
    db.close()


def test_general_route_names_out_of_order_and_shared(tmp_path):
    """Objects whose layout lists fields in another order than their stored
    names sort in, with None attributes left out, and a layout in which two
    attributes share a stored name (the first attribute's value is stored,
    None included)."""

    class Odd:
        pass

    schema = _native.NativeSchema(1, [("odd", [
        field("zeta", "key", "int"),
        field("alpha", "optional", "string"),
        field("mid", "default", ("list", "string"), []),
        field("beta", "optional", "int", indexed=True),
    ])])
    db = _native.open(str(tmp_path / "odd.db"), schema=schema)
    shuffled = _native.Layout(Odd, [("zeta", "zeta", "int"), ("mid", "mid", ("list", "str")),
                                    ("beta", "beta", "int"), ("alpha", "alpha", "str")])
    shared = _native.Layout(Odd, [("zeta", "zeta", "int"), ("mid", "mid", ("list", "str")),
                                  ("first", "beta", "int"), ("second", "beta", "int"), ("alpha", "alpha", "str")])
    txn = db.begin_write()
    txn.insert_many("odd", shuffled, [make(Odd, zeta=1, mid=["m"], beta=7, alpha="a"),
                                      make(Odd, zeta=2, mid=["n", "o"], beta=None, alpha="b"),
                                      make(Odd, zeta=3, mid=[], beta=9, alpha=None)])
    txn.insert_many("odd", shared, [make(Odd, zeta=4, mid=["p"], first=5, second=6, alpha=None),
                                    make(Odd, zeta=5, mid=["q"], first=8, second=None, alpha=None)])
    txn.commit(False)
    read = db.begin_read()
    got = [vars(read.get("odd", shuffled, key)) for key in range(1, 6)]
    assert got == [
        {"zeta": 1, "mid": ["m"], "beta": 7, "alpha": "a"},
        {"zeta": 2, "mid": ["n", "o"], "beta": None, "alpha": "b"},
        {"zeta": 3, "mid": [], "beta": 9, "alpha": None},
        {"zeta": 4, "mid": ["p"], "beta": 5, "alpha": None},
        {"zeta": 5, "mid": ["q"], "beta": 8, "alpha": None},
    ]
    assert [o.zeta for o in read.find("odd", shuffled, _native.parse_query("beta >= 7 SORT BY beta"), ())] == [1, 5, 3]
    read.end()
    db.close()


# ---- Two attributes that name one stored field ------------------------------

class Twice:
    pass


class Inner:
    pass


class MyFloat(float):
    pass


TWICE_SCHEMA = _native.NativeSchema(1, [
    ("flat", [field("k", "key", "int"), field("b", "optional", "float", indexed=True)]),
    ("listy", [field("k", "key", "int"), field("b", "optional", "float", indexed=True),
               field("tags", "default", ("list", "string"), [])]),
    ("nested", [field("k", "key", "int"), field("o", "required", ("object", [field("b", "optional", "float")]))]),
])
INNER_TWICE = _native.Layout(Inner, [("first", "b", "float"), ("second", "b", "float")])
TWICE_LAYOUTS = {
    # Every field scalar: the typed route, unless a value sends it down the general one.
    "flat": _native.Layout(Twice, [("k", "k", "int"), ("first", "b", "float"), ("second", "b", "float")]),
    # A list field: the general route.
    "listy": _native.Layout(Twice, [("k", "k", "int"), ("first", "b", "float"), ("tags", "tags", ("list", "str")),
                                    ("second", "b", "float")]),
    # The two attributes inside an embedded object.
    "nested": _native.Layout(Twice, [("k", "k", "int"), ("o", "o", INNER_TWICE)]),
}


def twice(collection, key, first, second):
    if collection == "nested":
        return make(Twice, k=key, o=make(Inner, first=first, second=second))
    extra = {"tags": ["t"]} if collection == "listy" else {}
    return make(Twice, k=key, first=first, second=second, **extra)


def read_twice(collection, instance):
    """The two attributes as a read fills them."""
    holder = instance.o if collection == "nested" else instance
    return (holder.first, holder.second)


def store_by_update(txn, collection, layout, obj):
    """Stores a blank object, then updates it with every attribute of `obj`
    but its key and the second attribute (a dict naming that one is the next
    test's)."""
    txn.insert(collection, layout, twice(collection, obj.k, None, None))
    changes = {name: value for name, value in vars(obj).items() if name not in ("k", "second")}
    assert txn.update(collection, layout, obj.k, changes) is True
    return obj.k


TWICE_ROUTES = {
    "insert": lambda txn, c, l, obj: txn.insert(c, l, obj),
    "put": lambda txn, c, l, obj: txn.put(c, l, obj),
    "put-over": lambda txn, c, l, obj: (txn.insert(c, l, twice(c, obj.k, 7.0, 7.0)), txn.put(c, l, obj))[1],
    "insert_many": lambda txn, c, l, obj: txn.insert_many(c, l, [twice(c, obj.k + 1000, 8.0, 9.0), obj])[1],
    "put_many": lambda txn, c, l, obj: txn.put_many(c, l, [obj, twice(c, obj.k + 1000, 8.0, 9.0)])[0],
    "update": store_by_update,
}


@pytest.mark.parametrize("collection, first, second, stored", [
    ("flat", 1.5, 2.5, 1.5),
    ("flat", None, 2.5, None),
    ("flat", 1.5, None, 1.5),
    ("flat", 1.5, [1], 1.5),  # the second attribute sends the batch down the general route
    ("flat", MyFloat(1.5), 2.5, 1.5),  # so does the first
    ("listy", 1.5, 2.5, 1.5),
    ("listy", None, 2.5, None),
    ("nested", 1.5, 2.5, 1.5),
    ("nested", None, 2.5, None),
], ids=["flat", "flat-first-none", "flat-second-none", "flat-general-by-second", "flat-general-by-first",
        "listy", "listy-first-none", "nested", "nested-first-none"])
def test_two_attributes_of_one_stored_field_store_the_first(tmp_path, collection, first, second, stored):
    """A layout may name one stored field by two attributes: every way of
    storing an object stores the first attribute's value, whatever the route
    its values take, and every read puts it in the first attribute."""
    db = _native.open(str(tmp_path / "twice.db"), schema=TWICE_SCHEMA)
    layout = TWICE_LAYOUTS[collection]
    txn = db.begin_write()
    keys = {}
    for key, (route, store) in enumerate(TWICE_ROUTES.items(), start=1):
        assert store(txn, collection, layout, twice(collection, key, first, second)) == key, route
        keys[route] = key
    txn.commit(False)
    read = db.begin_read()
    found = {o.k: read_twice(collection, o) for o in read.find(collection, layout, _native.parse_query(""), ())}
    for route, key in keys.items():
        assert read_twice(collection, read.get(collection, layout, key)) == (stored, None), route
        assert found[key] == (stored, None), route
    read.end()
    assert db.check()["ok"]
    db.close()


@pytest.mark.parametrize("changes", [
    {"first": 4.5},
    {"second": 3.5},
    {"first": 4.5, "second": 5.5},
    {"second": 5.5, "first": 4.5},
    {"second": None},
], ids=["first", "second", "first-then-second", "second-then-first", "second-none"])
def test_an_update_changes_a_shared_field_through_its_first_attribute(tmp_path, changes):
    """Of two attributes that name one stored field, the first is the one
    every store takes: an update through it changes the field, and one that
    names the later attribute is refused and changes nothing."""
    db = _native.open(str(tmp_path / "twice.db"), schema=TWICE_SCHEMA)
    txn = db.begin_write()
    for collection in ("flat", "listy"):
        layout = TWICE_LAYOUTS[collection]
        txn.insert(collection, layout, twice(collection, 1, 1.0, 2.0))
        if "second" not in changes:
            assert txn.update(collection, layout, 1, changes) is True
            assert read_twice(collection, txn.get(collection, layout, 1)) == (4.5, None), collection
            continue
        with pytest.raises(TamsorError) as e:
            txn.update(collection, layout, 1, changes)
        assert_refused(e, "INVALID_ARGUMENT", "Twice stores its field `b` from first, not from second")
        assert read_twice(collection, txn.get(collection, layout, 1)) == (1.0, None), collection
    txn.end()
    db.close()


# ---- A layout that leaves out a field of its collection --------------------

class Whole:
    pass


class Spot:
    pass


# The field each case leaves out, as its mode and type declare it, and the
# value a complete object holds there.
GONE_FIELDS = {
    "required": (field("gone", "required", "int"), 5),
    "optional": (field("gone", "optional", "int"), 2),
    "default": (field("gone", "default", "int", 7), 3),
    "list": (field("gone", "default", ("list", "int"), []), [4, 5]),
    "link": (field("gone", "optional", ("link", "targets")), 1),
    "embedded": (field("gone", "optional", ("object", [field("x", "required", "int")])), "spot"),
    # An embedded object whose nested layout leaves out one of its fields.
    "embedded-field": (field("gone", "required", ("object", [field("x", "required", "int"),
                                                              field("y", "optional", "int")])), "spot"),
    # An embedded object whose nested layout has a field more than it, given
    # a value or None.
    "embedded-extra": (field("gone", "required", ("object", [field("x", "required", "int")])), "spot"),
    "embedded-extra-none": (field("gone", "required", ("object", [field("x", "required", "int")])), "spot"),
}
# The modes whose partial layout differs inside the embedded object.
NESTED_MODES = ("embedded-field", "embedded-extra", "embedded-extra-none")
SPOT = _native.Layout(Spot, [("x", "x", "int")])
SPOT_XY = _native.Layout(Spot, [("x", "x", "int"), ("y", "y", "int")])
TARGET = _native.Layout(Whole, [("id", "id", "int")])


def gone_collections():
    collections = [("targets", [])]
    for mode, (gone, _) in GONE_FIELDS.items():
        # Every other field scalar: the layout that leaves `gone` out takes
        # the typed route ...
        collections.append((f"scalar-{mode}", [field("k", "key", "int"), field("v", "required", "int"), gone]))
        # ... or, with a list field beside it, the general route.
        collections.append((f"general-{mode}", [field("k", "key", "int"), field("v", "required", "int"),
                                                field("more", "default", ("list", "string"), []), gone]))
    return _native.NativeSchema(1, collections)


GONE_SCHEMA = gone_collections()


def gone_base(route):
    """The layout fields of every field but `gone`."""
    base = [("k", "k", "int"), ("v", "v", "int")]
    if route == "general":
        base.append(("more", "more", ("list", "str")))
    return base


def gone_layouts(route, mode):
    base = gone_base(route)
    kind = {"list": ("list", "int"), "link": "key", "embedded": SPOT, "embedded-field": SPOT_XY}.get(mode, "int")
    if mode.startswith("embedded-extra"):
        # The embedded object's fields are all there, and one more.
        return (_native.Layout(Whole, base + [("gone", "gone", SPOT)]),
                _native.Layout(Whole, base + [("gone", "gone", SPOT_XY)]))
    whole = base + [("gone", "gone", kind)]
    if mode == "embedded-field":
        # The collection's fields are all there; its embedded object's are not.
        return _native.Layout(Whole, whole), _native.Layout(Whole, base + [("gone", "gone", SPOT)])
    return _native.Layout(Whole, whole), _native.Layout(Whole, base)


def plain(instance):
    """An instance read back, with its embedded objects, as nested dicts."""
    return {name: plain(value) if isinstance(value, Spot) else value for name, value in vars(instance).items()}


def gone_object(route, mode, key, v):
    value = GONE_FIELDS[mode][1]
    if value == "spot":
        value = make(Spot, x=9, y=8)
    extra = {"more": ["m"]} if route == "general" else {}
    return make(Whole, k=key, v=v, gone=value, **extra)


GONE_CALLS = {
    "insert": lambda txn, c, layout, objects: txn.insert(c, layout, objects[0]),
    "put": lambda txn, c, layout, objects: txn.put(c, layout, objects[0]),
    "insert_many": lambda txn, c, layout, objects: txn.insert_many(c, layout, objects),
    "put_many": lambda txn, c, layout, objects: txn.put_many(c, layout, objects),
    # Every attribute of the first object but the key, as changes of object 1.
    "update": lambda txn, c, layout, objects: txn.update(c, layout, 1, {
        name: value for name, value in vars(objects[0]).items() if name != "k"}),
}


def assert_refused_and_unchanged(db, collection, whole, call, message):
    """`call(txn)` is refused with INVALID_ARGUMENT and `message`; the
    collection still holds its object 1 alone, as it was, and the
    transaction stays usable and commits."""
    read = db.begin_read()
    expected = plain(read.get(collection, whole, 1))
    read.end()
    txn = db.begin_write()
    try:
        with pytest.raises(TamsorError) as e:
            call(txn)
        assert_refused(e, "INVALID_ARGUMENT", message)
        assert txn.count(collection, _native.parse_query(""), ()) == 1
        assert plain(txn.get(collection, whole, 1)) == expected
        txn.commit(False)
    finally:
        if txn.is_open:
            txn.end()
    read = db.begin_read()
    assert [plain(o) for o in read.find(collection, whole, _native.parse_query(""), ())] == [expected]
    read.end()


@pytest.fixture(scope="module")
def gone_db(tmp_path_factory):
    """Every collection holds object 1, stored through a complete layout."""
    db = _native.open(str(tmp_path_factory.mktemp("gone") / "gone.db"), schema=GONE_SCHEMA)
    txn = db.begin_write()
    txn.insert("targets", TARGET, make(Whole, id=1))
    for route in ("scalar", "general"):
        for mode in GONE_FIELDS:
            whole, _ = gone_layouts(route, mode)
            txn.insert(f"{route}-{mode}", whole, gone_object(route, mode, 1, 10))
    txn.commit(False)
    yield db
    db.close()


@pytest.mark.parametrize("call", list(GONE_CALLS))
@pytest.mark.parametrize("mode", list(GONE_FIELDS))
@pytest.mark.parametrize("route", ["scalar", "general"])
def test_a_layout_that_leaves_out_a_field_stores_nothing(gone_db, route, mode, call):
    """A layout is matched to its collection before anything is stored, on
    both routes, as every read matches it: one that leaves out a field would
    otherwise store null or the default in its place, and a put would blank a
    stored value, through a class that no read accepts."""
    collection = f"{route}-{mode}"
    whole, partial = gone_layouts(route, mode)
    # put replaces the stored object 1; insert would add new ones.
    first = 1 if call.startswith("put") else 2
    objects = [gone_object(route, mode, first, 20), gone_object(route, mode, 3, 30)]
    for obj in objects:
        del obj.gone
    nested = {"embedded-field": make(Spot, x=9), "embedded-extra": make(Spot, x=9, y=8),
              "embedded-extra-none": make(Spot, x=9, y=None)}
    if mode in nested:
        for obj in objects:
            obj.gone = nested[mode]
    detail = {
        "embedded-field": f"`{collection}.gone` has a field `y` that the class does not",
        "embedded-extra": f"the class has a field `y` that `{collection}.gone` does not",
        "embedded-extra-none": f"the class has a field `y` that `{collection}.gone` does not",
    }.get(mode, f"`{collection}` has a field `gone` that the class does not")
    assert_refused_and_unchanged(gone_db, collection, whole,
                                 lambda txn: GONE_CALLS[call](txn, collection, partial, objects),
                                 f"the class does not match the collection `{collection}` the database holds: {detail}")


@pytest.mark.parametrize("mode, kinds, later", [
    ("required", ("int", "int"), 6),
    ("embedded-field", (SPOT_XY, SPOT), "spot"),
], ids=["scalar-field", "embedded-field"])
@pytest.mark.parametrize("route", ["scalar", "general"])
def test_an_update_through_the_later_of_two_attributes_changes_nothing(gone_db, route, mode, kinds, later):
    """A change through the later of two attributes that name one field is
    refused: the binding matches only the first (the later one's nested
    layout here leaves out `y`, which such a change would make null)."""
    collection = f"{route}-{mode}"
    whole, _ = gone_layouts(route, mode)
    twice = _native.Layout(Whole, gone_base(route) + [("gone", "gone", kinds[0]), ("later", "gone", kinds[1])])
    changes = {"v": 20, "later": make(Spot, x=9) if later == "spot" else later}
    assert_refused_and_unchanged(gone_db, collection, whole, lambda txn: txn.update(collection, twice, 1, changes),
                                 "Whole stores its field `gone` from gone, not from later")


def test_update_with_a_dict_that_changes_size(db):
    txn = db.begin_write()
    txn.insert("books", BOOK, book("A", 1))

    class Grower:
        def __iter__(self):
            changes["title"] = "C"
            return iter(())

    changes = {"tags": Grower(), "year": 2}
    with pytest.raises(BaseException) as e:
        txn.update("books", BOOK, 1, changes)
    assert type(e.value).__name__ == "InternalFailure" and not isinstance(e.value, Exception)
    assert str(e.value) == "dictionary changed size during iteration"
    txn.end()


def test_find_matches_plain_python(db):
    rng = random.Random(7)
    titles = [f"t{i:04d}" for i in range(300)]
    books = [book(t, rng.randrange(1990, 2000), rng.sample(["a", "b", "c", "d"], rng.randrange(0, 3))) for t in titles]
    txn = db.begin_write()
    keys = txn.insert_many("books", BOOK, books)
    for key, b in zip(keys, books):
        b.id = key
    txn.commit(False)
    read = db.begin_read()
    for _ in range(30):
        year = rng.randrange(1990, 2000)
        offset, limit = rng.randrange(0, 5), rng.randrange(0, 40)
        query = _native.parse_query(f"year >= $0 SORT BY year DESC, title LIMIT {limit} OFFSET {offset}")
        expected = sorted((b for b in books if b.year >= year), key=lambda b: (-b.year, b.title))
        expected = expected[offset : offset + limit]
        got = read.find("books", BOOK, query, (year,))
        assert [b.id for b in got] == [b.id for b in expected]
        assert read.count("books", query, (year,)) == len(expected)
        first = read.find_one("books", BOOK, query, (year,))
        assert (first.id if first else None) == (expected[0].id if expected else None)
    tagged = read.find("books", BOOK, _native.compile_query("books", (0, 4, ("tags",), (_native.Param(0),)), [], 0, None), ("b",))
    assert sorted(b.id for b in tagged) == sorted(b.id for b in books if "b" in b.tags)
    read.end()


class Price(float):
    """A float subclass whose float() says something else, or raises."""

    def __float__(self):
        if self == 0:
            raise Boom("float")
        return 42.0


def test_a_float_subclass_converts_through_its_own_float(db):
    txn = db.begin_write()
    key = txn.insert("books", BOOK, book("A", 1, price=Price(1.0)))
    assert txn.get("books", BOOK, key).price == 42.0
    for store in (txn.insert, txn.put):
        with pytest.raises(Boom):
            store("books", BOOK, book("B", 2, price=Price(0.0)))
    with pytest.raises(Boom):
        txn.insert_many("books", BOOK, [book("C", 3), book("D", 4, price=Price(0.0))])
    assert txn.count("books", _native.parse_query(""), ()) == 1
    txn.end()


class Blob:
    pass


# Keys and unique values that end in zero bytes, or are made of them, beside
# the values they begin with: a zero byte is escaped in a key, so their keys
# differ from their prefixes' only in the last bytes.
ZERO_KEYS = [b"", b"\0", b"\0\0", b"a", b"a\0", b"a\0\0", b"\0a", b"a\0b"]
BLOB_SCHEMA = _native.NativeSchema(
    1,
    [
        ("blobs", [field("k", "key", "bytes"), field("tag", "required", "bytes", indexed=True, unique=True)]),
        ("texts", [field("k", "key", "string"), field("tag", "required", "string", indexed=True, unique=True)]),
    ],
)
BLOB = _native.Layout(Blob, [("k", "k", "bytes"), ("tag", "tag", "bytes")])
TEXT = _native.Layout(Blob, [("k", "k", "str"), ("tag", "tag", "str")])
ZERO_ROUTES = {"blobs": (BLOB, lambda b: b), "texts": (TEXT, lambda b: b.decode())}


def zero_reads(txn, collection, keys):
    """What each read gives for every key, as the keys of the objects found."""
    layout, value = ZERO_ROUTES[collection]
    seen = {}
    for raw in ZERO_KEYS:
        k, tag = value(raw), value(raw + b"\0")
        got = txn.get(collection, layout, k)
        reads = {"get": [got.k] if got else []}
        for name, text, params in [
            ("key ==", "k == $0", (k,)),
            ("key range", "k >= $0 AND k <= $1", (k, k)),
            ("tag ==", "tag == $0", (tag,)),
            ("tag range", "tag BETWEEN $0 AND $1", (tag, tag)),
        ]:
            reads[name] = [o.k for o in txn.find(collection, layout, _native.parse_query(text), params)]
        seen[raw] = reads
    want = {raw: {read: [value(raw)] if raw in keys else [] for read in seen[raw]} for raw in ZERO_KEYS}
    assert seen == want


@pytest.mark.parametrize("collection", ["blobs", "texts"])
def test_keys_and_unique_values_ending_in_zero_bytes(tmp_path, collection):
    layout, value = ZERO_ROUTES[collection]
    path = str(tmp_path / "zeros.db")
    db = _native.open(path, schema=BLOB_SCHEMA)
    txn = db.begin_write()
    txn.insert_many(collection, layout, [make(Blob, k=value(raw), tag=value(raw + b"\0")) for raw in ZERO_KEYS])
    zero_reads(txn, collection, ZERO_KEYS)
    txn.commit(False)
    read = db.begin_read()
    zero_reads(read, collection, ZERO_KEYS)
    read.end()

    gone = [b"\0", b"\0\0", b"a\0", b"a\0\0"]
    txn = db.begin_write()
    assert [txn.delete(collection, value(raw)) for raw in gone] == [True] * len(gone)
    assert [txn.delete(collection, value(raw)) for raw in gone] == [False] * len(gone)
    txn.commit(False)
    assert db.check()["ok"]
    read = db.begin_read()
    zero_reads(read, collection, [raw for raw in ZERO_KEYS if raw not in gone])
    read.end()
    db.close()


class Reading:
    pass


def readings_schema(default):
    return _native.NativeSchema(
        1, [("readings", [field("x", "default", "float", default), field("xs", "default", ("list", "float"), [default])])]
    )


READING = _native.Layout(Reading, [("id", "id", "int"), ("x", "x", "float"), ("xs", "xs", ("list", "float"))])


def signs(values):
    return [math.copysign(1.0, v) for v in values]


def test_a_float_default_of_minus_zero_is_stored_as_zero(tmp_path):
    """A declared default is stored in one form, so that declarations whose
    defaults compare equal store the same schema: -0.0 becomes 0.0. A value
    the caller gives keeps its sign, and == -0.0 finds both zeros."""
    path = str(tmp_path / "zeros.db")
    db = _native.open(path, schema=readings_schema(-0.0))
    txn = db.begin_write()
    left_out = txn.insert("readings", READING, make(Reading, id=None, x=None, xs=None))
    given = txn.insert("readings", READING, make(Reading, id=None, x=-0.0, xs=[-0.0]))
    put = txn.put("readings", READING, make(Reading, id=7, x=None, xs=None))
    updated = txn.insert("readings", READING, make(Reading, id=None, x=-0.0, xs=[-0.0]))
    assert txn.update("readings", READING, updated, {"x": None, "xs": None}) is True
    txn.commit(False)
    db.close()

    # Reopened with the same declaration, and with 0.0: the stored schema is
    # the same, so neither is a change of the schema.
    for default in (-0.0, 0.0):
        db = _native.open(path, schema=readings_schema(default), create=False)
        assert isinstance(db, _native.NativeDatabase)
        read = db.begin_read()
        got = {k: read.get("readings", READING, k) for k in (left_out, given, put, updated)}
        assert {k: (o.x, o.xs) for k, o in got.items()} == {k: (0.0, [0.0]) for k in got}
        assert {k: signs([o.x, *o.xs]) for k, o in got.items()} == {
            left_out: [1.0, 1.0], given: [-1.0, -1.0], put: [1.0, 1.0], updated: [1.0, 1.0],
        }
        for operand in (-0.0, 0.0):
            found = read.find("readings", READING, _native.parse_query("x == $0"), (operand,))
            assert sorted(o.id for o in found) == sorted(got)
        read.end()
        assert db.check()["ok"]
        db.close()


class Member:
    pass


MEMBERS = _native.NativeSchema(
    1, [("members", [field("name", "key", "string"), field("vip", "default", "bool", False, indexed=True)])]
)
MEMBER = _native.Layout(Member, [("name", "name", "str"), ("vip", "vip", "bool")])


def test_an_update_to_none_of_an_indexed_field_with_a_default_indexes_the_default(tmp_path):
    """None clears a field that has a default: the object reads the default back, and the index holds the
    default for it, so a query of the default, which the index answers, finds it."""
    db = _native.open(str(tmp_path / "members.db"), schema=MEMBERS)
    txn = db.begin_write()
    for name in ("ann", "bob"):
        txn.insert("members", MEMBER, make(Member, name=name, vip=True))
    txn.commit(False)
    txn = db.begin_write()
    assert txn.update("members", MEMBER, "ann", {"vip": None}) is True
    txn.commit(False)
    vip = _native.parse_query("vip == $0")
    read = db.begin_read()
    assert read.get("members", MEMBER, "ann").vip is False
    assert [m.name for m in read.find("members", MEMBER, vip, (False,))] == ["ann"]
    assert [m.name for m in read.find("members", MEMBER, vip, (True,))] == ["bob"]
    read.end()
    assert db.check()["problems"] == []
    db.close()
