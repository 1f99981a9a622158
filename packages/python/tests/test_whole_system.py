"""Whole-system behaviour through the module, each checked against an exact
answer worked out in Python: auto-increment keys, lookups after compaction,
an index whose unique flag changes across migrations, sorted finds with
OFFSET and LIMIT around the sort buffer's bound, salvage next to stale
versions of the damaged tree's pages, and the check of an index that holds an
entry too many or too few."""

import ctypes
import os
import random
import shutil
import struct

import pytest

from tamsor import TamsorError, _native
from helpers import field, make, varint
from test_concurrency import child

QUERY_ALL = _native.parse_query("")


def assert_sound(db):
    report = db.check()
    assert report["ok"] and report["problems"] == [], report
    return report


def code_of(excinfo):
    assert type(excinfo.value) is TamsorError
    return excinfo.value.args[0]


# ---- auto-increment keys ----------------------------------------------------


class Entry:
    pass


AUTO_SCHEMA = _native.NativeSchema(
    1,
    [
        # Every field scalar: objects are encoded straight from the attributes.
        ("flat", [field("name", "required", "string"), field("n", "optional", "int", indexed=True)]),
        # A list field: objects go through the engine's object values.
        (
            "nested",
            [
                field("name", "required", "string"),
                field("n", "optional", "int", indexed=True),
                field("tags", "default", ("list", "string"), []),
            ],
        ),
    ],
)
FLAT = _native.Layout(Entry, [("id", "id", "int"), ("name", "name", "str"), ("n", "n", "int")])
NESTED = _native.Layout(
    Entry, [("id", "id", "int"), ("name", "name", "str"), ("n", "n", "int"), ("tags", "tags", ("list", "str"))]
)
AUTO_LAYOUTS = {"flat": FLAT, "nested": NESTED}


def entry(collection, key, name):
    extra = {"tags": [name]} if collection == "nested" else {}
    return make(Entry, id=key, name=name, n=len(name), **extra)


class AutoModel:
    """What the collection holds and which key the counter gives next."""

    def __init__(self):
        self.objects = {}
        self.counter = 1

    def store(self, key, name, replace):
        if key is None:
            key = self.counter
        if key in self.objects and not replace:
            return None
        self.objects[key] = name
        self.counter = max(self.counter, key + 1)
        return key


@pytest.mark.parametrize("collection", ["flat", "nested"])
@pytest.mark.parametrize("method", ["insert", "put", "insert_many"])
def test_auto_increment_counter_with_explicit_keys_below_at_and_above_it(tmp_path, collection, method):
    db = _native.open(str(tmp_path / "db"), schema=AUTO_SCHEMA)
    layout = AUTO_LAYOUTS[collection]
    model = AutoModel()
    step = 0

    def store(keys):
        """Stores one object per key (None: drawn) with the method under test,
        commits, and compares every object and the check with the model."""
        nonlocal step
        step += 1
        objects = [entry(collection, key, f"s{step}-{i}") for i, key in enumerate(keys)]
        txn = db.begin_write()
        if method == "insert_many":
            got = txn.insert_many(collection, layout, objects)
        else:
            got = [getattr(txn, method)(collection, layout, obj) for obj in objects]
        txn.commit(False)
        expected = [model.store(key, obj.name, method == "put") for key, obj in zip(keys, objects)]
        assert got == expected, f"step {step}"
        verify()
        return got

    def verify():
        assert_sound(db)
        read = db.begin_read()
        for key in range(-3, model.counter + 3):
            obj = read.get(collection, layout, key)
            assert (obj.name if obj else None) == model.objects.get(key), f"key {key} after step {step}"
        assert read.count(collection, QUERY_ALL, ()) == len(model.objects)
        read.end()

    assert store([None, None, None]) == [1, 2, 3]
    txn = db.begin_write()
    assert txn.delete(collection, 2)
    txn.commit(False)
    del model.objects[2]
    verify()
    # Below the counter: free keys (a deleted one, zero, a negative one) are
    # taken as given and leave the counter where it is.
    assert store([2, 0, -3]) == [2, 0, -3]
    assert store([None]) == [4]
    # Equal to the counter: the counter moves past it, so the next drawn key
    # is not the same key again.
    assert store([5]) == [5]
    assert store([None]) == [6]
    assert store([7, None]) == [7, 8]
    # Above the counter: the counter jumps past it.
    assert store([20]) == [20]
    assert store([None, None]) == [21, 22]
    assert store([23, 30, None, 35, None]) == [23, 30, 31, 35, 36]
    db.close()


# ---- lookups after compaction -----------------------------------------------


class Doc:
    pass


DOC_SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "docs",
            [
                field("k", "key", "int"),
                field("name", "required", "string", indexed=True, unique=True),
                field("group", "required", "int", indexed=True),
                field("body", "required", "string"),
            ],
        )
    ],
)
DOC = _native.Layout(
    Doc, [("k", "k", "int"), ("name", "name", "str"), ("group", "group", "int"), ("body", "body", "str")]
)


def doc(k, version=0):
    return make(Doc, k=k, name=f"name{k:06d}", group=k % 17, body=f"{k}-{version}-" + "b" * (40 + k % 90))


def doc_state(doc_obj):
    return None if doc_obj is None else (doc_obj.k, doc_obj.name, doc_obj.group, doc_obj.body)


def compaction_fixture(path):
    """A file whose trees hold many emptied nodes: 4000 objects, of which most
    are deleted and some rewritten. Returns the objects that stay, by key."""
    db = _native.open(path, schema=DOC_SCHEMA)
    txn = db.begin_write()
    txn.insert_many("docs", DOC, [doc(k) for k in range(1, 4001)])
    txn.commit(False)
    kept = {}
    txn = db.begin_write()
    for k in range(1, 4001):
        if k % 7 in (0, 3) or k in (1, 4000):
            if k % 5 == 0:
                txn.put("docs", DOC, doc(k, 1))
                kept[k] = doc(k, 1)
            else:
                kept[k] = doc(k)
        else:
            assert txn.delete("docs", k)
    txn.commit(False)
    db.close()
    return kept


def lookups_match(txn, kept):
    """Every stored object by its key and by its unique name, every absent key
    absent, every group by the index, the count: a list of what differs."""
    wrong = []
    for k in range(0, 5002):
        got = doc_state(txn.get("docs", DOC, k))
        want = doc_state(kept.get(k))
        if got != want:
            wrong.append(("get", k, got, want))
    by_name = _native.parse_query("name == $0")
    for k in list(kept)[::3]:
        got = [doc_state(d) for d in txn.find("docs", DOC, by_name, (f"name{k:06d}",))]
        if got != [doc_state(kept[k])]:
            wrong.append(("name", k, got))
    by_group = _native.parse_query("group == $0")
    for g in range(17):
        got = [d.k for d in txn.find("docs", DOC, by_group, (g,))]
        if got != sorted(k for k in kept if k % 17 == g):
            wrong.append(("group", g))
    if txn.count("docs", QUERY_ALL, ()) != len(kept):
        wrong.append(("count", txn.count("docs", QUERY_ALL, ())))
    return wrong


COLD_READ = """
from tamsor import _native
from test_whole_system import DOC_SCHEMA, DOC, doc_state
db = _native.open({path!r}, schema=DOC_SCHEMA, create=False)
txn = db.begin_read()
for k in range(0, 5002):
    print(k, doc_state(txn.get("docs", DOC, k)))
txn.end()
print(db.check()["ok"])
db.close()
"""


def test_every_key_is_found_by_get_after_compaction_and_a_cold_reopen(tmp_path):
    path = str(tmp_path / "db")
    kept = compaction_fixture(path)
    db = _native.open(path, schema=DOC_SCHEMA, create=False)
    before = os.path.getsize(path)
    report = db.compact()
    assert report["bytes_after"] < before / 2, report
    read = db.begin_read()
    assert lookups_match(read, kept) == []
    read.end()
    assert_sound(db)
    # Writes after compaction land in the repacked trees.
    txn = db.begin_write()
    for k in (2, 3, 3998, 5000):
        txn.put("docs", DOC, doc(k, 2))
        kept[k] = doc(k, 2)
    txn.commit(False)
    db.close()

    # A fresh process reads the file as it lies on disk.
    proc = child(COLD_READ.format(path=path))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    lines = out.splitlines()
    expected = [f"{k} {doc_state(kept.get(k))}" for k in range(0, 5002)] + ["True"]
    assert [(line, want) for line, want in zip(lines, expected) if line != want] == []
    assert len(lines) == len(expected)

    # And this process, once every handle was closed; then a second
    # compaction, of the compacted file, changes nothing that reads see.
    db = _native.open(path, schema=DOC_SCHEMA, create=False)
    read = db.begin_read()
    assert lookups_match(read, kept) == []
    read.end()
    db.compact()
    read = db.begin_read()
    assert lookups_match(read, kept) == []
    read.end()
    assert_sound(db)
    db.close()


# ---- an index made unique, then not, by migrations ---------------------------


class User:
    pass


def user_schema(version, unique):
    return _native.NativeSchema(
        version,
        [
            (
                "users",
                [
                    field("email", "key", "string"),
                    field("code", "required", "string", indexed=True, unique=unique),
                    field("age", "optional", "int", indexed=True),
                ],
            )
        ],
    )


USER = _native.Layout(User, [("email", "email", "str"), ("code", "code", "str"), ("age", "age", "int")])
STEPS = [(2, [], [], [], []), (3, [], [], [], [])]
BY_CODE = _native.parse_query("code == $0")
CODES_IN_ORDER = _native.parse_query("SORT BY code, age DESC")


def user(email, code, age=None):
    return make(User, email=email, code=code, age=age)


def assert_users(db, users):
    """The objects, and the code index as the records give it: each code's
    objects by an equality query, all objects by a sort on the index."""
    read = db.begin_read()
    for email, (code, age) in users.items():
        got = read.get("users", USER, email)
        assert (got.code, got.age) == (code, age), email
    for code in {c for c, _ in users.values()} | {"none"}:
        got = [u.email for u in read.find("users", USER, BY_CODE, (code,))]
        assert got == sorted(e for e, (c, _) in users.items() if c == code), code
        assert read.count("users", BY_CODE, (code,)) == len(got)
    got = [(u.code, u.email) for u in read.find("users", USER, CODES_IN_ORDER, ())]
    # Ages descending, with no age (null, the lowest value) last; ties by key.
    order = sorted(users.items(), key=lambda item: (item[1][0], item[1][1] is None, -(item[1][1] or 0), item[0]))
    assert got == [(c, e) for e, (c, _) in order]
    assert read.count("users", QUERY_ALL, ()) == len(users)
    read.end()
    assert_sound(db)


def refused_as_duplicate(call):
    with pytest.raises(TamsorError) as e:
        call()
    assert code_of(e) == "DUPLICATE_KEY"


def test_an_index_made_unique_and_then_not_by_migrations(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=user_schema(1, False))
    users = {"a@x": ("X", 30), "b@x": ("X", 40), "c@x": ("Y", None), "d@x": ("Z", 20)}
    txn = db.begin_write()
    txn.insert_many("users", USER, [user(e, c, a) for e, (c, a) in users.items()])
    txn.commit(False)
    db.close()

    # Two objects share a code: the unique index cannot be built, and the file
    # keeps its schema and objects.
    with pytest.raises(TamsorError) as e:
        _native.open(path, schema=user_schema(2, True), migrations=STEPS[:1])
    assert code_of(e) == "DUPLICATE_KEY"
    db = _native.open(path, schema=user_schema(1, False))
    assert_users(db, users)
    txn = db.begin_write()
    txn.update("users", USER, "b@x", {"code": "W"})
    txn.commit(False)
    users["b@x"] = ("W", 40)
    db.close()

    migration = _native.open(path, schema=user_schema(2, True), migrations=STEPS[:1])
    assert isinstance(migration, _native.NativeTransaction)
    # Inside the migration the new index already refuses a taken code.
    refused_as_duplicate(lambda: migration.insert("users", USER, user("e@x", "Y")))
    migration.insert("users", USER, user("e@x", "V", 50))
    users["e@x"] = ("V", 50)
    db = migration.finish()
    assert_users(db, users)

    # Unique now: every way of storing a taken code is refused and changes
    # nothing; a code that its holder gives up is free again.
    txn = db.begin_write()
    refused_as_duplicate(lambda: txn.insert("users", USER, user("f@x", "X")))
    refused_as_duplicate(lambda: txn.put("users", USER, user("c@x", "X")))
    refused_as_duplicate(lambda: txn.put("users", USER, user("f@x", "Z")))
    refused_as_duplicate(lambda: txn.insert_many("users", USER, [user("g@x", "G"), user("h@x", "W")]))
    refused_as_duplicate(lambda: txn.update("users", USER, "d@x", {"code": "Y"}))
    users["g@x"] = ("G", None)  # stored before the refused one
    txn.update("users", USER, "a@x", {"code": "A"})
    txn.insert("users", USER, user("f@x", "X"))
    txn.put("users", USER, user("c@x", "C", 1))
    txn.commit(False)
    users.update({"a@x": ("A", 30), "f@x": ("X", None), "c@x": ("C", 1)})
    assert_users(db, users)
    db.close()
    db = _native.open(path, schema=user_schema(2, True))
    txn = db.begin_write()
    refused_as_duplicate(lambda: txn.insert("users", USER, user("i@x", "C")))
    txn.end()
    db.close()

    # Back to a plain index: shared codes are taken again, by every way.
    db = _native.open(path, schema=user_schema(3, False), migrations=STEPS).finish()
    assert_users(db, users)
    txn = db.begin_write()
    txn.insert("users", USER, user("i@x", "C", 5))
    txn.put("users", USER, user("d@x", "C", 6))
    txn.insert_many("users", USER, [user("j@x", "X"), user("k@x", "X", 7)])
    txn.update("users", USER, "e@x", {"code": "X"})
    txn.commit(False)
    users.update({"i@x": ("C", 5), "d@x": ("C", 6), "j@x": ("X", None), "k@x": ("X", 7), "e@x": ("X", 50)})
    assert_users(db, users)
    db.close()
    db = _native.open(path, schema=user_schema(3, False))
    assert_users(db, users)
    db.close()


# ---- SORT BY with OFFSET and LIMIT around the sort buffer's bound -------------


class Row:
    pass


ROW_SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "rows",
            [
                field("k", "key", "int"),
                field("g", "required", "int", indexed=True),
                field("score", "required", "int"),
                field("name", "required", "string"),
                field("tag", "required", "string", indexed=True),
            ],
        )
    ],
)
ROW = _native.Layout(Row, [("k", "k", "int"), ("g", "g", "int"), ("score", "score", "int"), ("name", "name", "str"),
                           ("tag", "tag", "str")])
ROW_COUNT = 1400
TAGS = ["a", "b", "c", "d"]
# The sort keeps the best OFFSET + LIMIT rows, pruning its buffer whenever it
# reaches twice that or 256 rows: result sizes and windows on both sides.
RESULT_SIZES = [0, 1, 127, 128, 129, 255, 256, 257, 300, 511, 512, 513, 700, 1023, 1024, 1025, ROW_COUNT]
WINDOWS = [(0, 1), (0, 10), (5, 10), (100, 10), (250, 10), (255, 2), (0, 128), (1, 128), (128, 128), (127, 130),
           (10, 300), (300, 10), (500, 100), (700, 400), (0, None), (200, None), (1023, 5)]


@pytest.fixture(scope="module")
def rows(tmp_path_factory):
    rng = random.Random(31)
    data = [
        make(Row, k=k, g=g, score=rng.randrange(40), name=rng.choice(["x", "y", "z"]) + str(rng.randrange(9)),
             tag=rng.choice(TAGS))
        for g, k in enumerate(rng.sample(range(-2000, 2000), ROW_COUNT))
    ]
    db = _native.open(str(tmp_path_factory.mktemp("rows") / "db"), schema=ROW_SCHEMA)
    txn = db.begin_write()
    txn.insert_many("rows", ROW, data)
    txn.commit(False)
    yield db, data
    db.close()


def window(rows_in_order, offset, limit):
    return [r.k for r in rows_in_order][offset : None if limit is None else offset + limit]


def clause(offset, limit):
    return (f" LIMIT {limit}" if limit is not None else "") + f" OFFSET {offset}"


@pytest.mark.parametrize(
    "sort, key",
    [
        ("score DESC", lambda r: (-r.score, r.k)),
        ("score, name DESC", lambda r: (r.score, [-ord(c) for c in r.name], r.k)),
        ("name, g DESC", lambda r: (r.name, -r.g, r.k)),
    ],
    ids=["one-key", "two-keys", "string-then-indexed"],
)
@pytest.mark.parametrize(
    "filter, matches, parameters",
    [
        # Each selects `size` rows by the index on g, through another bound.
        ("g < $0", lambda r, size: r.g < size, lambda size: (size,)),
        ("g > $0", lambda r, size: r.g >= ROW_COUNT - size, lambda size: (ROW_COUNT - 1 - size,)),
        ("g BETWEEN $0 AND $1", lambda r, size: 7 <= r.g < 7 + size, lambda size: (7, 6 + size)),
        ("g >= $0 AND g <= $1", lambda r, size: 3 <= r.g < 3 + size, lambda size: (3, 2 + size)),
    ],
    ids=["below", "above", "between", "from-to"],
)
def test_sorted_find_with_offset_and_limit_matches_python(rows, sort, key, filter, matches, parameters):
    db, data = rows
    read = db.begin_read()
    wrong = []
    for size in RESULT_SIZES:
        matching = sorted((r for r in data if matches(r, size)), key=key)
        for offset, limit in WINDOWS:
            query = _native.parse_query(f"{filter} SORT BY {sort}{clause(offset, limit)}")
            expected = window(matching, offset, limit)
            got = [r.k for r in read.find("rows", ROW, query, parameters(size))]
            if got != expected:
                wrong.append((size, offset, limit, len(got), len(expected)))
            first = read.find_one("rows", ROW, query, parameters(size))
            if (first.k if first else None) != (expected[0] if expected else None):
                wrong.append(("find_one", size, offset, limit))
            if read.count("rows", query, parameters(size)) != len(expected):
                wrong.append(("count", size, offset, limit))
    read.end()
    assert wrong == []


def test_offset_and_limit_of_unsorted_finds_over_several_index_ranges(rows):
    """Without SORT BY the results come in key order, also when the index is
    read in several ranges whose entries have to be put in that order first."""
    db, data = rows
    read = db.begin_read()
    wrong = []
    for tags in (["a"], ["a", "c"], ["b", "c", "d"], TAGS):
        for bound in (0, 100, 300, 600, ROW_COUNT):
            matching = sorted((r for r in data if r.tag in tags and r.g < bound), key=lambda r: r.k)
            for text in (f"tag IN $0 AND g < {bound}", f"tag IN $0 AND g < {bound} OR k == 99999"):
                for offset, limit in WINDOWS:
                    query = _native.parse_query(text.replace("$0", "[" + ", ".join(f'"{t}"' for t in tags) + "]")
                                                + clause(offset, limit))
                    got = [r.k for r in read.find("rows", ROW, query, ())]
                    if got != window(matching, offset, limit):
                        wrong.append((tags, bound, text, offset, limit))
        matching = sorted((r for r in data if r.tag in tags), key=lambda r: r.k)
        for offset, limit in WINDOWS:
            query = _native.parse_query("tag IN [" + ", ".join(f'"{t}"' for t in tags) + "]" + clause(offset, limit))
            got = [r.k for r in read.find("rows", ROW, query, ())]
            if got != window(matching, offset, limit):
                wrong.append((tags, offset, limit))
    read.end()
    assert wrong == []


# ---- salvage next to stale versions -----------------------------------------


class Rec:
    pass


REC_SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "recs",
            [
                field("k", "key", "int"),
                field("n", "required", "int", indexed=True),
                field("body", "required", "string"),
            ],
        )
    ],
)
REC = _native.Layout(Rec, [("k", "k", "int"), ("n", "n", "int"), ("body", "body", "str")])
REC_COUNT = 600


def body(k, version):
    # A marker that occurs once per stored version of the object, padded so
    # that a leaf holds a few dozen records.
    return f"<rec {k:05d} v{version}>" + "." * 150


def page_of_marker(data, page_size, k, version):
    """The page that holds the only copy of `k`'s record at `version`."""
    marker = body(k, version).encode()
    at = data.find(marker)
    assert at >= 0 and data.find(marker, at + 1) < 0, (k, version)
    return at // page_size


@pytest.mark.parametrize("position", [0, 0.5, -2], ids=["first-leaf", "middle-leaf", "last-but-one-leaf"])
@pytest.mark.parametrize("rewrite", ["update", "put"])
def test_salvage_fills_a_gap_without_overwriting_the_readable_entry_at_its_bound(tmp_path, position, rewrite):
    """A damaged leaf leaves a gap that salvage fills from scanned leaves up to
    the next leaf's first key, that key excluded: an older version of the next
    leaf, which still lies in a free page and holds that key's old value, must
    not replace the value the readable leaf holds."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=REC_SCHEMA)
    current = {k: body(k, 1) for k in range(1, REC_COUNT + 1)}
    txn = db.begin_write()
    txn.insert_many("recs", REC, [make(Rec, k=k, n=k % 10, body=b) for k, b in current.items()])
    txn.commit(False)
    page_size = db.page_size

    # The leaves, as the records' pages group the keys.
    with open(path, "rb") as f:
        data = f.read()
    leaves = {}
    for k in current:
        leaves.setdefault(page_of_marker(data, page_size, k, 1), []).append(k)
    ordered = sorted(leaves.values())
    assert len(ordered) >= 10
    at = int(len(ordered) * position) if isinstance(position, float) else position % len(ordered)
    damaged_keys = ordered[at]
    bound = ordered[at + 1][0]  # the first key of the next leaf
    assert bound == damaged_keys[-1] + 1
    damaged_page = page_of_marker(data, page_size, damaged_keys[0], 1)

    # A later commit rewrites the next leaf only (the damaged leaf's reference
    # keeps the first commit); its old version stays behind in a free page.
    txn = db.begin_write()
    if rewrite == "update":
        assert txn.update("recs", REC, bound, {"body": body(bound, 2)})
    else:
        assert txn.put("recs", REC, make(Rec, k=bound, n=bound % 10, body=body(bound, 2))) == bound
    txn.commit(False)
    current[bound] = body(bound, 2)
    db.close()
    with open(path, "rb") as f:
        data = f.read()
    page_of_marker(data, page_size, bound, 1)  # the stale version is there
    page_of_marker(data, page_size, bound, 2)
    assert page_of_marker(data, page_size, damaged_keys[0], 1) == damaged_page

    damaged = str(tmp_path / "damaged")
    shutil.copyfile(path, damaged)
    with open(damaged, "r+b") as f:
        f.seek(damaged_page * page_size + 64)
        f.write(os.urandom(page_size - 96))
    report = _native.salvage(damaged, str(tmp_path / "saved"))
    assert report["whole"] is False and report["pages_damaged"] >= 1, report

    saved = _native.open(str(tmp_path / "saved"), schema=REC_SCHEMA, create=False)
    assert_sound(saved)
    read = saved.begin_read()
    wrong = []
    for k, want in current.items():
        got = read.get("recs", REC, k)
        if got is None and k in damaged_keys:
            continue  # lost with the damaged leaf
        if got is None or (got.n, got.body) != (k % 10, want):
            wrong.append((k, got and got.body[:14], want[:14]))
    assert wrong == []
    # Everything outside the damaged leaf came back, and the index with it.
    found = [r.k for r in read.find("recs", REC, QUERY_ALL, ())]
    assert set(current) - set(damaged_keys) <= set(found) <= set(current)
    by_n = _native.parse_query("n == 3")
    assert [r.k for r in read.find("recs", REC, by_n, ())] == [k for k in found if k % 10 == 3]
    read.end()
    saved.close()


# ---- the check of index entries against the objects ---------------------------


class _Digest(ctypes.Structure):
    _fields_ = [("low", ctypes.c_uint64), ("high", ctypes.c_uint64)]


def xxh3_128(data):
    """The file's checksum: XXH3-128, low half first, both halves
    little-endian."""
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_128bits.restype = _Digest
    lib.XXH3_128bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    digest = lib.XXH3_128bits(data, len(data))
    return struct.pack("<QQ", digest.low, digest.high)


def read_varint(page, at):
    n = shift = 0
    while True:
        byte = page[at]
        at += 1
        n |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return n, at


class PlainFile:
    """Just enough of an unencrypted file's format to change one small tree
    behind the engine's back and seal the change up to the published commit
    record, as a damaged or badly written file would hold it. Every tree it
    touches must be a single leaf."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        self.page_size = struct.unpack_from("<I", self.data, 12)[0]
        self.slot = self.data[64] & 3
        self.record = 512 + 512 * self.slot
        self.catalog_page = struct.unpack_from("<Q", self.data, self.record + 32)[0]

    def page(self, number):
        return self.data[number * self.page_size : (number + 1) * self.page_size]

    def leaf_entries(self, number):
        page = self.page(number)
        assert page[24] == 4 and page[25] == 0, "not a single varint leaf"
        entries = []
        for i in range(struct.unpack_from("<H", page, 26)[0]):
            at = struct.unpack_from("<H", page, 56 + 2 * i)[0]
            key_length, at = read_varint(page, at)
            word, at = read_varint(page, at)
            assert word % 2 == 0, "an overflow value"
            key = bytes(page[at : at + key_length])
            entries.append((key, bytes(page[at + key_length : at + key_length + word // 2])))
        return entries

    def write_leaf(self, number, entries):
        """Lays the entries out anew in the leaf and seals it; returns its tag."""
        ps = self.page_size
        page = bytearray(self.page(number))
        struct.pack_into("<H", page, 26, len(entries))
        page[56 : ps - 16] = bytes(ps - 72)
        end = ps - 16
        for i, (key, value) in enumerate(entries):
            body = varint(len(key)) + varint(2 * len(value)) + key + value
            end -= len(body)
            page[end : end + len(body)] = body
            struct.pack_into("<H", page, 56 + 2 * i, end)
        assert end >= 56 + 2 * len(entries)
        page[ps - 16 :] = xxh3_128(struct.pack("<Q", number) + bytes(page[: ps - 16]))
        self.data[number * ps : (number + 1) * ps] = page
        return bytes(page[ps - 16 :])

    def descriptor(self, name):
        return dict(self.leaf_entries(self.catalog_page))[name]

    def replace_tree(self, name, change):
        """Gives the single-leaf tree `name` the entries `change` makes of its
        entries, with the entry count to match, and seals the catalog and the
        commit record over it."""
        catalog = self.leaf_entries(self.catalog_page)
        descriptor = bytearray(dict(catalog)[name])
        root = struct.unpack_from("<Q", descriptor, 8)[0]
        entries = change(self.leaf_entries(root))
        descriptor[24:40] = self.write_leaf(root, entries)
        struct.pack_into("<Q", descriptor, 40, len(entries))
        catalog = [(k, bytes(descriptor) if k == name else v) for k, v in catalog]
        tag = self.write_leaf(self.catalog_page, catalog)
        r = self.record
        self.data[r + 48 : r + 64] = tag
        self.data[r + 496 : r + 512] = xxh3_128(bytes([self.slot]) + bytes(self.data[r : r + 496]))
        with open(self.path, "r+b") as f:
            f.write(self.data)


class Thing:
    pass


THING_SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "things",
            [
                field("k", "key", "int"),
                field("colour", "required", "string", indexed=True),  # index 1
                field("code", "optional", "string", indexed=True, unique=True),  # index 2
                field("sizes", "default", ("list", "int"), [], indexed=True),  # index 3
            ],
        )
    ],
)
THING = _native.Layout(
    Thing,
    [("k", "k", "int"), ("colour", "colour", "str"), ("code", "code", "str"), ("sizes", "sizes", ("list", "int"))],
)
THINGS = [make(Thing, k=k, colour=["red", "blue"][k % 2], code=f"c{k}" if k % 3 else None, sizes=list(range(k % 3)))
          for k in range(1, 13)]
# Entries the objects give: one per object in `colour`, one per object in
# `code` (null included), one per distinct size in `sizes`.
THING_ENTRIES = {1: 12, 2: 12, 3: sum(len(set(t.sizes)) for t in THINGS)}


def extra_after_first(entries):
    key, value = entries[0]
    return [entries[0], (key + b"\x00", value), *entries[1:]]


def without(position):
    return lambda entries: entries[:position] + entries[position + 1 :]


CHECK_IN_A_NEW_PROCESS = """
from tamsor import _native
from test_whole_system import THING_SCHEMA
db = _native.open({path!r}, schema=THING_SCHEMA, create=False)
print(sorted(p["message"] for p in db.check()["problems"]))
"""


@pytest.mark.parametrize(
    "index, change, problems",
    [
        (1, extra_after_first, ["index 1 holds 13 entries where its objects give 12"]),
        (2, extra_after_first, ["index 2 holds 13 entries where its objects give 12"]),
        (3, extra_after_first,
         [f"index 3 holds {THING_ENTRIES[3] + 1} entries where its objects give {THING_ENTRIES[3]}"]),
        (1, without(5), ["index 1 holds 11 entries where its objects give 12",
                         "index 1 lacks an entry one of its objects gives it"]),
        (2, without(0), ["index 2 holds 11 entries where its objects give 12",
                         "index 2 lacks an entry one of its objects gives it"]),
        (3, without(2), [f"index 3 holds {THING_ENTRIES[3] - 1} entries where its objects give {THING_ENTRIES[3]}",
                         "index 3 lacks an entry one of its objects gives it"]),
    ],
    ids=["plain-extra", "unique-extra", "list-extra", "plain-missing", "unique-missing", "list-missing"],
)
def test_check_finds_an_index_with_an_entry_too_many_or_too_few(tmp_path, index, change, problems):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=THING_SCHEMA)
    txn = db.begin_write()
    txn.insert_many("things", THING, THINGS)
    txn.commit(False)
    assert_sound(db)
    db.close()

    damaged = PlainFile(path)
    assert struct.unpack_from("<Q", damaged.descriptor(f"\0idx/{index}".encode()), 40)[0] == THING_ENTRIES[index]
    damaged.replace_tree(f"\0idx/{index}".encode(), change)
    # A new process, so that nothing of the file is cached.
    proc = child(CHECK_IN_A_NEW_PROCESS.format(path=path))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert out.strip() == repr(problems)

    # Salvage rebuilds the indexes from the objects.
    _native.salvage(path, str(tmp_path / "saved"))
    saved = _native.open(str(tmp_path / "saved"), schema=THING_SCHEMA, create=False)
    assert_sound(saved)
    read = saved.begin_read()
    assert read.count("things", QUERY_ALL, ()) == 12
    read.end()
    saved.close()


# ---- a record cut short where a field's tag should be --------------------------


class Note:
    pass


NOTE_SCHEMA = _native.NativeSchema(
    1,
    [("notes", [field("title", "required", "string"), field("done", "optional", "bool"),
                field("rank", "optional", "int")])],
)
NOTE = _native.Layout(Note, [("id", "id", "int"), ("title", "title", "str"), ("done", "done", "bool"),
                             ("rank", "rank", "int")])


def test_a_record_that_ends_where_a_tag_should_be_is_damage_on_every_read(tmp_path):
    """Note 3's record keeps its count of four fields but stops after the id
    of `done` (ids: id 1, title 2, done 3, rank 4). In the leaf the bytes
    after it belong to another entry (the length of an int key, 2, reads as
    false); no read may take them for a value."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=NOTE_SCHEMA)
    txn = db.begin_write()
    txn.insert_many("notes", NOTE, [make(Note, id=None, title=f"n{i}", done=True, rank=i) for i in range(1, 6)])
    txn.commit(False)
    assert_sound(db)
    db.close()

    cut = bytes([4, 1, 4, 6, 2, 6, 2]) + b"n3" + bytes([3])
    key_of_3 = bytes([0x0D, 3])

    def cut_note_3(entries):
        assert dict(entries)[key_of_3] == cut + bytes([3, 4, 4, 6])  # done and rank as written
        return [(k, cut if k == key_of_3 else v) for k, v in entries]

    PlainFile(path).replace_tree(b"\0rec/1", cut_note_3)

    db = _native.open(path, schema=NOTE_SCHEMA, create=False)
    damaged = ("CORRUPTED", f"`{path}` is damaged: an object of `notes`: a record ends early")
    read = db.begin_read()
    assert read.get("notes", NOTE, 4).rank == 4
    reads = {
        "get": lambda: read.get("notes", NOTE, 3),
        "find all": lambda: read.find("notes", NOTE, QUERY_ALL, ()),
        "find on the field": lambda: read.find("notes", NOTE, _native.parse_query("done == false"), ()),
        "count on the field": lambda: read.count("notes", _native.parse_query("done == false"), ()),
        "find_one sorted": lambda: read.find_one("notes", NOTE, _native.parse_query("SORT BY rank DESC"), ()),
        "count on the next field": lambda: read.count("notes", _native.parse_query("rank >= 0"), ()),
    }
    for name, call in reads.items():
        with pytest.raises(TamsorError) as excinfo:
            call()
        assert excinfo.value.args == damaged, name
    read.end()
    report = db.check()
    assert not report["ok"]
    assert [p["message"] for p in report["problems"]] == ["an object's record: a record ends early"]
    db.close()
