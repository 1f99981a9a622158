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
come from getrusage around each slice, write calls and bytes written from
/proc/self/io.

Beside the engines, two write patterns take their turns without any engine,
each a loop of its own writes and one fdatasync a commit on a file of the same
size: the pages a Tamsor commit writes in this workload (PAGES of them) as if
they lay in one run, written with one call, then a commit record in the
header, the sync and the selector byte; and the frames a sqlite3 commit
appends to its write-ahead log. With --replay TRACE, two more replay the page
writes of traced Tamsor commits (bench/commit_trace.py): at their traced
offsets, and the same pages as one run. They show what the disk alone asks of
each way of writing, against the engines' whole commits.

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

from commit_trace import traced_commits
from native_builds import load_native, parse_builds
from tamsor import _native

N = 100_000
COMMITS = 200
PAGE = 4096
# Pages a Tamsor commit of this workload writes (10.4 to 11 by an strace of
# the loop): the record tree's path (root, branch, leaf), the unique index's
# path when an object is added, the plain index's paths for the entry removed
# and the entry added, the catalog leaf, the free tree's and the retained
# tree's roots. The table's write calls and KiB of the engines tell whether it
# still holds.
PAGES = 11
# Frames a sqlite3 commit appends to its log: the table's leaf, the two
# indexes' leaves, now and then a parent.
FRAMES = 4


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
    its _native), so that several builds run side by side in one process."""
    return type("BuildEngine", (TamsorEngine,), {"name": f"Tamsor {label}", "native": load_native(path, label)})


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


class WritePattern:
    """The writes of one way of committing, with no engine: a file of the
    size of the engines' files and, a commit, the writes of `write_commit`
    and one fdatasync."""

    def __init__(self, directory):
        self.path = os.path.join(directory, f"pattern-{type(self).__name__}")
        self.rng = random.Random(1)

    def load(self, items):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        self.pages = max(len(items) * 120 // PAGE, self.least_pages())  # about what either engine's file holds
        self.block = os.urandom(PAGE)
        for page in range(0, self.pages, 256):
            os.pwrite(self.fd, self.block * min(256, self.pages - page), page * PAGE)
        os.fsync(self.fd)

    def commits(self, items):
        for _ in items:
            self.write_commit()
            os.fdatasync(self.fd)
            self.after_sync()

    def least_pages(self):
        return 0

    def after_sync(self):
        pass

    def close(self):
        os.close(self.fd)


class TamsorWrites(WritePattern):
    """A Tamsor commit's writes: its pages (`write_pages`), the commit record
    in the header, the sync, then the selector byte."""

    def write_commit(self):
        self.write_pages()
        os.pwrite(self.fd, self.block[:512], 512)  # the commit record

    def after_sync(self):
        os.pwrite(self.fd, self.block[:1], 64)  # the selector


class OneRun(TamsorWrites):
    name = f"writes alone: {PAGES} pages in one run"

    def write_pages(self):
        os.pwritev(self.fd, [self.block] * PAGES, self.rng.randrange(2, self.pages - PAGES) * PAGE)


class AppendedFrames(WritePattern):
    name = f"writes alone: {FRAMES} frames appended"

    def load(self, items):
        super().load(items)
        self.end = 0

    def write_commit(self):
        if self.end + FRAMES * (PAGE + 24) > 4 << 20:
            self.end = 0  # the log starts again after a checkpoint
        for _ in range(FRAMES):
            os.pwrite(self.fd, self.block[:24], 32 + self.end)
            os.pwrite(self.fd, self.block, 32 + self.end + 24)
            self.end += PAGE + 24


class TracedPages(TamsorWrites):
    """The page writes of traced Tamsor commits, at their traced offsets, one
    traced commit after another (`--replay`)."""

    name = "writes alone: traced pages"
    traced = []

    def load(self, items):
        super().load(items)
        self.next = 0

    def least_pages(self):
        return max(offset // PAGE + pages for commit in self.traced for offset, pages in commit)

    def next_commit(self):
        commit = self.traced[self.next % len(self.traced)]
        self.next += 1
        return commit

    def write_pages(self):
        for offset, pages in self.next_commit():
            if pages == 1:
                os.pwrite(self.fd, self.block, offset)
            else:
                os.pwritev(self.fd, [self.block] * pages, offset)


class TracedPagesInOneRun(TracedPages):
    name = "writes alone: traced pages in one run"

    def write_pages(self):
        commit = self.next_commit()
        pages = sum(n for _, n in commit)
        os.pwritev(self.fd, [self.block] * pages, min(commit[0][0], (self.pages - pages) * PAGE))


PATTERNS = [OneRun, AppendedFrames]


def process_writes():
    """Write system calls and bytes handed to them by this process so far."""
    with open("/proc/self/io") as f:
        fields = dict(line.split(": ") for line in f.read().splitlines())
    return int(fields["syscw"]), int(fields["wchar"])


SLICE = 20  # commits an engine makes before the other takes its turn


def run_round(engines, plan, first):
    """Loads every engine, then makes the commits in slices of SLICE, the
    engines taking turns (`first` starts), so that both meet the same state
    of a shared disk. Returns per engine: wall, user and system seconds a
    commit."""
    for engine in engines:
        engine.load(plan.items)
    totals = {engine.name: [0.0, 0.0, 0.0, 0, 0] for engine in engines}
    try:
        order = engines[first:] + engines[:first]
        for start in range(0, len(plan.commits), SLICE):
            items = plan.commits[start:start + SLICE]
            for engine in order:
                gc.collect()
                writes_before = process_writes()
                before = resource.getrusage(resource.RUSAGE_SELF)
                started = time.perf_counter()
                engine.commits(items)
                elapsed = time.perf_counter() - started
                after = resource.getrusage(resource.RUSAGE_SELF)
                writes_after = process_writes()
                total = totals[engine.name]
                total[0] += elapsed
                total[1] += after.ru_utime - before.ru_utime
                total[2] += after.ru_stime - before.ru_stime
                total[3] += writes_after[0] - writes_before[0]
                total[4] += writes_after[1] - writes_before[1]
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
    parser.add_argument("--no-patterns", action="store_true", help="leave out the write patterns without an engine")
    parser.add_argument("--replay", metavar="TRACE",
                        help="an strace log of Tamsor commits (see bench/commit_trace.py): replay their page writes "
                             "without an engine, at their traced offsets and as one run, beside the engines")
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
        builds = [build_engine(path, label) for label, path in parse_builds(arguments.build)]
        engines = builds + [e for e in engines if e is not TamsorEngine]
    if not arguments.no_patterns:
        engines += PATTERNS
    if arguments.replay:
        TracedPages.traced = [c for c in traced_commits(arguments.replay) if sum(n for _, n in c) <= 1024][-COMMITS:]
        if not TracedPages.traced:
            raise SystemExit(f"no commits in {arguments.replay}")
        engines += [TracedPages, TracedPagesInOneRun]
    figures = {e.name: [] for e in engines}
    files = os.path.join(directory, "files")
    for round_ in range(arguments.rounds):
        shutil.rmtree(files, ignore_errors=True)
        os.makedirs(files)
        results = run_round([make(files) for make in engines], plan, round_ % len(engines))
        for name, figure in results.items():
            figures[name].append(figure)
            wall, user, system = figure[:3]
            print(f"round {round_ + 1}: {name}: {wall * 1e6:.0f} us a commit "
                  f"(user {user * 1e6:.0f} us, system {system * 1e6:.0f} us)", file=sys.stderr, flush=True)
    shutil.rmtree(files, ignore_errors=True)
    sync = write_sync_latency(directory)

    print(f"\nN = {N:,}, {COMMITS} durable commits of one put, {arguments.rounds} rounds alternating; "
          f"a 4 KiB write plus fdatasync there: {sync * 1e6:.0f} us (median)\n")
    print("| engine | median per commit (us) | rounds (us) | user (us) | system (us) | write calls | KiB written |")
    print("|---|---|---|---|---|---|---|")
    medians = {}
    for name, rounds in figures.items():
        medians[name] = statistics.median(r[0] for r in rounds)
        print(f"| {name} | {medians[name] * 1e6:.0f} | {', '.join(f'{r[0] * 1e6:.0f}' for r in rounds)} | "
              f"{statistics.median(r[1] for r in rounds) * 1e6:.0f} | {statistics.median(r[2] for r in rounds) * 1e6:.0f} | "
              f"{statistics.median(r[3] for r in rounds):.1f} | {statistics.median(r[4] for r in rounds) / 1024:.1f} |")
    if "sqlite3" in medians:
        for name in medians:
            if name == "sqlite3":
                continue
            ratios = [t[0] / s[0] for t, s in zip(figures[name], figures["sqlite3"])]
            print(f"\n{name} / sqlite3: {medians[name] / medians['sqlite3']:.2f} (medians); "
                  f"by round: {', '.join(f'{r:.2f}' for r in ratios)}")


if __name__ == "__main__":
    main()
