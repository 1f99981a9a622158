"""open, NativeDatabase and NativeTransaction against real files."""

import math
import os
import pathlib
import struct
import threading

import pytest

from helpers import Boom, FloatRaising, ListRaising, assert_refused, field, make, notes_of
from tamsor import TamsorError, _native

KEY = bytes(range(32))
FAST = (64, 1, 1)  # password hashing that keeps the tests quick


def people_schema(version=1, extra=()):
    return _native.NativeSchema(
        version,
        [
            (
                "people",
                [field("id", "key", "int"), field("name", "required", "string", indexed=True), *extra],
            )
        ],
    )


class Person:
    pass


LAYOUT = _native.Layout(Person, [("id", "id", "int"), ("name", "name", "str")])


def code_of(excinfo):
    assert type(excinfo.value) is TamsorError
    return excinfo.value.args[0]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.tamsor")


# ---- open -------------------------------------------------------------------


@pytest.mark.parametrize(
    "secret",
    [{}, {"key": KEY}, {"key": bytearray(KEY)}, {"key": memoryview(KEY)}, {"password": "pw"}, {"password": b"\xff"}],
    ids=["plain", "key", "bytearray-key", "memoryview-key", "password", "byte-password"],
)
def test_files_are_created_and_reopened(path, secret):
    hashing = {"password_hashing": FAST} if "password" in secret else {}
    db = _native.open(path, **secret, **hashing)
    assert isinstance(db, _native.NativeDatabase)
    assert db.is_open and db.page_size == 4096 and db.format_version == 6
    assert db.is_encrypted == bool(secret)
    db.close()
    again = _native.open(pathlib.Path(path), create=False, **secret, **hashing)
    assert again.is_encrypted == bool(secret)
    again.close()
    assert sorted(os.listdir(os.path.dirname(path))) == ["db.tamsor"]


def test_new_file_options(path):
    db = _native.open(path, page_size=8192, upgrade_format=False, busy_timeout=0, cache_size=1 << 20)
    assert (db.page_size, db.format_version) == (8192, 5)
    assert db.upgrade_format() is True
    assert db.format_version == 6
    assert db.upgrade_format() is False
    db.close()


def test_a_file_made_under_a_password_by_an_earlier_build_opens(tmp_path):
    # data/password_fixture.py says how the file was made: default password
    # hashing, so the key derivation of this build must give the same key.
    from data import password_fixture as fixture

    data = fixture.FILE.read_bytes()
    # Its key blocks record kdf 1 (Argon2id) with 19456 KiB, 2 iterations, 1 lane.
    assert struct.pack("<4I", 1, 19456, 2, 1) in data
    copy = tmp_path / "copy.tamsor"  # the open must not touch the committed file
    copy.write_bytes(data)
    db = _native.open(str(copy), create=False, password=fixture.PASSWORD, schema=fixture.SCHEMA)
    assert isinstance(db, _native.NativeDatabase)
    assert db.is_encrypted and db.page_size == fixture.PAGE_SIZE
    txn = db.begin_read()
    for slug, values in fixture.NOTES.items():
        assert vars(txn.get("notes", fixture.LAYOUT, slug)) == values
    found = txn.find("notes", fixture.LAYOUT, _native.parse_query("rank >= 1 SORT BY rank"), ())
    assert [vars(n) for n in found] == [fixture.NOTES["alpha"], fixture.NOTES["gamma"]]
    assert txn.count("notes", _native.parse_query(""), ()) == len(fixture.NOTES)
    txn.end()
    assert db.check()["ok"]
    db.close()
    with pytest.raises(TamsorError) as e:
        _native.open(str(copy), create=False, password=fixture.PASSWORD[:-1])
    assert code_of(e) == "WRONG_KEY"


def test_engine_refusals_of_open(tmp_path, path):
    with pytest.raises(TamsorError) as e:
        _native.open(str(tmp_path / "missing"), create=False)
    assert code_of(e) == "NOT_FOUND"

    not_db = tmp_path / "not-a-db"
    not_db.write_bytes(b"hello" * 2000)
    with pytest.raises(TamsorError) as e:
        _native.open(str(not_db))
    assert code_of(e) == "NOT_A_DATABASE"

    _native.open(path, key=KEY).close()
    with pytest.raises(TamsorError) as e:
        _native.open(path)
    assert code_of(e) == "KEY_REQUIRED"
    with pytest.raises(TamsorError) as e:
        _native.open(path, key=bytes(32))
    assert code_of(e) == "WRONG_KEY"


@pytest.mark.parametrize(
    "kwargs, exception, message, note",
    [
        ({"create": "yes"}, TypeError, "'str' object is not an instance of 'bool'", "create"),
        ({"page_size": 2**40}, OverflowError, "out of range integral type conversion attempted", "page_size"),
        ({"page_size": -1}, OverflowError, None, "page_size"),
        ({"busy_timeout": "5"}, TypeError, None, "busy_timeout"),
        ({"schema": 1}, TypeError, "'int' object is not an instance of 'NativeSchema'", "schema"),
        ({"migrations": None}, TypeError, "'None' is not an instance of 'Sequence'", "migrations"),
        ({"migrations": "abc"}, TypeError, "Can't extract `str` to `Vec`", "migrations"),
        ({"migrations": [[2, [], [], [], []]]}, TypeError, "'list' object is not an instance of 'tuple'", "migrations"),
        ({"migrations": [(2, [], [])]}, ValueError, "expected tuple of length 5, but got tuple of length 3", "migrations"),
        ({"password_hashing": (1, 2)}, ValueError, "expected tuple of length 3, but got tuple of length 2", "password_hashing"),
        ({"password_hashing": [1, 2, 3]}, TypeError, "'list' object is not an instance of 'tuple'", "password_hashing"),
        ({"password_hashing": (2**32, 1, 1)}, OverflowError, None, "password_hashing"),
        ({"upgrade_format": 1}, TypeError, "'int' object is not an instance of 'bool'", "upgrade_format"),
    ],
)
def test_python_refusals_of_open(path, kwargs, exception, message, note):
    with pytest.raises(exception) as e:
        _native.open(path, **kwargs)
    assert type(e.value) is exception
    if message is not None:
        assert str(e.value) == message
    assert notes_of(e) == [f"while processing '{note}'"]
    assert not os.path.exists(path)


def test_bytes_path_is_refused(path):
    with pytest.raises(TypeError) as e:
        _native.open(path.encode())
    assert str(e.value) == "'bytes' object is not an instance of 'str'"
    assert notes_of(e) == ["while processing 'path'"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"key": KEY[:31], "password": "x"}, "give a key or a password, not both"),
        ({"key": KEY[:31]}, "a key is 32 bytes, not 31"),
        ({"key": "k" * 32}, "a key is 32 bytes"),
        ({"password": 5}, "a password is a str or bytes"),
        ({"password": ""}, "the password is empty"),
        ({"password": b""}, "the password is empty"),
        ({"busy_timeout": -1}, "a timeout is a number of seconds, not -1"),
        ({"busy_timeout": -1.5}, "a timeout is a number of seconds, not -1.5"),
        ({"busy_timeout": math.nan}, "a timeout is a number of seconds, not NaN"),
        ({"busy_timeout": math.inf}, "a timeout is a number of seconds, not inf"),
        ({"busy_timeout": 2.0**64}, "a timeout is a number of seconds, not 18446744073709551616"),
        ({"page_size": 6144}, "the page size must be a power of two from 4096 to 65536, not 6144"),
        ({"page_size": 131072}, "the page size must be a power of two from 4096 to 65536, not 131072"),
        ({"password_hashing": (7, 2, 1)}, "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB"),
        ({"password_hashing": (63, 1, 8)}, "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB"),
        ({"password_hashing": (64, 1, 0)}, "the password hashing parallelism must be from 1 to 64"),
        ({"password_hashing": (64, 0, 1)}, "the password hashing iterations must be from 1 to 1024"),
        ({"migrations": [(2, [], [], [], [])]}, "migrations are declared without a schema to migrate to"),
    ],
)
def test_refusals_of_open_values(path, kwargs, message):
    with pytest.raises(TamsorError) as e:
        _native.open(path, **kwargs)
    assert_refused(e, "INVALID_ARGUMENT", message)
    assert not os.path.exists(path)


@pytest.mark.parametrize("timeout", [0, -0.0, 1e-10, 0.25, 2.0**64 - 2048])
def test_timeouts_that_are_accepted(path, timeout):
    _native.open(path, busy_timeout=timeout).close()


def test_accepted_hashing_and_keywords_given_as_none(path):
    db = _native.open(path, password="pw", password_hashing=(64, 1, 8), key=None, create=None, schema=None)
    assert db.is_encrypted
    db.close()


def test_two_opens_share_one_instance(path):
    first = _native.open(path)
    second = _native.open(path, page_size=8192, busy_timeout=1)
    assert second.page_size == 4096
    os.link(path, path + ".link")
    third = _native.open(path + ".link", create=False)
    txn = first.begin_write()
    with pytest.raises(TamsorError) as e:
        third.begin_write()  # the same instance's writer, not a second one
    assert code_of(e) == "BUSY"
    txn.end()
    for db in (first, second, third):
        db.close()


# ---- NativeDatabase ----------------------------------------------------------


def test_closed_database_refuses(path):
    db = _native.open(path, key=KEY)
    assert db.close() is None
    assert db.close() is None
    assert db.is_open is False
    calls = [
        lambda: db.page_size,
        lambda: db.format_version,
        lambda: db.is_encrypted,
        db.begin_read,
        db.begin_write,
        db.sync,
        db.check,
        db.upgrade_format,
        db.compact,
        lambda: db.backup(path + ".b"),
        lambda: db.set_key(KEY),
        lambda: db.set_password(""),
    ]
    for call in calls:
        with pytest.raises(TamsorError) as e:
            call()
        assert_refused(e, "CLOSED", "the database is closed")


def test_transaction_outlives_close_of_its_database(path):
    db = _native.open(path)
    txn = db.begin_write()
    db.close()
    txn.commit(False)
    assert not txn.is_open


def test_check_of_a_sound_file(path):
    db = _native.open(path, schema=people_schema())
    report = db.check()
    assert list(report) == ["ok", "commit_id", "page_count", "pages_checked", "objects_checked", "problems"]
    assert report["ok"] is True and report["problems"] == []
    db.close()


def test_set_key_and_set_password(path, tmp_path):
    db = _native.open(path, key=KEY, password_hashing=FAST)
    new_key = bytes(reversed(KEY))
    db.set_key(new_key)
    with pytest.raises(TamsorError) as e:
        db.set_password("")
    assert_refused(e, "INVALID_ARGUMENT", "the password is empty")
    db.close()
    with pytest.raises(TamsorError) as e:
        _native.open(path, key=KEY)
    assert code_of(e) == "WRONG_KEY"
    db = _native.open(path, key=new_key, password_hashing=FAST)
    db.set_password("secret")
    db.close()
    _native.open(path, password="secret").close()

    plain = _native.open(str(tmp_path / "plain"))
    for call in (lambda: plain.set_key(KEY), lambda: plain.set_password("x")):
        with pytest.raises(TamsorError) as e:
            call()
        assert code_of(e) == "INVALID_ARGUMENT"
        assert "is not encrypted" in e.value.args[1]
    plain.close()


def test_compact_reports_its_work(path):
    db = _native.open(path)
    report = db.compact()
    assert list(report) == ["bytes_before", "bytes_after", "pages_moved"]
    assert report["bytes_after"] <= report["bytes_before"]
    assert db.check()["ok"]
    db.close()


# ---- backup ------------------------------------------------------------------


def test_backup_plain_and_under_a_new_password(path, tmp_path):
    db = _native.open(path, schema=people_schema())
    plain = db.backup(str(tmp_path / "copy"))
    assert list(plain) == ["commit_id", "trees", "entries", "bytes"]
    assert plain["trees"] >= 1 and plain["entries"] >= 1
    assert plain["bytes"] == os.path.getsize(tmp_path / "copy")
    secret = db.backup(tmp_path / "secret", password="new", password_hashing=FAST)
    assert (secret["trees"], secret["entries"]) == (plain["trees"], plain["entries"])
    db.close()

    copy = _native.open(str(tmp_path / "copy"), schema=people_schema(), create=False)
    assert copy.check()["ok"] and not copy.is_encrypted
    copy.close()
    with pytest.raises(TamsorError) as e:
        _native.open(str(tmp_path / "secret"), create=False)
    assert code_of(e) == "KEY_REQUIRED"
    encrypted = _native.open(str(tmp_path / "secret"), password="new", schema=people_schema())
    assert encrypted.is_encrypted and encrypted.check()["ok"]
    encrypted.close()


def test_backup_of_an_encrypted_database_keeps_its_key(path, tmp_path):
    db = _native.open(path, key=KEY)
    db.backup(str(tmp_path / "copy"))
    db.close()
    _native.open(str(tmp_path / "copy"), key=KEY, create=False).close()


def test_backup_never_replaces_a_file(path, tmp_path):
    db = _native.open(path)
    existing = tmp_path / "existing"
    existing.write_bytes(b"keep")
    dangling = tmp_path / "dangling"
    dangling.symlink_to(tmp_path / "nowhere")
    for target in (existing, dangling):
        with pytest.raises(TamsorError) as e:
            db.backup(str(target))
        assert_refused(e, "INVALID_ARGUMENT", f"`{target}` exists already, and a backup never replaces a file")
    assert existing.read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["dangling", "db.tamsor", "existing"]
    db.close()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"key": KEY, "password": "x"}, "give a key or a password, not both"),
        ({"password": ""}, "the password is empty"),
        ({"password_hashing": (7, 1, 1)}, "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB"),
        ({"key": KEY, "password_hashing": (64, 1, 0)}, "the password hashing parallelism must be from 1 to 64"),
    ],
)
def test_backup_refusals_write_nothing(path, tmp_path, kwargs, message):
    db = _native.open(path)
    with pytest.raises(TamsorError) as e:
        db.backup(str(tmp_path / "copy"), **kwargs)
    assert_refused(e, "INVALID_ARGUMENT", message)
    assert sorted(os.listdir(tmp_path)) == ["db.tamsor"]
    db.close()


def test_backup_into_a_missing_directory_leaves_nothing(path, tmp_path):
    db = _native.open(path)
    with pytest.raises(TamsorError) as e:
        db.backup(str(tmp_path / "no" / "copy"))
    assert code_of(e) == "IO"
    assert sorted(os.listdir(tmp_path)) == ["db.tamsor"]
    db.close()


# ---- NativeTransaction -------------------------------------------------------


def test_commit_and_end(path):
    db = _native.open(path)
    write = db.begin_write()
    assert write.commit(False) is None
    assert write.is_open is False
    with pytest.raises(TamsorError) as e:
        write.commit(False)
    assert_refused(e, "CLOSED", "the transaction has ended")

    read = db.begin_read()
    with pytest.raises(TamsorError) as e:
        read.commit(True)
    assert_refused(e, "INVALID_ARGUMENT", "a read transaction has nothing to commit")
    assert read.is_open is False

    write = db.begin_write()
    with pytest.raises(TypeError) as e:
        write.commit(1)
    assert notes_of(e) == ["while processing 'deferred'"]
    with pytest.raises(TypeError) as e:
        write.commit()
    assert str(e.value) == "NativeTransaction.commit() missing 1 required positional argument: 'deferred'"
    assert write.is_open
    assert write.end() is None and write.end() is None
    with pytest.raises(TamsorError) as e:
        write.next_step()
    assert_refused(e, "CLOSED", "the database has been closed")
    db.close()


def test_deferred_commit_is_made_durable_by_sync_and_close(path):
    db = _native.open(path)
    db.begin_write().commit(True)
    db.sync()
    db.begin_write().commit(True)
    db.close()
    assert _native.open(path).check()["ok"]


def test_migration_members_refuse_other_transactions(path):
    db = _native.open(path, schema=people_schema())
    for begin in (db.begin_read, db.begin_write):
        txn = begin()
        for call in (
            lambda: txn.version,
            lambda: txn.previous_version,
            txn.next_step,
            lambda: txn.previous_keys("people"),
            lambda: txn.previous("people", 1),
        ):
            with pytest.raises(TamsorError) as e:
                call()
            assert_refused(e, "INVALID_ARGUMENT", "the transaction is not a migration's")
        assert txn.is_open
        with pytest.raises(TamsorError) as e:
            txn.finish()
        assert_refused(e, "INVALID_ARGUMENT", "the transaction is not a migration's")
        assert not txn.is_open
    db.close()


def test_a_waiting_is_open_does_not_stall_other_threads(path):
    db = _native.open(path, busy_timeout=5)
    txn = db.begin_read()
    results = []
    workers = [threading.Thread(target=lambda: results.append(txn.is_open)) for _ in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [True] * 8
    txn.end()
    db.close()


# ---- migrations -------------------------------------------------------------


def test_migration_end_to_end(path):
    _native.open(path, schema=people_schema()).close()
    v3 = people_schema(3, [field("age", "optional", "int")])
    migrations = [(2, [], [], [], []), (3, [], [], [], [])]
    migration = _native.open(path, schema=v3, migrations=migrations)
    assert isinstance(migration, _native.NativeTransaction)
    assert (migration.previous_version, migration.version) == (1, 3)
    assert migration.previous_keys("people") == []
    assert migration.previous("people", 1) is None
    with pytest.raises(TamsorError) as e:
        migration.previous_keys("nobody")
    assert_refused(e, "INVALID_ARGUMENT", "the schema has no collection called `nobody`")
    assert migration.count("people", _native.parse_query(""), ()) == 0
    assert [migration.next_step(), migration.next_step(), migration.next_step()] == [2, 3, None]
    with pytest.raises(TamsorError) as e:
        migration.commit(True)
    assert_refused(e, "INVALID_ARGUMENT", "a migration commits when it finishes")

    again = _native.open(path, schema=v3, migrations=migrations)
    assert again.previous_version == 1
    db = again.finish()
    assert isinstance(db, _native.NativeDatabase) and not again.is_open
    with pytest.raises(TamsorError) as e:
        again.finish()
    assert_refused(e, "CLOSED", "the transaction has ended")
    assert db.check()["ok"]
    db.close()
    assert isinstance(_native.open(path, schema=v3), _native.NativeDatabase)

    with pytest.raises(TamsorError) as e:
        _native.open(path, schema=people_schema(2, [field("age", "optional", "int")]))
    assert code_of(e) == "SCHEMA_TOO_NEW"
    with pytest.raises(TamsorError) as e:
        _native.open(path, schema=people_schema(3))
    assert code_of(e) == "SCHEMA_MISMATCH"


def typed_schema(version, type_):
    return _native.NativeSchema(
        version,
        [
            ("people", [field("id", "key", "int"), field("f", "optional", type_)]),
            ("places", [field("id", "key", "int")]),
        ],
    )


@pytest.mark.parametrize(
    "stored, declared, kind, value",
    [
        (("list", "int"), ("list", "string"), ("list", "int"), [1, 2]),
        (("list", ("link", "people")), ("list", ("link", "places")), ("list", "key"), [1]),
        (("link", "people"), ("link", "places"), "key", 1),
    ],
    ids=["list-element", "list-of-links-target", "link-target"],
)
def test_a_changed_type_inside_a_list_or_link_needs_a_migration(path, stored, declared, kind, value):
    layout = _native.Layout(Person, [("id", "id", "int"), ("f", "f", kind)])
    db = _native.open(path, schema=typed_schema(1, stored))
    txn = db.begin_write()
    txn.insert("people", layout, make(Person, id=1, f=value))
    txn.commit(False)
    db.close()
    with pytest.raises(TamsorError) as e:
        _native.open(path, schema=typed_schema(2, declared))
    assert_refused(e, "INVALID_ARGUMENT", "the type of `people.f` changed; a migration has to replace the field")
    # Nothing changed: the file opens at version 1 with its object as it was.
    db = _native.open(path, schema=typed_schema(1, stored))
    txn = db.begin_read()
    assert vars(txn.get("people", layout, 1)) == {"id": 1, "f": value}
    txn.end()
    db.close()
    # A migration that replaces the field takes the new type.
    migration = _native.open(path, schema=typed_schema(2, declared), migrations=[(2, [], [], [], [("people", "f")])])
    migration.finish().close()


def test_a_migration_holds_the_writer(path):
    _native.open(path, schema=people_schema()).close()
    migration = _native.open(
        path, schema=people_schema(2), migrations=[(2, [], [], [], [])], busy_timeout=0.05
    )
    other = _native.open(path, busy_timeout=0.05)
    with pytest.raises(TamsorError) as e:
        other.begin_write()
    assert code_of(e) == "BUSY"
    migration.end()
    other.begin_write().end()
    other.close()


# ---- count -------------------------------------------------------------------


def test_count_arguments_and_parameters(path):
    db = _native.open(path, schema=people_schema())
    txn = db.begin_read()
    query = _native.parse_query("name == $0")
    with pytest.raises(TamsorError) as e:
        txn.count("people", query, ())
    assert_refused(e, "INVALID_QUERY", "invalid query: `$0` names a parameter, and 0 were given")
    assert txn.count("people", query, ("x", 2)) == 0
    with pytest.raises(TamsorError) as e:
        txn.count("people", query, ({},))
    assert_refused(e, "INVALID_QUERY", "a query compares with single values, not {}")
    with pytest.raises(TypeError) as e:
        txn.count("people", query, None)
    assert notes_of(e) == ["while processing 'parameters'"]
    with pytest.raises(TamsorError) as e:
        txn.count("nobody", query, ("x",))
    assert_refused(e, "INVALID_ARGUMENT", "the schema has no collection called `nobody`")
    txn.end()
    with pytest.raises(TamsorError) as e:
        txn.count("people", query, ())
    assert code_of(e) == "INVALID_QUERY"
    with pytest.raises(TamsorError) as e:
        txn.count("people", query, (1,))
    assert_refused(e, "CLOSED", "the database has been closed")
    db.close()


class IndexOnly:
    def __index__(self):
        raise Boom("index")


@pytest.mark.parametrize(
    "value, text",
    [
        ({}, "{}"),
        ([{}], "[{}]"),
        (2**64, "18446744073709551616"),
        (IndexOnly(), None),  # an object that only has __index__ is not an int: never called
    ],
    ids=["dict", "list-holding-a-dict", "beyond-64-bits", "index-only"],
)
def test_parameters_of_no_single_value_are_invalid_query(path, value, text):
    db = _native.open(path, schema=people_schema())
    txn = db.begin_read()
    query = _native.parse_query("name == $0")
    for run in (lambda: txn.count("people", query, (value,)), lambda: txn.find("people", LAYOUT, query, (value,))):
        with pytest.raises(TamsorError) as e:
            run()
        assert_refused(e, "INVALID_QUERY", "a query compares with single values, not " + (text or str(value)))
    txn.end()
    db.close()


@pytest.mark.parametrize(
    "value, exception",
    [
        # An exception of the value's own is dropped for INVALID_QUERY; an
        # interrupt or a memory error goes on.
        (FloatRaising(raises=Boom("float")), TamsorError),
        (FloatRaising(raises=KeyboardInterrupt()), KeyboardInterrupt),
        (FloatRaising(raises=MemoryError()), MemoryError),
        (ListRaising([1]), TamsorError),
        ([1, FloatRaising(raises=KeyboardInterrupt())], KeyboardInterrupt),
    ],
    ids=["float-raises", "interrupt", "memory-error", "iter-raises", "nested-interrupt"],
)
def test_exceptions_of_parameter_conversion_go_on_unchanged(path, value, exception):
    db = _native.open(path, schema=people_schema())
    txn = db.begin_read()
    query = _native.parse_query("name == $0")
    for run in (
        lambda: txn.count("people", query, ("x", value)),
        lambda: txn.find("people", LAYOUT, query, (value,)),
        lambda: txn.find_one("people", LAYOUT, query, (value,)),
    ):
        with pytest.raises(exception) as e:
            run()
        assert type(e.value) is exception
    assert txn.count("people", query, ("x",)) == 0
    txn.end()
    db.close()


def test_exceptions_of_other_conversions_go_on_unchanged(path):
    with pytest.raises(Boom):
        _native.Param(IndexOnly())
    db = _native.open(path, schema=people_schema())
    txn = db.begin_write()
    for batch, exception in ((ListRaising([]), Boom), (FloatRaising(raises=KeyboardInterrupt()), TamsorError)):
        with pytest.raises(exception):
            txn.insert_many("people", LAYOUT, batch)
    person = Person()
    person.id = 1
    for name, exception in ((ListRaising(["x"]), Boom), (FloatRaising(raises=KeyboardInterrupt()), KeyboardInterrupt)):
        person.name = name
        for store in (txn.insert, txn.put):
            with pytest.raises(exception):
                store("people", LAYOUT, person)
        with pytest.raises(exception):
            txn.update("people", LAYOUT, 1, {"name": name})
    with pytest.raises(TamsorError) as e:
        txn.get("people", LAYOUT, FloatRaising(raises=KeyboardInterrupt()))
    assert_refused(e, "INVALID_ARGUMENT", "a primary key is an int, a str or bytes, not a FloatRaising")
    txn.end()
    db.close()


def test_count_without_a_schema(path):
    db = _native.open(path)
    txn = db.begin_read()
    with pytest.raises(TamsorError) as e:
        txn.count("people", _native.parse_query(""), ())
    assert code_of(e) == "INVALID_ARGUMENT"
    txn.end()
    db.close()


# ---- salvage -----------------------------------------------------------------


def test_salvage_of_a_sound_file(path, tmp_path):
    db = _native.open(path, key=KEY, schema=people_schema())
    db.close()
    report = _native.salvage(path, tmp_path / "saved", key=KEY, password=None)
    assert list(report) == [
        "whole", "commit_id", "pages_scanned", "pages_damaged", "pages_unread", "entries_recovered",
        "values_lost", "objects_dropped", "trees", "entries", "bytes",
    ]
    assert report["whole"] is True
    saved = _native.open(str(tmp_path / "saved"), key=KEY, schema=people_schema(), create=False)
    assert saved.check()["ok"]
    saved.close()


def test_salvage_refusals(tmp_path):
    with pytest.raises(TamsorError) as e:
        _native.salvage(tmp_path / "missing", tmp_path / "t", key=KEY, password="x")
    assert_refused(e, "INVALID_ARGUMENT", "give a key or a password, not both")
    with pytest.raises(TypeError) as e:
        _native.salvage(b"src", "t")
    assert notes_of(e) == ["while processing 'source'"]
    with pytest.raises(TypeError) as e:
        _native.salvage("src", "t", busy_timeout="x")
    assert notes_of(e) == ["while processing 'busy_timeout'"]
    with pytest.raises(TamsorError) as e:
        _native.salvage(tmp_path / "missing", tmp_path / "t")
    assert code_of(e) == "NOT_FOUND"
    assert os.listdir(tmp_path) == []
