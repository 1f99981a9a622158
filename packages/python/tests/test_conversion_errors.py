"""What becomes of a Python value that fails its conversion, entry point by
entry point: the exception, its code and text, and its note."""

import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import tamsor
from helpers import Boom, FloatRaising, ListRaising, assert_refused, field, make, notes_of
from tamsor import TamsorError, _native

FAST = (64, 1, 1)
OUT_OF_RANGE = "out of range integral type conversion attempted"


def schema(version=1):
    return _native.NativeSchema(
        version,
        [
            ("items", [field("id", "key", "int"), field("name", "required", "string"),
                       field("tags", "default", ("list", "string"), [])]),
            ("blobs", [field("id", "key", "bytes"), field("name", "required", "string")]),
        ],
    )


class Item:
    pass


class Blob:
    pass


ITEM = _native.Layout(Item, [("id", "id", "int"), ("name", "name", "str"), ("tags", "tags", ("list", "str"))])
BLOB = _native.Layout(Blob, [("id", "id", "bytes"), ("name", "name", "str")])


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "conversions.db")


@pytest.fixture
def db(path):
    handle = _native.open(path, schema=schema())
    txn = handle.begin_write()
    txn.insert("items", ITEM, make(Item, id=1, name="one", tags=[]))
    txn.insert("blobs", BLOB, make(Blob, id=b"k", name="kay"))
    txn.commit(False)
    yield handle
    handle.close()


def released():
    view = memoryview(b"abc")
    view.release()
    return view


class MyInt(int):
    pass


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def in_a_fresh_process(code):
    """Runs `code` in a new interpreter, where the module has not yet raised
    anything (TamsorError is not looked up yet), and gives its stdout."""
    package_root = os.path.dirname(os.path.dirname(tamsor.__file__))
    env = dict(os.environ, PYTHONPATH=package_root)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# ---- Query parameters: INVALID_QUERY whatever the conversion met -------------

PARAMETERS = [
    ("\ud800", "a query compares with single values, not \\ud800"),
    (ListRaising([1]), "a query compares with single values, not [1]"),
    (FloatRaising(2.5), "a query compares with single values, not 2.5"),
    ([1, FloatRaising(2.5)], "a query compares with single values, not [1, 2.5]"),
    (released(), None),  # str() of it: "<released memory at 0x...>"
    ({}, "a query compares with single values, not {}"),
    (2**64, "a query compares with single values, not 18446744073709551616"),
    (10**5000, "a query compares with single values, not a int"),  # str() itself fails
]


@pytest.mark.parametrize("value, message", PARAMETERS,
                         ids=["lone-surrogate", "iter-raises", "float-raises", "nested-float-raises",
                              "released-memoryview", "dict", "beyond-64-bits", "beyond-str"])
def test_a_parameter_that_does_not_convert_is_invalid_query(db, value, message):
    message = message or f"a query compares with single values, not {value}"
    query = _native.parse_query("name == $0")
    txn = db.begin_read()
    for run in (lambda: txn.count("items", query, (value,)),
                lambda: txn.find("items", ITEM, query, ("x", value)),
                lambda: txn.find_one("items", ITEM, query, (value,))):
        with pytest.raises(TamsorError) as e:
            run()
        assert_refused(e, "INVALID_QUERY", message)
    assert txn.count("items", query, ("one",)) == 1
    txn.end()


def test_a_parameter_nested_past_the_stack_is_invalid_query(db):
    txn = db.begin_read()
    with pytest.raises(TamsorError) as e:
        txn.count("items", _native.parse_query("name == $0"), (nested(200_000),))
    assert e.value.args[0] == "INVALID_QUERY"
    assert e.value.args[1].startswith("a query compares with single values, not ")
    txn.end()


def test_the_first_failure_of_a_process_is_the_same(path):
    """Before the fix, a process that had raised no TamsorError yet got the
    module's InternalFailure here: the lookup of TamsorError ran while the
    conversion's exception was still set, and dropped both."""
    _native.open(path, schema=schema()).close()
    for value in ('"\\ud800"', "L([1])", "F(2.5)"):
        out = in_a_fresh_process(f"""
            from tamsor import TamsorError, _native
            class L(list):
                def __iter__(self):
                    raise ValueError("iter")
            class F(float):
                def __float__(self):
                    raise ValueError("float")
            txn = _native.open({path!r}).begin_read()
            try:
                txn.count("items", _native.parse_query(""), ({value},))
            except TamsorError as e:
                print(e.args[0])
        """)
        assert out == "INVALID_QUERY", value
    out = in_a_fresh_process(f"""
        from tamsor import TamsorError, _native
        txn = _native.open({path!r}).begin_read()
        try:
            txn.delete("items", "\\ud800")
        except TamsorError as e:
            print(e.args)
    """)
    assert out == "('INVALID_ARGUMENT', 'a primary key is an int, a str or bytes, not a str')"


@pytest.mark.parametrize("exception", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_while_a_parameter_converts_goes_on(db, exception):
    class Interrupting(float):
        def __float__(self):
            raise exception()

    txn = db.begin_read()
    with pytest.raises(exception):
        txn.count("items", _native.parse_query("name == $0"), (Interrupting(1.0),))
    txn.end()


# ---- A refusal whose text is the str() of the value refused -------------------

class Weird:
    """An object whose str() raises `raises`."""

    def __init__(self, raises):
        self.raises = raises

    def __str__(self):
        raise self.raises


class WeirdInt(int):
    """An int beyond 64 bits whose str() raises `raises`."""

    def __new__(cls, raises):
        self = super().__new__(cls, 2**64)
        self.raises = raises
        return self

    def __str__(self):
        raise self.raises


def on_write(db, action):
    txn = db.begin_write()
    try:
        return action(txn)
    finally:
        txn.end()


# (the value's class, the call given the value, the refusal when its str() fails)
STR_REFUSALS = {
    "parameter": (Weird, lambda db, v: db.begin_read().count("items", _native.parse_query("name == $0"), (v,)),
                  ("INVALID_QUERY", "a query compares with single values, not a Weird")),
    "int-parameter": (WeirdInt, lambda db, v: db.begin_read().count("items", _native.parse_query("id == $0"), (v,)),
                      ("INVALID_QUERY", "a query compares with single values, not a WeirdInt")),
    "filter-value": (Weird, lambda db, v: _native.compile_query("items", (0, 4, ("name",), (v,)), [], 0, None),
                     ("INVALID_QUERY", "a query compares with single values, not a Weird")),
    "filter-int": (WeirdInt, lambda db, v: _native.compile_query("items", (0, 4, ("id",), (v,)), [], 0, None),
                   ("INVALID_QUERY", "a WeirdInt is beyond a 64-bit int")),
    "batch": (Weird, lambda db, v: on_write(db, lambda t: t.insert_many("items", ITEM, v)),
              ("INVALID_ARGUMENT", "a batch is an iterable of objects, not a Weird")),
    "int-general-route": (WeirdInt, lambda db, v: on_write(
        db, lambda t: t.insert("items", ITEM, make(Item, id=v, name="x", tags=[]))),
                          ("INVALID_ARGUMENT", "a WeirdInt is beyond a 64-bit int")),
    "int-typed-route": (WeirdInt, lambda db, v: on_write(
        db, lambda t: t.insert("blobs", BLOB, make(Blob, id=b"z", name=v))),
                        ("INVALID_ARGUMENT", "a WeirdInt is beyond a 64-bit int")),
}


@pytest.mark.parametrize("raises", [Boom("str"), KeyboardInterrupt(), SystemExit(3), MemoryError()],
                         ids=["boom", "interrupt", "exit", "memory"])
@pytest.mark.parametrize("site", list(STR_REFUSALS))
def test_a_refusal_whose_value_fails_its_str(db, site, raises):
    """The value's own exception gives way to its type's name; an interrupt,
    an exit or a memory error goes on as it was raised."""
    cls, call, refusal = STR_REFUSALS[site]
    with pytest.raises(BaseException) as e:
        call(db, cls(raises))
    if isinstance(raises, Boom):
        assert_refused(e, *refusal)
    else:
        assert e.value is raises


def test_an_int_too_long_for_its_str_is_refused_by_its_type(db):
    """str() of an int of 5,000 digits raises the interpreter's ValueError
    (its limit on digits): every refusal of an int beyond 64 bits names the
    type instead."""
    for site in ("int-parameter", "filter-int", "int-general-route", "int-typed-route"):
        _, call, (code, message) = STR_REFUSALS[site]
        with pytest.raises(TamsorError) as e:
            call(db, 10**5000)
        assert_refused(e, code, message.replace("a WeirdInt", "a int"))


# ---- Primary keys: every method that takes one ------------------------------

def key_calls(db, path):
    """(name, call(collection, layout, key)) for each method that takes a key."""
    def on_write(action):
        def run(collection, layout, key):
            txn = db.begin_write()
            try:
                return action(txn, collection, layout, key)
            finally:
                txn.end()
        return run

    def previous(collection, layout, key):
        migration = _native.open(path, schema=schema(2), migrations=[(2, [], [], [], [])])
        try:
            return migration.previous(collection, key)
        finally:
            migration.end()

    return [
        ("get", on_write(lambda t, c, l, k: t.get(c, l, k))),
        ("update", on_write(lambda t, c, l, k: t.update(c, l, k, {}))),
        ("delete", on_write(lambda t, c, l, k: t.delete(c, k))),
        ("previous", previous),
    ]


KEYS = [
    (True, "a bool"),
    (1.0, "a float"),
    (None, "a NoneType"),
    ("\ud800", "a str"),
    (released(), "a memoryview"),
    (2**63, None),
    (-(2**63) - 1, None),
]


@pytest.mark.parametrize("key, phrase", KEYS,
                         ids=["bool", "float", "None", "lone-surrogate", "released-memoryview", "2^63", "-2^63-1"])
def test_keys_refused_by_every_method(db, path, key, phrase):
    for name, call in key_calls(db, path):
        with pytest.raises(TamsorError) as e:
            call("items", ITEM, key)
        # An int is a key's kind: past 64 bits it is refused for its size.
        message = f"{key} is beyond a 64-bit int" if phrase is None else (
            f"a primary key is an int, a str or bytes, not {phrase}")
        assert_refused(e, "INVALID_ARGUMENT", message)


def test_keys_accepted_by_every_method(db, path):
    """A bytearray is a bytes key, and an int subclass an int key."""
    expected = {"get": None, "update": True, "delete": True, "previous": None}
    for collection, layout, key, stored in (("blobs", BLOB, bytearray(b"k"), b"k"), ("items", ITEM, MyInt(1), 1)):
        for name, call in key_calls(db, path):
            got = call(collection, layout, key)
            if name == "get":
                assert got.id == stored
            elif name == "previous":
                assert got["id"] == stored
            else:
                assert got is expected[name], name


# ---- update's changes: a dict that changes while it is read -------------------

@pytest.mark.parametrize("change, message", [
    (lambda changes: changes.__setitem__("name", "x"), "dictionary changed size during iteration"),
    (lambda changes: (changes.pop("tags"), changes.__setitem__("name", "x")), "dictionary keys changed during iteration"),
], ids=["size", "keys"])
def test_changes_that_change_while_read_are_an_internal_failure(db, change, message):
    class Changer:
        def __iter__(self):
            change(changes)
            return iter(())

    changes = {"tags": Changer(), "id": 1}
    txn = db.begin_write()
    with pytest.raises(BaseException) as e:
        txn.update("items", ITEM, 1, changes)
    assert type(e.value).__name__ == "InternalFailure"
    assert type(e.value).__module__ == "tamsor._native"
    assert not isinstance(e.value, Exception)
    assert str(e.value) == message
    txn.end()


# ---- open's, backup's and compile_query's integers -----------------------------

@pytest.mark.parametrize("kwargs, note", [
    ({"cache_size": -1}, "cache_size"),
    ({"cache_size": 2**64}, "cache_size"),
    ({"page_size": 2**64}, "page_size"),
    ({"page_size": -1}, "page_size"),
    ({"page_size": 2**32}, "page_size"),
    ({"password_hashing": (2**64, 1, 1)}, "password_hashing"),
    ({"password_hashing": (1, -1, 1)}, "password_hashing"),
    ({"password_hashing": (1, 1, 2**32)}, "password_hashing"),
    ({"schema": schema(2), "migrations": [(-1, [], [], [], [])]}, "migrations"),
    ({"schema": schema(2), "migrations": [(2**64, [], [], [], [])]}, "migrations"),
])
def test_integers_out_of_range_in_open(path, kwargs, note):
    with pytest.raises(OverflowError) as e:
        _native.open(path, **kwargs)
    assert type(e.value) is OverflowError
    assert str(e.value) == OUT_OF_RANGE
    assert notes_of(e) == [f"while processing '{note}'"]
    assert not os.path.exists(path)


def test_integers_at_the_edges_of_their_range_in_open(path):
    _native.open(path, cache_size=2**64 - 1, page_size=65536).close()
    # Converted, then refused by the check of the values.
    with pytest.raises(TamsorError) as e:
        _native.open(path, password_hashing=(2**32 - 1, 1, 1))
    assert_refused(e, "INVALID_ARGUMENT", "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB")


@pytest.mark.parametrize("hashing", [(2**64, 1, 1), (-1, 1, 1)])
def test_integers_out_of_range_in_backup(db, path, hashing):
    with pytest.raises(OverflowError) as e:
        db.backup(path + ".copy", password="pw", password_hashing=hashing)
    assert str(e.value) == OUT_OF_RANGE
    assert notes_of(e) == ["while processing 'password_hashing'"]
    assert not os.path.exists(path + ".copy")


@pytest.mark.parametrize("kind", [2**64, 256, -1, -(2**64)])
def test_a_filter_kind_out_of_range(kind):
    with pytest.raises(OverflowError) as e:
        _native.compile_query("c", (kind, ()), [], 0, None)
    assert str(e.value) == OUT_OF_RANGE
    assert notes_of(e) == []


# ---- Paths that hold a NUL byte ------------------------------------------------

def nul_refusal(path):
    return ("IO", f"I/O error on `{path}`: a file's path cannot hold a NUL byte")


def test_a_path_with_a_nul_names_no_file(tmp_path):
    d = str(tmp_path)
    _native.open(d + "/a", schema=schema()).close()
    before = (os.listdir(d), open(d + "/a", "rb").read(), os.stat(d + "/a").st_mtime_ns)
    calls = [
        (d + "/a\0other.db", lambda p: _native.open(p, create=False)),
        (d + "/a\0other.db", lambda p: _native.open(p, schema=schema())),
        (d + "/b\0.db", lambda p: _native.open(p)),
        (d + "/a\0", lambda p: _native.salvage(p, d + "/rescued")),
        (d + "/rescued\0.db", lambda p: _native.salvage(d + "/a", p)),
    ]
    for given, call in calls:
        with pytest.raises(TamsorError) as e:
            call(given)
        assert_refused(e, "IO", nul_refusal(given)[1])
    db = _native.open(d + "/a")
    for given in (d + "/copy\0.db", d + "/a\0"):
        with pytest.raises(TamsorError) as e:
            db.backup(given)
        assert_refused(e, "IO", nul_refusal(given)[1])
    db.close()
    assert (os.listdir(d), open(d + "/a", "rb").read(), os.stat(d + "/a").st_mtime_ns) == before


# ---- Kinds and types named by a str that is no UTF-8 ---------------------------

def test_a_kind_or_a_type_with_a_lone_surrogate_is_unknown():
    with pytest.raises(TamsorError) as e:
        _native.Layout(Item, [("id", "id", "in\ud800t")])
    assert_refused(e, "INVALID_ARGUMENT", "an unknown kind of field: in\\ud800t")
    for type_ in ("str\ud800", ("\ud800", "int")):
        with pytest.raises(TamsorError) as e:
            _native.NativeSchema(1, [("c", [field("id", "key", type_)])])
        assert_refused(e, "INVALID_ARGUMENT", "an unknown field type: " + ("str\\ud800" if type_ == "str\ud800"
                                                                            else "\\ud800"))


# ---- upgrade_format in a forked child -----------------------------------------

@pytest.mark.parametrize("format5", [False, True], ids=["format-6", "format-5"])
def test_upgrade_format_in_a_forked_child_is_closed(path, format5):
    db = _native.open(path, upgrade_format=not format5)
    assert db.format_version == (5 if format5 else 6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        child = os.fork()
    if child == 0:
        code = 3
        try:
            db.upgrade_format()
            code = 1
        except TamsorError as e:
            code = 0 if e.args == ("CLOSED", "the database has been closed") else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert db.format_version == (5 if format5 else 6)
    db.close()


# ---- A layout per call ----------------------------------------------------------

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_a_fresh_layout_per_call_keeps_memory_bounded(db):
    """Each Layout is bound to the collection once and then dies; the opened
    schema must not keep its binding for as long as the database is open."""
    txn = db.begin_read()
    fields = [("id", "id", "int"), ("name", "name", "str"), ("tags", "tags", ("list", "str"))]

    def calls(n):
        for _ in range(n):
            assert txn.get("items", _native.Layout(Item, fields), 1).name == "one"

    calls(20_000)
    before = resident_bytes()
    calls(100_000)
    grown = resident_bytes() - before
    txn.end()
    assert grown < 16 * 2**20, f"{grown} bytes more after 100,000 calls"
