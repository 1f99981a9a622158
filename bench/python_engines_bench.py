"""One document workload on Tamsor and on three other embedded stores, side by side.

Run inside the toolchain root, against the module in build/release:

    tools/dev bash -c 'tools/build-module && PYTHONPATH=packages/python python3 bench/python_engines_bench.py'

Every engine stores the same N objects of one class with eight fields and
reads them back as instances of that class, so that decoding is part of every
figure:

- Tamsor through tamsor._native, a plain file and an encrypted one;
- sqlite3 from the standard library: one table with a primary key and a column
  per field (the list as JSON text), an index on the indexed field, WAL mode
  with synchronous=FULL so that a commit is durable, a 32 MiB page cache like
  Tamsor's default node cache;
- LMDB through the `lmdb` package, msgpack values, and a secondary index kept
  by hand in a second database;
- TinyDB with its JSON storage, which parses the whole file on every read
  and rewrites it on every write: it holds the same N objects but runs fewer
  of the repeated operations (gets, range queries, counts, durable commits,
  threaded gets), and those figures are scaled up to the full counts and
  marked with `*`.

The files go to the directory given as the first argument (by default
build/python-engines-bench); use a real disk, not a memory file system.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import shutil
import sqlite3
import struct
import sys
import threading
import time

import lmdb
import msgpack
import tinydb
from tinydb.table import Document

from native_builds import load_native, parse_builds
from tamsor import _native

N = 100_000
GETS = 100_000
RANGE_QUERIES = 1_000
RANGE_WIDTH = 0.028  # of N: about 2,800 objects a query
COUNTS = 100
COUNT_WIDTH = 0.1  # of N
SCAN_MATCH = 0.01  # score below this: 1% of the objects
DURABLE_COMMITS = 200
THREADS = 8
TAG_WORDS = ["red", "green", "blue", "north", "south", "east", "west", "old", "new", "fast", "slow", "open"]


class Item:
    """The application's class: every engine builds instances of it."""

    def __init__(self, id, name, email, rank, score, tags, active, version):
        self.id = id
        self.name = name
        self.email = email
        self.rank = rank
        self.score = score
        self.tags = tags
        self.active = active
        self.version = version


FIELDS = ("id", "name", "email", "rank", "score", "tags", "active", "version")


def make_items(n: int, rng: random.Random) -> list[Item]:
    return [
        Item(i, f"item number {i}", f"user{i}@example.org", rng.randrange(n), rng.random(),
             rng.sample(TAG_WORDS, 3), rng.random() < 0.5, rng.randrange(1000))
        for i in range(1, n + 1)
    ]


class Plan:
    """The operations of one run, drawn once so that every engine does the same.

    `counts` may lower the number of gets, range queries, counts, durable
    commits and threaded gets (TinyDB's); each row's figure is then
    multiplied by the full count over the count run (`factor`)."""

    def __init__(self, n: int, counts: dict[str, int], rng: random.Random):
        self.n = n
        self.items = make_items(n, rng)
        self.get_keys = [rng.randrange(1, n + 1) for _ in range(counts["get"])]
        width = max(1, round(RANGE_WIDTH * n))
        self.ranges = [(lo, lo + width) for lo in (rng.randrange(n - width) for _ in range(counts["range"]))]
        width = max(1, round(COUNT_WIDTH * n))
        self.counts = [(lo, lo + width) for lo in (rng.randrange(n - width) for _ in range(counts["count"]))]
        tenth = rng.sample(range(1, n + 1), n // 5)
        self.updates = [(key, rng.randrange(n)) for key in tenth[: n // 10]]
        self.deletes = tenth[n // 10:]
        self.commit_items = make_items(n + counts["commit"], rng)[n:]
        per_thread = max(1, counts["threads"] // THREADS)
        # The thread row runs after the deletes: it reads only keys that are still there.
        deleted = set(self.deletes)
        kept = [key for key in range(1, n + 1) if key not in deleted]
        self.thread_keys = [[rng.choice(kept) for _ in range(per_thread)] for _ in range(THREADS)]
        thread_gets = per_thread * THREADS
        self.factor = {"get": GETS / len(self.get_keys), "range": RANGE_QUERIES / len(self.ranges),
                       "count": COUNTS / len(self.counts), "commit": DURABLE_COMMITS / len(self.commit_items),
                       "threads": GETS / thread_gets, "one_thread": GETS / thread_gets}
        self.scaled = any(f != 1 for f in self.factor.values())


# ---- Tamsor -------------------------------------------------------------------------------------------


def tamsor_field(name, mode, type_, indexed=False):
    return (name, mode, type_, None, indexed, False)


class TamsorBuild:
    """The schema, layout and queries of the workload, made by one build of
    the extension module."""

    def __init__(self, native):
        self.native = native
        self.schema = native.NativeSchema(1, [(
            "items",
            [
                tamsor_field("id", "key", "int"),
                tamsor_field("name", "required", "string"),
                tamsor_field("email", "required", "string"),
                tamsor_field("rank", "required", "int", indexed=True),
                tamsor_field("score", "required", "float"),
                tamsor_field("tags", "required", ("list", "string")),
                tamsor_field("active", "required", "bool"),
                tamsor_field("version", "required", "int"),
            ],
        )])
        self.layout = native.Layout(Item, [
            ("id", "id", "int"), ("name", "name", "str"), ("email", "email", "str"), ("rank", "rank", "int"),
            ("score", "score", "float"), ("tags", "tags", ("list", "str")), ("active", "active", "bool"),
            ("version", "version", "int"),
        ])
        self.rank_range = native.parse_query("rank >= $0 AND rank < $1")
        self.score_below = native.parse_query("score < $0")


class TamsorEngine:
    def __init__(self, directory, build, key=None):
        self.path = os.path.join(directory, "encrypted.tamsor" if key else "plain.tamsor")
        self.key = key
        self.build = build

    def open(self):
        build = self.build
        self.db = build.native.open(self.path, schema=build.schema, key=self.key)

    def close(self):
        self.db.close()

    def insert(self, items):
        txn = self.db.begin_write()
        txn.insert_many("items", self.build.layout, items)
        txn.commit(False)

    def gets(self, keys):
        txn = self.db.begin_read()
        get = txn.get
        found = [get("items", self.build.layout, key) for key in keys]
        txn.end()
        return found

    def ranges(self, ranges):
        txn = self.db.begin_read()
        total = sum(len(txn.find("items", self.build.layout, self.build.rank_range, bounds)) for bounds in ranges)
        txn.end()
        return total

    def counts(self, ranges):
        txn = self.db.begin_read()
        total = sum(txn.count("items", self.build.rank_range, bounds) for bounds in ranges)
        txn.end()
        return total

    def scan(self, below):
        txn = self.db.begin_read()
        found = txn.find("items", self.build.layout, self.build.score_below, (below,))
        txn.end()
        return len(found)

    def update(self, changes):
        txn = self.db.begin_write()
        for key, rank in changes:
            txn.update("items", self.build.layout, key, {"rank": rank})
        txn.commit(False)

    def delete(self, keys):
        txn = self.db.begin_write()
        for key in keys:
            txn.delete("items", key)
        txn.commit(False)

    def durable_commits(self, items):
        for item in items:
            txn = self.db.begin_write()
            txn.insert("items", self.build.layout, item)
            txn.commit(False)

    def thread_gets(self, keys):
        self.gets(keys)


# ---- sqlite3 ------------------------------------------------------------------------------------------


def item_from_row(row):
    return Item(row[0], row[1], row[2], row[3], row[4], json.loads(row[5]), bool(row[6]), row[7])


class SqliteEngine:
    def __init__(self, directory):
        self.path = os.path.join(directory, "items.sqlite")

    def connect(self):
        connection = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
        connection.execute("PRAGMA journal_mode=WAL")
        connection.execute("PRAGMA synchronous=FULL")
        connection.execute("PRAGMA cache_size=-32768")
        return connection

    def open(self):
        self.db = self.connect()
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL, "
            "rank INTEGER NOT NULL, score REAL NOT NULL, tags TEXT NOT NULL, active INTEGER NOT NULL, "
            "version INTEGER NOT NULL)")
        self.db.execute("CREATE INDEX IF NOT EXISTS items_rank ON items (rank)")

    def close(self):
        self.db.close()

    @staticmethod
    def row_of(item):
        return (item.id, item.name, item.email, item.rank, item.score, json.dumps(item.tags), item.active,
                item.version)

    def insert(self, items):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?, ?, ?)", map(self.row_of, items))
        self.db.execute("COMMIT")

    def gets_on(self, connection, keys):
        connection.execute("BEGIN")
        execute = connection.execute
        found = []
        for key in keys:
            row = execute("SELECT * FROM items WHERE id = ?", (key,)).fetchone()
            found.append(item_from_row(row) if row else None)
        connection.execute("COMMIT")
        return found

    def gets(self, keys):
        return self.gets_on(self.db, keys)

    def ranges(self, ranges):
        self.db.execute("BEGIN")
        total = 0
        for bounds in ranges:
            rows = self.db.execute("SELECT * FROM items WHERE rank >= ? AND rank < ?", bounds).fetchall()
            total += len([item_from_row(row) for row in rows])
        self.db.execute("COMMIT")
        return total

    def counts(self, ranges):
        self.db.execute("BEGIN")
        total = sum(self.db.execute("SELECT COUNT(*) FROM items WHERE rank >= ? AND rank < ?", bounds).fetchone()[0]
                    for bounds in ranges)
        self.db.execute("COMMIT")
        return total

    def scan(self, below):
        rows = self.db.execute("SELECT * FROM items WHERE score < ?", (below,)).fetchall()
        return len([item_from_row(row) for row in rows])

    def update(self, changes):
        self.db.execute("BEGIN")
        self.db.executemany("UPDATE items SET rank = ? WHERE id = ?", [(rank, key) for key, rank in changes])
        self.db.execute("COMMIT")

    def delete(self, keys):
        self.db.execute("BEGIN")
        self.db.executemany("DELETE FROM items WHERE id = ?", [(key,) for key in keys])
        self.db.execute("COMMIT")

    def durable_commits(self, items):
        for item in items:
            self.db.execute("BEGIN")
            self.db.execute("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?, ?, ?)", self.row_of(item))
            self.db.execute("COMMIT")

    def thread_gets(self, keys):
        connection = self.connect()
        try:
            self.gets_on(connection, keys)
        finally:
            connection.close()


# ---- LMDB + msgpack -----------------------------------------------------------------------------------

# Big-endian unsigned, so that byte order is numeric order (keys and ranks are not negative).
ID = struct.Struct(">Q")
RANK_ID = struct.Struct(">QQ")


class LmdbEngine:
    """Values are msgpack arrays in field order; the index holds (rank, id) keys with empty values."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "items.lmdb")

    def open(self):
        self.env = lmdb.open(self.path, map_size=4 << 30, max_dbs=2, max_readers=64)
        self.items = self.env.open_db(b"items")
        self.by_rank = self.env.open_db(b"by_rank")

    def close(self):
        self.env.close()

    @staticmethod
    def pack(item):
        return msgpack.packb([item.id, item.name, item.email, item.rank, item.score, item.tags, item.active,
                              item.version])

    def put(self, txn, item):
        txn.put(ID.pack(item.id), self.pack(item), db=self.items)
        txn.put(RANK_ID.pack(item.rank, item.id), b"", db=self.by_rank)

    def insert(self, items):
        with self.env.begin(write=True) as txn:
            for item in items:
                self.put(txn, item)

    def gets(self, keys):
        found = []
        with self.env.begin(db=self.items) as txn:
            get = txn.get
            for key in keys:
                value = get(ID.pack(key))
                found.append(Item(*msgpack.unpackb(value)) if value is not None else None)
        return found

    def ranges(self, ranges):
        total = 0
        with self.env.begin() as txn:
            for lo, hi in ranges:
                found = []
                cursor = txn.cursor(db=self.by_rank)
                if cursor.set_range(RANK_ID.pack(lo, 0)):
                    for key in cursor.iternext(values=False):
                        rank, id_ = RANK_ID.unpack(key)
                        if rank >= hi:
                            break
                        found.append(Item(*msgpack.unpackb(txn.get(ID.pack(id_), db=self.items))))
                total += len(found)
        return total

    def counts(self, ranges):
        total = 0
        with self.env.begin() as txn:
            for lo, hi in ranges:
                cursor = txn.cursor(db=self.by_rank)
                if cursor.set_range(RANK_ID.pack(lo, 0)):
                    end = RANK_ID.pack(hi, 0)
                    for key in cursor.iternext(values=False):
                        if key >= end:
                            break
                        total += 1
        return total

    def scan(self, below):
        found = []
        with self.env.begin(db=self.items) as txn:
            for value in txn.cursor().iternext(keys=False):
                fields = msgpack.unpackb(value)
                if fields[4] < below:
                    found.append(Item(*fields))
        return len(found)

    def update(self, changes):
        with self.env.begin(write=True) as txn:
            for key, rank in changes:
                packed_key = ID.pack(key)
                fields = msgpack.unpackb(txn.get(packed_key, db=self.items))
                txn.delete(RANK_ID.pack(fields[3], key), db=self.by_rank)
                fields[3] = rank
                txn.put(packed_key, msgpack.packb(fields), db=self.items)
                txn.put(RANK_ID.pack(rank, key), b"", db=self.by_rank)

    def delete(self, keys):
        with self.env.begin(write=True) as txn:
            for key in keys:
                packed_key = ID.pack(key)
                value = txn.pop(packed_key, db=self.items)
                if value is not None:
                    txn.delete(RANK_ID.pack(msgpack.unpackb(value)[3], key), db=self.by_rank)

    def durable_commits(self, items):
        for item in items:
            with self.env.begin(write=True) as txn:
                self.put(txn, item)

    def thread_gets(self, keys):
        self.gets(keys)


# ---- TinyDB -------------------------------------------------------------------------------------------


def item_from_document(document):
    return Item(document.doc_id, document["name"], document["email"], document["rank"], document["score"],
                document["tags"], document["active"], document["version"])


class TinyEngine:
    def __init__(self, directory):
        self.path = os.path.join(directory, "items.tinydb.json")

    def open(self):
        self.db = tinydb.TinyDB(self.path)
        self.table = self.db.table("items")

    def close(self):
        self.db.close()

    @staticmethod
    def document_of(item):
        return Document({"name": item.name, "email": item.email, "rank": item.rank, "score": item.score,
                         "tags": item.tags, "active": item.active, "version": item.version}, doc_id=item.id)

    def insert(self, items):
        self.table.insert_multiple(map(self.document_of, items))

    def gets(self, keys):
        found = []
        for key in keys:
            document = self.table.get(doc_id=key)
            found.append(item_from_document(document) if document is not None else None)
        return found

    def ranges(self, ranges):
        rank = tinydb.Query().rank
        return sum(len([item_from_document(d) for d in self.table.search((rank >= lo) & (rank < hi))])
                   for lo, hi in ranges)

    def counts(self, ranges):
        rank = tinydb.Query().rank
        return sum(self.table.count((rank >= lo) & (rank < hi)) for lo, hi in ranges)

    def scan(self, below):
        return len([item_from_document(d) for d in self.table.search(tinydb.Query().score < below)])

    def update(self, changes):
        # One rewrite of the file for all of them: TinyDB calls `change` once
        # per id, in the order of the ids.
        ranks = iter([rank for _, rank in changes])

        def change(document):
            document["rank"] = next(ranks)

        self.table.update(change, doc_ids=[key for key, _ in changes])

    def delete(self, keys):
        self.table.remove(doc_ids=keys)

    def durable_commits(self, items):
        for item in items:
            self.table.insert(self.document_of(item))

    def thread_gets(self, keys):
        # JSONStorage reads through one file handle: each thread opens its own.
        db = tinydb.TinyDB(self.path)
        try:
            table = db.table("items")
            for key in keys:
                document = table.get(doc_id=key)
                if document is not None:
                    item_from_document(document)
        finally:
            db.close()


# ---- The run ------------------------------------------------------------------------------------------

ROWS = [
    ("insert", f"insert {N:,} in one transaction"),
    ("get", f"get {GETS:,} random objects by key"),
    ("range", f"{RANGE_QUERIES:,} indexed range queries of ~{round(RANGE_WIDTH * N):,}"),
    ("count", f"{COUNTS} counts of a range of ~{round(COUNT_WIDTH * N):,}"),
    ("scan", f"filtered scan matching {SCAN_MATCH:.0%}"),
    ("update", f"update {N // 10:,} in one transaction"),
    ("delete", f"delete {N // 10:,} in one transaction"),
    ("commit", f"{DURABLE_COMMITS} durable commits of one object"),
    ("threads", f"{GETS:,} gets on {THREADS} threads"),
]


def timed(work):
    gc.collect()
    started = time.perf_counter()
    result = work()
    return time.perf_counter() - started, result


def run_engine(engine, plan: Plan, rows) -> dict[str, float]:
    times = {}
    engine.open()
    try:
        times["insert"], _ = timed(lambda: engine.insert(plan.items))
        if "get" in rows:
            times["get"], found = timed(lambda: engine.gets(plan.get_keys))
            assert all(type(item) is Item and item.id == key for item, key in zip(found, plan.get_keys)), "a get failed"
            del found
        if "range" in rows:
            times["range"], plan.results["range"] = timed(lambda: engine.ranges(plan.ranges))
        if "count" in rows:
            times["count"], plan.results["count"] = timed(lambda: engine.counts(plan.counts))
        if "scan" in rows:
            times["scan"], plan.results["scan"] = timed(lambda: engine.scan(SCAN_MATCH))
        if "update" in rows:
            times["update"], _ = timed(lambda: engine.update(plan.updates))
        if "delete" in rows:
            times["delete"], _ = timed(lambda: engine.delete(plan.deletes))
        if "commit" in rows:
            times["commit"], _ = timed(lambda: engine.durable_commits(plan.commit_items))
        if "threads" in rows:
            times["threads"], _ = timed(lambda: run_threads(engine, plan.thread_keys))
            times["one_thread"], _ = timed(lambda: engine.thread_gets([k for keys in plan.thread_keys for k in keys]))
    finally:
        engine.close()
    return {row: seconds * plan.factor.get(row, 1) for row, seconds in times.items()}


def run_threads(engine, key_lists):
    threads = [threading.Thread(target=engine.thread_gets, args=(keys,)) for keys in key_lists]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def check_results(name, plan, expected):
    for row, total in plan.results.items():
        if row in expected and expected[row] != total:
            sys.exit(f"{name} found {total} objects on the row {row}, the others {expected[row]}")


def fmt_ratio(ratio):
    return f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.2g}"


def fmt_seconds(seconds, marked=False):
    text = f"{seconds:.3f}" if seconds < 10 else f"{seconds:.1f}"
    return text + ("*" if marked else "")


def warn_if_memory_file_system(directory):
    """Durable commits on a memory file system measure nothing: say so."""
    path = os.path.realpath(directory)
    best, kind = "", ""
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1]
                if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                    best, kind = point, fields[2]
    except OSError:
        return
    if kind in ("tmpfs", "ramfs"):
        print(f"warning: {directory} is on a memory file system ({kind} at {best}); use a real disk",
              file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", default=os.path.join("build", "python-engines-bench"),
                        help="where the files go (a real disk)")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--repeat", type=int, default=3, help="rounds; each figure is the best of them")
    parser.add_argument("--only", help="comma-separated engines to run: tamsor,encrypted,sqlite,lmdb,tinydb")
    parser.add_argument("--rows", help="comma-separated rows to run after the insert: " + ",".join(r for r, _ in ROWS[1:]))
    parser.add_argument("--build", action="append", metavar="LABEL=PATH",
                        help="instead of the imported module, the _native file of a build, run as `Tamsor LABEL` "
                             "(tamsor) and `Tamsor LABEL encrypted` (encrypted); give it more than once to compare "
                             "builds: the table then adds each build's ratio to the first")
    arguments = parser.parse_args()
    rows = set(arguments.rows.split(",")) if arguments.rows else {row for row, _ in ROWS}

    directory = arguments.directory
    warn_if_memory_file_system(directory)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    full = {"get": GETS, "range": RANGE_QUERIES, "count": COUNTS, "commit": DURABLE_COMMITS, "threads": GETS}
    # TinyDB parses (and, to write, rewrites) the whole JSON file on every
    # operation: it holds the same N objects, runs fewer of the repeated
    # operations, and its figures are scaled up to the full counts.
    few = {"get": 20, "range": 10, "count": 10, "commit": 10, "threads": 2 * THREADS}
    builds = [(label, TamsorBuild(load_native(path, label))) for label, path in parse_builds(arguments.build)]
    tamsors = []
    for label, build in builds or [("", TamsorBuild(_native))]:
        suffix = f":{label}" if label else ""
        title = f"Tamsor {label}" if label else "Tamsor"
        tamsors += [
            ("tamsor" + suffix, title, lambda build=build: TamsorEngine(directory, build), full),
            ("encrypted" + suffix, title + " encrypted",
             lambda build=build: TamsorEngine(directory, build, key=bytes(range(32))), full),
        ]
    engines = tamsors + [
        ("sqlite", "sqlite3", lambda: SqliteEngine(directory), full),
        ("lmdb", "LMDB + msgpack", lambda: LmdbEngine(directory), full),
        ("tinydb", "TinyDB", lambda: TinyEngine(directory), few),
    ]
    if arguments.only:
        chosen = set(arguments.only.split(","))
        engines = [engine for engine in engines if engine[0].split(":")[0] in chosen]

    # The machine is shared and noisy: the engines run one after another, the
    # whole round again `--repeat` times, and each figure is the best of its
    # rounds.
    figures = {}
    expected = {}
    plans = {}
    for _, _, _, scale in engines:
        kind = "few" if scale is few else "full"
        if kind not in plans:
            plans[kind] = Plan(N, scale, random.Random(arguments.seed))
    # The plans' objects live through the whole run: the collector need not
    # walk them again and again while it measures.
    gc.collect()
    gc.freeze()
    for round_ in range(arguments.repeat):
        # Each round starts with another engine, so that no engine always
        # runs right after the same one.
        start = round_ % len(engines)
        for tag, name, make, scale in engines[start:] + engines[:start]:
            plan = plans["few" if scale is few else "full"]
            plan.results = {}
            print(f"round {round_ + 1}/{arguments.repeat}: {name} ...", file=sys.stderr, flush=True)
            shutil.rmtree(directory, ignore_errors=True)
            os.makedirs(directory)
            times = run_engine(make(), plan, rows)
            figures[tag] = {row: min(seconds, figures.get(tag, times)[row]) for row, seconds in times.items()}
            if scale is full:
                check_results(name, plan, expected)
                expected = expected or dict(plan.results)

    names = {tag: name for tag, name, _, _ in engines}
    scaled = {tag: plans["few" if scale is few else "full"].scaled for tag, _, _, scale in engines}
    print(f"\nN = {N:,}; seconds, best of {arguments.repeat} rounds; `*` measured with fewer operations "
          f"(TinyDB: {few['get']} gets, {few['range']} range queries, {few['count']} counts, {few['commit']} commits, "
          f"{few['threads']} threaded gets) and scaled to the full count\n")
    header = ["row"] + [names[tag] for tag in figures]
    ratios = []
    if builds:
        # Each build against the first, plain and encrypted.
        first = builds[0][0]
        for label, _ in builds[1:]:
            for kind in ("tamsor", "encrypted"):
                if f"{kind}:{label}" in figures and f"{kind}:{first}" in figures:
                    name = "" if kind == "tamsor" else " encrypted"
                    ratios.append(((f"{kind}:{label}", f"{kind}:{first}"), f"{label}{name} / {first}{name}"))
    elif "tamsor" in figures:
        for other, label in (("sqlite", "Tamsor / sqlite3"), ("lmdb", "Tamsor / LMDB"),
                             ("tinydb", "Tamsor / TinyDB"), ("encrypted", "encrypted / plain")):
            if other in figures:
                ratios.append(((other, "tamsor") if other == "encrypted" else ("tamsor", other), label))
    header += [label for _, label in ratios]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row, label in ROWS:
        if row not in figures[next(iter(figures))]:
            continue
        cells = [label]
        for tag in figures:
            cells.append(fmt_seconds(figures[tag][row], scaled[tag] and row in ("get", "range", "count", "commit", "threads")))
        for (numerator, denominator), _ in ratios:
            cells.append(fmt_ratio(figures[numerator][row] / figures[denominator][row]))
        print("| " + " | ".join(cells) + " |")
    if "threads" not in rows:
        return
    cells = [f"speed-up of {THREADS} threads over one on gets"]
    for tag in figures:
        cells.append(f"{figures[tag]['one_thread'] / figures[tag]['threads']:.2f}")
    cells += [""] * len(ratios)
    print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
