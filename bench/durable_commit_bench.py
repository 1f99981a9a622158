"""Durable commits of one object with two indexes: Tamsor beside sqlite3.

Run inside the toolchain root, against the module in build/release:

    tools/dev bash -c 'tools/build-module && PYTHONPATH=packages/python python3 bench/durable_commit_bench.py DIR'

Both engines hold N objects of a 3-field class (an integer key, a string
with a unique index, an integer with a plain index) and then make COMMITS
durable commits of one `put` each: half of them replace an object that is
there, half add a new one. sqlite3 runs in WAL mode with synchronous=FULL and
the same two indexes, with INSERT OR REPLACE. The engines run in one process,
side by side: every round starts from new files, loads both, then makes the
commits in slices of 20, the engines taking turns (the round's first engine
alternating), so that both meet the same load of a shared disk. A figure is
the median of the rounds' per-commit times; user and system time per commit
come from getrusage around each slice.

DIR (by default build/durable-commit-bench) must be on a real disk, not a
memory file system: a durable commit waits for the disk.
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import resource
import shutil
import sqlite3
import statistics
import sys
import time

from tamsor import _native

N = 100_000
COMMITS = 200


class Account:
    """The application's class."""

    def __init__(self, id, email, group):
        self.id = id
        self.email = email
        self.group = group


def field(name, mode, type_, indexed=False, unique=False):
    return (name, mode, type_, None, indexed, unique)


def build_engine(path, label):
    """The engine class for one build of the extension module (the file of
    its _native), loaded under a name of its own, so that several builds run
    side by side in one process."""
    import importlib.machinery
    import importlib.util

    name = f"tamsor_{len(label)}_{abs(hash(path))}._native"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return type("BuildEngine", (TamsorEngine,), {"name": f"Tamsor {label}", "native": module})


class Plan:
    def __init__(self, rng: random.Random):
        self.items = [Account(i, f"user{i}@example.org", rng.randrange(1000)) for i in range(1, N + 1)]
        # Half replace a stored object (same key and email, a new group),
        # half add one past the end.
        self.commits = []
        for k in range(COMMITS):
            if k % 2 == 0:
                i = rng.randrange(1, N + 1)
            else:
                i = N + 1 + k
            self.commits.append(Account(i, f"user{i}@example.org", rng.randrange(1000)))


class TamsorEngine:
    name = "Tamsor"
    native = _native

    def __init__(self, directory):
        self.path = os.path.join(directory, f"accounts-{self.name.replace(' ', '-')}.tamsor")

    def load(self, items):
        native = self.native
        self.schema = native.NativeSchema(1, [(
            "accounts",
            [field("id", "key", "int"), field("email", "required", "string", unique=True),
             field("group", "required", "int", indexed=True)],
        )])
        self.layout = native.Layout(Account, [("id", "id", "int"), ("email", "email", "str"), ("group", "group", "int")])
        self.db = native.open(self.path, schema=self.schema)
        txn = self.db.begin_write()
        txn.insert_many("accounts", self.layout, items)
        txn.commit(False)

    def commits(self, items):
        db = self.db
        layout = self.layout
        for item in items:
            txn = db.begin_write()
            txn.put("accounts", layout, item)
            txn.commit(False)

    def close(self):
        self.db.close()


class SqliteEngine:
    name = "sqlite3"

    def __init__(self, directory):
        self.path = os.path.join(directory, "accounts.sqlite")

    def load(self, items):
        self.db = sqlite3.connect(self.path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("PRAGMA cache_size=-32768")
        self.db.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL, grp INTEGER NOT NULL)")
        self.db.execute("CREATE UNIQUE INDEX accounts_email ON accounts (email)")
        self.db.execute("CREATE INDEX accounts_group ON accounts (grp)")
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO accounts VALUES (?, ?, ?)", ((a.id, a.email, a.group) for a in items))
        self.db.execute("COMMIT")

    def commits(self, items):
        execute = self.db.execute
        for item in items:
            execute("BEGIN")
            execute("INSERT OR REPLACE INTO accounts VALUES (?, ?, ?)", (item.id, item.email, item.group))
            execute("COMMIT")

    def close(self):
        self.db.close()


SLICE = 20  # commits an engine makes before the other takes its turn


def run_round(engines, plan, first):
    """Loads every engine, then makes the commits in slices of SLICE, the
    engines taking turns (`first` starts), so that both meet the same state
    of a shared disk. Returns per engine: wall, user and system seconds a
    commit."""
    for engine in engines:
        engine.load(plan.items)
    totals = {engine.name: [0.0, 0.0, 0.0] for engine in engines}
    try:
        order = engines[first:] + engines[:first]
        for start in range(0, len(plan.commits), SLICE):
            items = plan.commits[start:start + SLICE]
            for engine in order:
                gc.collect()
                before = resource.getrusage(resource.RUSAGE_SELF)
                started = time.perf_counter()
                engine.commits(items)
                elapsed = time.perf_counter() - started
                after = resource.getrusage(resource.RUSAGE_SELF)
                total = totals[engine.name]
                total[0] += elapsed
                total[1] += after.ru_utime - before.ru_utime
                total[2] += after.ru_stime - before.ru_stime
            order = order[::-1]
    finally:
        for engine in engines:
            engine.close()
    n = len(plan.commits)
    return {name: tuple(t / n for t in total) for name, total in totals.items()}


def write_sync_latency(directory, count=200):
    """The median time of a 4 KiB write plus fdatasync at one offset there."""
    path = os.path.join(directory, "probe")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        block = b"\x5a" * 4096
        os.pwrite(fd, block, 0)
        os.fdatasync(fd)
        times = []
        for _ in range(count):
            started = time.perf_counter()
            os.pwrite(fd, block, 0)
            os.fdatasync(fd)
            times.append(time.perf_counter() - started)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", default=os.path.join("build", "durable-commit-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--only", help="tamsor or sqlite")
    parser.add_argument("--build", action="append", metavar="LABEL=PATH",
                        help="instead of the imported module, the _native file of a build, run as the engine "
                             "`Tamsor LABEL`; give it more than once to compare builds (each is loaded the same way)")
    arguments = parser.parse_args()
    directory = arguments.directory
    os.makedirs(directory, exist_ok=True)

    plan = Plan(random.Random(arguments.seed))
    gc.collect()
    gc.freeze()
    engines = [TamsorEngine, SqliteEngine]
    if arguments.only:
        engines = [e for e in engines if e.name.lower().startswith(arguments.only)]
    if arguments.build:
        builds = [build_engine(path, label) for label, _, path in (b.partition("=") for b in arguments.build)]
        engines = builds + [e for e in engines if e is not TamsorEngine]
    figures = {e.name: [] for e in engines}
    files = os.path.join(directory, "files")
    for round_ in range(arguments.rounds):
        shutil.rmtree(files, ignore_errors=True)
        os.makedirs(files)
        results = run_round([make(files) for make in engines], plan, round_ % len(engines))
        for name, (wall, user, system) in results.items():
            figures[name].append((wall, user, system))
            print(f"round {round_ + 1}: {name}: {wall * 1e6:.0f} us a commit "
                  f"(user {user * 1e6:.0f} us, system {system * 1e6:.0f} us)", file=sys.stderr, flush=True)
    shutil.rmtree(os.path.join(directory, "files"), ignore_errors=True)
    sync = write_sync_latency(directory)

    print(f"\nN = {N:,}, {COMMITS} durable commits of one put, {arguments.rounds} rounds alternating; "
          f"a 4 KiB write plus fdatasync there: {sync * 1e6:.0f} us (median)\n")
    print("| engine | median per commit (us) | rounds (us) | user (us) | system (us) |")
    print("|---|---|---|---|---|")
    medians = {}
    for name, rounds in figures.items():
        medians[name] = statistics.median(r[0] for r in rounds)
        print(f"| {name} | {medians[name] * 1e6:.0f} | {', '.join(f'{r[0] * 1e6:.0f}' for r in rounds)} | "
              f"{statistics.median(r[1] for r in rounds) * 1e6:.0f} | {statistics.median(r[2] for r in rounds) * 1e6:.0f} |")
    if "sqlite3" in medians:
        for name in medians:
            if name == "sqlite3":
                continue
            ratios = [t[0] / s[0] for t, s in zip(figures[name], figures["sqlite3"])]
            print(f"\n{name} / sqlite3: {medians[name] / medians['sqlite3']:.2f} (medians); "
                  f"by round: {', '.join(f'{r:.2f}' for r in ratios)}")


if __name__ == "__main__":
    main()
