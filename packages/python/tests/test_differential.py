"""The whole system against a plain Python model: random objects stored,
replaced, changed and deleted in random transactions, some committed and some
abandoned, between migrations that change the indexes, compactions and
reopens; texts long enough to overflow a page, stored over the space that
deletes freed. After every step each object is read by `get`, each index by
queries (`!=` and NOT on the nullable fields among them, inside compound
filters), the count taken and the file checked, so that a silently wrong
answer anywhere shows. Seeded: a failure names its seed, and TAMSOR_SEED
replays one."""

import os
import random

import pytest

from helpers import field
from tamsor import TamsorError, _native
from test_concurrency import child

KEYS = range(1, 41)  # item keys: collisions are frequent
EMPTY = _native.parse_query("")


class Item:
    pass


class Log:
    pass


LOG = _native.Layout(Log, [("id", "id", "int"), ("n", "n", "int"), ("s", "s", "str")])


class Shape:
    """The schema at one version: which indexes there are and which are
    unique. The type of `p` is the seed's; the flags change by migration."""

    def __init__(self, rng):
        self.version = 1
        self.p_type = rng.choice(["int", "string"])
        self.p_unique = rng.random() < 0.3
        self.note_indexed = rng.random() < 0.5
        self.tags_indexed = True
        self.p_values = [f"p{i:02d}" for i in range(24)] if self.p_type == "string" else list(range(-12, 12))

    def schema(self):
        items = [
            field("k", "key", "int"),
            field("u", "optional", "string", indexed=True, unique=True),
            field("p", "required", self.p_type, indexed=True, unique=self.p_unique),
            field("tags", "default", ("list", "string"), [], indexed=self.tags_indexed),
            field("note", "optional", "string", indexed=self.note_indexed),
            field("w", "default", "float", 0.5),
        ]
        logs = [field("n", "required", "int", indexed=True), field("s", "optional", "string")]
        return _native.NativeSchema(self.version, [("items", items), ("logs", logs)])

    def migrations(self):
        return [(v, [], [], [], []) for v in range(2, self.version + 1)]

    def layout(self):
        return _native.Layout(
            Item,
            [("k", "k", "int"), ("u", "u", "str"), ("p", "p", "int" if self.p_type == "int" else "str"),
             ("tags", "tags", ("list", "str")), ("note", "note", "str"), ("w", "w", "float")],
        )


U_VALUES = [f"u{i}" for i in range(30)]
TAG_VALUES = ["red", "green", "blue", "x"]
NOTE_VALUES = ["alpha", "beta", "gamma"]
W_VALUES = [0.5, -1.25, 3.0, 1e300]


class Model:
    """What the database must hold: items by key (each a dict of its
    attributes as `get` returns them), logs by key, the logs' counter."""

    def __init__(self):
        self.items = {}
        self.logs = {}
        self.counter = 1

    def copy(self):
        other = Model()
        other.items = {k: dict(v) for k, v in self.items.items()}
        other.logs = dict(self.logs)
        other.counter = self.counter
        return other

    def conflict(self, shape, obj, own_key):
        """Whether storing `obj` under `own_key` meets another object's value
        of a unique field."""
        for key, other in self.items.items():
            if key == own_key:
                continue
            if obj["u"] is not None and other["u"] == obj["u"]:
                return True
            if shape.p_unique and other["p"] == obj["p"]:
                return True
        return False


def eq(value, operand):
    """`field == operand` as a query answers it: None only for IS NULL."""
    return value is None if operand is None else value == operand


def ne(value, operand):
    """`field != operand`: a null satisfies no test but IS NULL, so a
    missing value is not different from anything."""
    return value is not None if operand is None else value is not None and value != operand


def stored_form(obj):
    """An item as `get` gives it back."""
    return {**obj, "tags": list(obj["tags"]), "w": 0.5 if obj["w"] is None else obj["w"]}


class Run:
    def __init__(self, seed, path):
        self.seed = seed
        self.rng = random.Random(seed)
        self.path = path
        self.shape = Shape(self.rng)
        self.model = Model()
        self.db = _native.open(path, schema=self.shape.schema())
        self.layout = self.shape.layout()
        self.log = []  # the steps taken, for the failure report
        self.long_texts = 0  # how many long texts were made, each its own
        self.verifications = 0  # picks the operands of the compound filters

    # ---- random values ---------------------------------------------------

    def random_item(self, key=None):
        rng = self.rng
        return {
            "k": rng.choice(KEYS) if key is None else key,
            "u": rng.choice(U_VALUES) if rng.random() < 0.6 else None,
            "p": rng.choice(self.shape.p_values),
            "tags": rng.sample(TAG_VALUES, rng.randrange(3)) + (["x"] if rng.random() < 0.1 else []),
            "note": rng.choice(NOTE_VALUES) if rng.random() < 0.5 else None,
            "w": rng.choice(W_VALUES) if rng.random() < 0.8 else None,
        }

    def long_text(self):
        """A text of 1,100 to 24,000 bytes: its value overflows a page, into
        a run of up to six. Each long text is its own throughout (its serial
        repeated), so that pages of one showing in another would be seen."""
        self.long_texts += 1
        length = self.rng.randrange(1100, 24000)
        return (f"{self.long_texts:07d}|" * (length // 8 + 1))[:length]

    def log_text(self):
        """A log's s: none, short, or now and then long."""
        r = self.rng.random()
        if r < 0.1:
            return self.long_text()
        return "s" if r < 0.55 else None

    def instance(self, obj):
        item = Item.__new__(Item)
        item.__dict__.update(obj)
        return item

    # ---- operations on a write transaction, each against the model ---------

    def expect(self, call, refused):
        """Runs `call`; a refusal must come exactly when the model says, as a
        DUPLICATE_KEY, and leaves the transaction usable."""
        try:
            result = call()
        except TamsorError as e:
            assert refused, f"refused unexpectedly: {e.args}"
            assert e.args[0] == "DUPLICATE_KEY", e.args
            return None
        assert not refused, f"accepted, but the model refuses it: {result!r}"
        return result

    def store_items(self, txn, model, objects, replace):
        """insert/put of one object, or insert_many/put_many of several: the
        objects before the first refusal stay stored."""
        expected_keys, refused = [], False
        for obj in objects:
            if (obj["k"] in model.items and not replace) or model.conflict(self.shape, obj, obj["k"]):
                refused = True
                break
            model.items[obj["k"]] = stored_form(obj)
            expected_keys.append(obj["k"])
        instances = [self.instance(o) for o in objects]
        if len(objects) == 1 and self.rng.random() < 0.5:
            method = txn.put if replace else txn.insert
            got = self.expect(lambda: method("items", self.layout, instances[0]), refused)
            assert got is None or [got] == expected_keys
        else:
            method = txn.put_many if replace else txn.insert_many
            got = self.expect(lambda: method("items", self.layout, instances), refused)
            assert got is None or got == expected_keys

    def update_item(self, txn, model):
        rng = self.rng
        key = rng.choice(KEYS)
        new = self.random_item(key)
        names = rng.sample(["u", "p", "tags", "note", "w"], rng.randrange(1, 4))
        if rng.random() < 0.1:
            names.append("k")  # the same key: allowed, changes nothing
        changes = {name: new[name] for name in names if not (name == "w" and new["w"] is None)}
        old = model.items.get(key)
        if old is None:
            assert txn.update("items", self.layout, key, changes) is False
            return
        updated = stored_form({**old, **changes})
        refused = model.conflict(self.shape, updated, key)
        got = self.expect(lambda: txn.update("items", self.layout, key, changes), refused)
        if not refused:
            assert got is True
            model.items[key] = updated

    def delete_item(self, txn, model):
        key = self.rng.choice(KEYS)
        assert txn.delete("items", key) is (model.items.pop(key, None) is not None)

    def store_log(self, txn, model):
        rng = self.rng
        explicit = rng.random() < 0.3
        key = rng.randrange(max(1, model.counter - 3), model.counter + 3) if explicit else None
        replace = rng.random() < 0.4
        obj = Log.__new__(Log)
        obj.__dict__.update(id=key, n=rng.randrange(5), s=self.log_text())
        target = model.counter if key is None else key
        refused = target in model.logs and not replace
        method = txn.put if replace else txn.insert
        got = self.expect(lambda: method("logs", LOG, obj), refused)
        if not refused:
            assert got == target
            model.logs[target] = (obj.n, obj.s)
            model.counter = max(model.counter, target + 1)

    def change_log(self, txn, model):
        key = self.rng.randrange(1, model.counter + 1)
        r = self.rng.random()
        if r < 0.5:
            assert txn.delete("logs", key) is (model.logs.pop(key, None) is not None)
        elif r < 0.8:
            n = self.rng.randrange(5)
            assert txn.update("logs", LOG, key, {"n": n}) is (key in model.logs)
            if key in model.logs:
                model.logs[key] = (n, model.logs[key][1])
        else:
            text = self.log_text()  # a long text in place of another, or of none
            assert txn.update("logs", LOG, key, {"s": text}) is (key in model.logs)
            if key in model.logs:
                model.logs[key] = (model.logs[key][0], text)

    def transaction(self, txn=None):
        """A write transaction of a few random operations, committed or
        abandoned; `txn` is a migration's, which the caller finishes."""
        own = txn is None
        txn = txn or self.db.begin_write()
        model = self.model.copy()
        for _ in range(self.rng.randrange(1, 7)):
            r = self.rng.random()
            if r < 0.25:
                self.store_items(txn, model, [self.random_item()], replace=False)
            elif r < 0.4:
                self.store_items(txn, model, [self.random_item()], replace=True)
            elif r < 0.5:
                batch = [self.random_item() for _ in range(self.rng.randrange(0, 5))]
                self.store_items(txn, model, batch, replace=self.rng.random() < 0.5)
            elif r < 0.65:
                self.update_item(txn, model)
            elif r < 0.75:
                self.delete_item(txn, model)
            elif r < 0.9:
                self.store_log(txn, model)
            else:
                self.change_log(txn, model)
            self.verify(txn, model)  # the transaction reads its own writes
        if not own:
            self.model = model
            return
        if self.rng.random() < 0.8:
            txn.commit(self.rng.random() < 0.3)
            self.model = model
            self.log.append("commit")
        else:
            txn.end()
            self.log.append("end")

    # ---- migrations, compaction, reopen -----------------------------------

    def migrate(self):
        rng = self.rng
        choice = rng.choice(["p_unique", "note_indexed", "tags_indexed"])
        old = (self.shape.p_unique, self.shape.note_indexed, self.shape.tags_indexed)
        setattr(self.shape, choice, not getattr(self.shape, choice))
        self.shape.version += 1
        self.log.append(f"migrate to {self.shape.version}: {choice}={getattr(self.shape, choice)}")
        self.db.close()
        p_values = [o["p"] for o in self.model.items.values()]
        duplicates = len(set(p_values)) != len(p_values)
        try:
            migration = _native.open(self.path, schema=self.shape.schema(), migrations=self.shape.migrations())
        except TamsorError as e:
            assert e.args[0] == "DUPLICATE_KEY" and self.shape.p_unique and duplicates, e.args
            self.shape.version -= 1
            self.shape.p_unique, self.shape.note_indexed, self.shape.tags_indexed = old
            self.db = _native.open(self.path, schema=self.shape.schema())
            self.log.append("refused: shared values of p")
            return
        assert not (self.shape.p_unique and choice == "p_unique" and duplicates)
        assert isinstance(migration, _native.NativeTransaction)
        assert (migration.previous_version, migration.version) == (self.shape.version - 1, self.shape.version)
        if rng.random() < 0.2:
            migration.end()  # abandoned: the file keeps the old schema
            self.shape.version -= 1
            self.shape.p_unique, self.shape.note_indexed, self.shape.tags_indexed = old
            self.db = _native.open(self.path, schema=self.shape.schema())
            self.log.append("abandoned")
            return
        if rng.random() < 0.5:
            self.transaction(migration)  # objects written inside the migration
        self.db = migration.finish()

    def reopen(self):
        self.log.append("reopen")
        self.db.close()
        self.db = _native.open(self.path, schema=self.shape.schema(), migrations=self.shape.migrations())
        assert isinstance(self.db, _native.NativeDatabase)

    def compact(self):
        self.log.append("compact")
        self.db.compact()

    def churn(self):
        """Long texts over freed space: one transaction deletes the logs
        with long texts and some others and commits; the next stores long
        texts in new logs and in place of the texts of others."""
        rng = self.rng
        txn = self.db.begin_write()
        doomed = [k for k, (_, s) in self.model.logs.items() if (s is not None and len(s) > 1000) or rng.random() < 0.3]
        for key in doomed:
            assert txn.delete("logs", key)
            del self.model.logs[key]
        txn.commit(False)
        txn = self.db.begin_write()
        for _ in range(rng.randrange(3, 12)):
            text = self.long_text()
            if self.model.logs and rng.random() < 0.4:
                key = rng.choice(sorted(self.model.logs))
                assert txn.update("logs", LOG, key, {"s": text}) is True
                self.model.logs[key] = (self.model.logs[key][0], text)
            else:
                obj = Log.__new__(Log)
                obj.__dict__.update(id=None, n=rng.randrange(5), s=text)
                assert txn.insert("logs", LOG, obj) == self.model.counter
                self.model.logs[self.model.counter] = (obj.n, text)
                self.model.counter += 1
        txn.commit(rng.random() < 0.3)
        self.log.append(f"churn: {len(doomed)} deleted")

    def dedupe(self):
        """Deletes objects until no two share a value of `p`, so that a
        migration can make its index unique."""
        txn = self.db.begin_write()
        seen = set()
        for key in sorted(self.model.items):
            p = self.model.items[key]["p"]
            if p in seen:
                assert txn.delete("items", key)
                del self.model.items[key]
            seen.add(p)
        txn.commit(False)
        self.log.append("dedupe")

    # ---- verification -------------------------------------------------------

    def verify(self, txn, model):
        layout = self.layout
        for key in [0, *KEYS, KEYS[-1] + 1]:
            got = txn.get("items", layout, key)
            assert (vars(got) if got is not None else None) == model.items.get(key), f"get {key}"
        items = sorted(model.items.items())
        assert txn.count("items", EMPTY, ()) == len(items)
        assert [vars(o) for o in txn.find("items", layout, EMPTY, ())] == [o for _, o in items]

        def keys(query, *params):
            return [o.k for o in txn.find("items", layout, _native.parse_query(query), params)]

        def where(test):
            return [k for k, o in items if test(o)]

        for p in self.shape.p_values:
            assert keys("p == $0", p) == where(lambda o: o["p"] == p), f"p == {p!r}"
        for lo in self.shape.p_values[::5]:
            assert keys("p > $0", lo) == where(lambda o: o["p"] > lo), f"p > {lo!r}"
            assert keys("p <= $0", lo) == where(lambda o: o["p"] <= lo), f"p <= {lo!r}"
            hi = self.shape.p_values[min(len(self.shape.p_values) - 1, self.shape.p_values.index(lo) + 4)]
            assert keys("p BETWEEN $0 AND $1", lo, hi) == where(lambda o: lo <= o["p"] <= hi), f"{lo!r}..{hi!r}"
        by_p = sorted(items, key=lambda kv: (kv[1]["p"], kv[0]))
        assert keys("SORT BY p") == [k for k, _ in by_p]
        assert keys("SORT BY p DESC LIMIT 5 OFFSET 3") == [k for k, _ in sorted(
            items, key=lambda kv: (kv[1]["p"], -kv[0]), reverse=True)][3:8]
        for u in U_VALUES:
            expected = where(lambda o: o["u"] == u)
            assert len(expected) <= 1
            assert keys("u == $0", u) == expected, f"u == {u!r}"
        assert keys("u IS NULL") == where(lambda o: o["u"] is None)
        assert keys('u STARTSWITH "u1"') == where(lambda o: o["u"] is not None and o["u"].startswith("u1"))
        for tag in TAG_VALUES:
            assert keys("tags == $0", tag) == where(lambda o: tag in o["tags"]), f"tags == {tag!r}"
        assert keys('tags IN ["red", "x"]') == where(lambda o: "red" in o["tags"] or "x" in o["tags"])
        for note in NOTE_VALUES:
            assert keys("note == $0", note) == where(lambda o: o["note"] == note), f"note == {note!r}"
            assert txn.count("items", _native.parse_query("note == $0"), (note,)) == len(where(
                lambda o: o["note"] == note))

        # != and NOT on the nullable fields u and note (and on the list tags,
        # which reaches no value when empty), inside compound filters; the
        # operands, None among them, turn with each verification.
        turn = self.verifications
        self.verifications += 1
        note = (NOTE_VALUES + [None])[turn % 4]
        u = (U_VALUES[:3] + [None])[turn // 4 % 4]
        tag = TAG_VALUES[turn % len(TAG_VALUES)]
        # Two bounds on the list, which two different elements may meet:
        # an upper one below the lower one as often as not.
        high, low = sorted(TAG_VALUES)[turn % 4], sorted(TAG_VALUES)[turn // 4 % 4]
        p = self.shape.p_values[turn * 7 % len(self.shape.p_values)]
        compound = [
            ("note != $0 AND p > $1", (note, p), lambda o: ne(o["note"], note) and o["p"] > p),
            ("u != $0 OR note IS NULL", (u,), lambda o: ne(o["u"], u) or o["note"] is None),
            ("NOT (note == $0) AND NOT (u != $1)", (note, u), lambda o: not eq(o["note"], note) and not ne(o["u"], u)),
            ("NOT (note != $0 OR u IS NULL) OR tags != $1", (note, tag),
             lambda o: not (ne(o["note"], note) or o["u"] is None) or any(t != tag for t in o["tags"])),
            ("(tags != $0 OR note != $1) AND NOT (p == $2 OR tags == $0)", (tag, note, p),
             lambda o: (any(t != tag for t in o["tags"]) or ne(o["note"], note)) and not (
                 o["p"] == p or tag in o["tags"])),
            ("tags > $0 AND tags < $1", (high, low),
             lambda o: any(t > high for t in o["tags"]) and any(t < low for t in o["tags"])),
            ("tags >= $0 AND tags <= $1 AND NOT tags == $2", (high, low, tag),
             lambda o: any(t >= high for t in o["tags"]) and any(t <= low for t in o["tags"]) and tag not in o["tags"]),
        ]
        for text, params, test in compound:
            assert keys(text, *params) == where(test), f"{text} with {params!r}"
            assert txn.count("items", _native.parse_query(text), params) == len(where(test)), f"count {text}"

        for key in range(0, model.counter + 2):
            got = txn.get("logs", LOG, key)
            assert ((got.n, got.s) if got is not None else None) == model.logs.get(key), f"log {key}"
        assert txn.count("logs", EMPTY, ()) == len(model.logs)
        for n in range(5):
            got = [o.id for o in txn.find("logs", LOG, _native.parse_query("n == $0"), (n,))]
            assert got == sorted(k for k, v in model.logs.items() if v[0] == n), f"log n == {n}"
        texts = sorted({s for _, s in model.logs.values() if s is not None})
        s = (texts + [None])[turn % (len(texts) + 1)]
        for text, params, test in [
            ("s != $0 AND n >= $1", (s, turn % 5), lambda v: ne(v[1], s) and v[0] >= turn % 5),
            ("NOT (s == $0) AND NOT (n != $1)", (s, turn % 5), lambda v: not eq(v[1], s) and v[0] == turn % 5),
        ]:
            got = [o.id for o in txn.find("logs", LOG, _native.parse_query(text), params)]
            assert got == sorted(k for k, v in model.logs.items() if test(v)), f"logs {text} with {params!r}"
        # Sorted windows deep into results that outgrow the sort's buffer
        # (no s, null, first).
        by_n = [k for k, _ in sorted(model.logs.items(),
                                     key=lambda kv: (-kv[1][0], (0, "") if kv[1][1] is None else (1, kv[1][1]), kv[0]))]
        for offset, limit in ((0, 3), (120, 10), (300, 40)):
            query = _native.parse_query(f"n >= 0 SORT BY n DESC, s LIMIT {limit} OFFSET {offset}")
            got = [o.id for o in txn.find("logs", LOG, query, ())]
            assert got == by_n[offset : offset + limit], f"logs sorted, offset {offset}, limit {limit}"

    def verify_committed(self):
        read = self.db.begin_read()
        self.verify(read, self.model)
        read.end()
        report = self.db.check()
        assert report["ok"] and report["problems"] == [], report
        assert report["objects_checked"] == len(self.model.items) + len(self.model.logs)

    def bulk(self):
        """Many logs with long texts at once, or most of them deleted: trees of
        several levels, and then mostly empty nodes for compaction to repack."""
        rng = self.rng
        txn = self.db.begin_write()
        if rng.random() < 0.6:
            count = rng.randrange(100, 400)
            logs = [Log.__new__(Log) for _ in range(count)]
            for log in logs:
                log.__dict__.update(id=None, n=rng.randrange(5), s="s" * rng.randrange(40, 300))
            keys = txn.insert_many("logs", LOG, logs)
            assert keys == list(range(self.model.counter, self.model.counter + count))
            for key, log in zip(keys, logs):
                self.model.logs[key] = (log.n, log.s)
            self.model.counter += count
            self.log.append(f"bulk insert {count}")
        else:
            doomed = [k for k in self.model.logs if rng.random() < 0.8]
            for key in doomed:
                assert txn.delete("logs", key)
                del self.model.logs[key]
            self.log.append(f"bulk delete {len(doomed)}")
        txn.commit(False)

    def step(self):
        r = self.rng.random()
        if r < 0.05:
            self.bulk()
        elif r < 0.1:
            self.churn()
        elif r < 0.75:
            self.transaction()
        elif r < 0.85:
            if self.rng.random() < 0.5 and not self.shape.p_unique:
                self.dedupe()
            self.migrate()
        elif r < 0.92:
            self.compact()
        else:
            self.reopen()
        self.verify_committed()


COLD_DUMP = """
from tamsor import _native
from test_differential import Shape, LOG
import random
shape = Shape(random.Random(0))
shape.p_type, shape.p_unique, shape.note_indexed, shape.tags_indexed, shape.version = {flags!r}
db = _native.open({path!r}, schema=shape.schema(), migrations=shape.migrations(), create=False)
txn = db.begin_read()
print(sorted((o.k, sorted(vars(o).items())) for o in txn.find("items", shape.layout(), _native.parse_query(""), ())))
print(sorted((o.id, o.n, o.s) for o in txn.find("logs", LOG, _native.parse_query(""), ())))
print(db.check()["ok"])
"""

SEEDS = [int(os.environ["TAMSOR_SEED"])] if os.environ.get("TAMSOR_SEED") else [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("seed", SEEDS)
def test_the_whole_system_against_a_model(tmp_path, seed):
    run = Run(seed, str(tmp_path / "db"))
    try:
        for _ in range(150):
            run.step()
        run.db.close()
        # A fresh process reads what the file holds.
        shape = run.shape
        flags = (shape.p_type, shape.p_unique, shape.note_indexed, shape.tags_indexed, shape.version)
        proc = child(COLD_DUMP.format(flags=flags, path=run.path))
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        items = sorted((k, sorted(o.items())) for k, o in run.model.items.items())
        logs = sorted((k, n, s) for k, (n, s) in run.model.logs.items())
        assert out.splitlines() == [repr(items), repr(logs), "True"]
    except BaseException as e:
        e.add_note(f"seed {seed} (replay with TAMSOR_SEED={seed}); last steps: {run.log[-8:]}")
        raise
