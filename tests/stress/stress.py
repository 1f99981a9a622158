"""Many processes and threads on one database file, killed at random, checked
after every round.

Every round starts worker processes on the same file. Each worker runs writer
threads (random insert, put, update and delete, immediate and deferred
commits, now and then an abort or a refused duplicate), reader threads (a
snapshot held for a random time, checked when taken and again before it ends,
find and count compared) and one maintenance thread (compact; backup, opened
and checked; sync; check). Beside them a single-threaded probe process takes
the writer and lets it go, timing every BUSY it gets. The coordinator kills
processes with SIGKILL at random moments (now and then all at once, so that
the next open recovers the file), stops some with SIGSTOP for a while, and
starts new ones. When the round ends, some workers are killed and the others
asked to end (some close their database while their threads still work);
with every process gone, the file must open, check clean, keep the invariant,
and hold every commit a writer saw made durable, and no temporary file may be
left.

The invariant every commit keeps:
  * the balances of the accounts plus the weights of the items add up to TOTAL;
  * the counter account holds the number of the last commit (seq) and its
    token, and the ledger holds one entry per commit since the last prune:
    "#L<seq>" for each seq in base+1 .. seq, the last one with the counter's
    token;
  * every item's owner is an existing account, and item codes are unique.

Workers log each commit they saw return to a side file, one line per commit,
written with a single write() on an O_APPEND descriptor after commit()
returned: a line in the file therefore always names a commit that returned
before the writer could be killed, and only SIGKILL ends processes, so the
kernel keeps what write() accepted (no fsync is needed: the machine does not
go down). An immediate commit, or the commit a snapshot saw before a sync()
or close() that returned, must be in the file after the round.

A BUSY must come no earlier than the busy timeout and no later than the
timeout, its back-off, the time the thread waited for a CPU (from
/proc/thread-self/schedstat) and an allowance: a wide one in the workers,
whose threads share one interpreter, a tight one in the probe.

  stress.py [--seed N] [--rounds N | --minutes M] [--round-seconds S]
            [--processes N] [--writers N] [--readers N] [--dir PATH] ...

TAMSOR_LONG_STRESS=1 makes the defaults those of the long run (65 minutes).
Any failure prints the seed and the round; `--seed N` replays the same choices
(the scheduling of threads and processes cannot be replayed).
"""

import argparse
import faulthandler
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE.parents[1] / "packages" / "python") not in sys.path and not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, str(HERE.parents[1] / "packages" / "python"))

from tamsor import TamsorError, _native  # noqa: E402

TOTAL = 1_000_000
ACCOUNTS = [f"a{i:02d}" for i in range(16)]
LABELS = ["red", "green", "blue", "cyan", "gold", "grey", "pink", "teal"]
COUNTER = "#counter"
# What the scheduling of a loaded machine may add to a BUSY on top of the
# busy timeout and its back-off (10 ms at most) before it counts as a fault:
# in a worker of many threads, another thread may hold the interpreter for a
# whole find; the probe process has a single thread, so its bound is tight.
BUSY_BACKOFF = 0.010
BUSY_SLACK = float(os.environ.get("TAMSOR_STRESS_BUSY_SLACK", "1.0"))
PROBE_SLACK = float(os.environ.get("TAMSOR_STRESS_PROBE_SLACK", "0.25"))
EXIT_TIMEOUT = 60.0  # seconds a stopped worker has to exit
BACKUP_KEY = bytes(range(32))
FAST_HASHING = (64, 1, 1)  # password hashing that keeps backups quick


def run_delay():
    """Seconds the calling thread has spent ready to run but waiting for a
    CPU (0 where the system does not tell)."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def field(name, mode="required", type_="int", default=None, indexed=False, unique=False):
    return (name, mode, type_, default, indexed, unique)


SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "accounts",
            [
                field("name", "key", "string"),
                field("kind", "required", "int", indexed=True),  # 0 account, 1 counter, 2 ledger entry
                field("balance", "required", "int", indexed=True),
                field("seq", "default", "int", 0),
                field("base", "default", "int", 0),
                field("token", "default", "string", ""),
            ],
        ),
        (
            "items",
            [
                field("code", "required", "string", unique=True),
                field("weight", "required", "int", indexed=True),
                field("labels", "default", ("list", "string"), [], indexed=True),
                field("owner", "optional", ("link", "accounts")),
                field("note", "default", "string", ""),  # now and then long enough to overflow a page
            ],
        ),
    ],
)


class Account:
    pass


class Item:
    pass


ACCOUNT = _native.Layout(
    Account,
    [("name", "name", "str"), ("kind", "kind", "int"), ("balance", "balance", "int"), ("seq", "seq", "int"),
     ("base", "base", "int"), ("token", "token", "str")],
)
ITEM = _native.Layout(
    Item,
    [("id", "id", "int"), ("code", "code", "str"), ("weight", "weight", "int"), ("labels", "labels", ("list", "str")),
     ("owner", "owner", "key"), ("note", "note", "str")],
)


def make(cls, **attributes):
    obj = cls.__new__(cls)
    obj.__dict__.update(attributes)
    return obj


def account(name, kind, balance, seq=0, base=0, token=""):
    return make(Account, name=name, kind=kind, balance=balance, seq=seq, base=base, token=token)


def ledger_name(seq):
    return f"#L{seq:012d}"


Q_ALL = _native.parse_query("")
Q_KIND = _native.parse_query("kind == $0")
Q_WEIGHT_AT_LEAST = _native.parse_query("weight >= $0")
Q_WEIGHT_BETWEEN = _native.parse_query("weight BETWEEN $0 AND $1")
Q_LABEL = _native.parse_query("labels == $0")
Q_OWNER = _native.parse_query("owner == $0")
Q_CODE = _native.parse_query("code == $0")
Q_BALANCE_BELOW = _native.parse_query("kind == 0 AND balance < $0")


def item_at(offset):
    """The query of the item at an offset in (weight, code) order."""
    return _native.compile_query("items", None, [(("weight",), False), (("code",), False)], offset, 1)


class Problem(Exception):
    """A fault the stress run found."""


# ---- The invariant, shared by readers, backups and the round's check ---------


def read_state(txn, full=False):
    """Checks that the snapshot is one commit's state; returns its digest and
    figures. Raises Problem on any fault."""
    counter = txn.get("accounts", ACCOUNT, COUNTER)
    if counter is None:
        # Only the new file's first commits come before the counter.
        if txn.count("accounts", Q_ALL, ()) or txn.count("items", Q_ALL, ()):
            raise Problem("the counter account is missing")
        return "empty", None, [], []
    accounts = txn.find("accounts", ACCOUNT, Q_KIND, (0,))
    items = txn.find("items", ITEM, Q_ALL, ())
    names = {a.name for a in accounts}
    if names != set(ACCOUNTS):
        raise Problem(f"the accounts are {sorted(names)}")
    total = sum(a.balance for a in accounts) + sum(i.weight for i in items)
    if total != TOTAL:
        raise Problem(f"seq {counter.seq}: balances and weights add up to {total}, not {TOTAL}")
    if any(a.balance < 0 for a in accounts) or any(i.weight < 1 for i in items):
        raise Problem(f"seq {counter.seq}: a negative balance or a weight below 1")
    codes = [i.code for i in items]
    if len(set(codes)) != len(codes):
        raise Problem(f"seq {counter.seq}: two items share a code")
    for i in items:
        if i.owner is not None and i.owner not in names:
            raise Problem(f"seq {counter.seq}: item {i.id} is owned by {i.owner!r}, no account")
    entries = txn.count("accounts", Q_KIND, (2,))
    if entries != counter.seq - counter.base:
        raise Problem(f"seq {counter.seq}, base {counter.base}: the ledger holds {entries} entries")
    if counter.seq > counter.base:
        last = txn.get("accounts", ACCOUNT, ledger_name(counter.seq))
        if last is None or last.token != counter.token or last.kind != 2:
            raise Problem(f"seq {counter.seq}: the ledger's last entry {vars(last) if last else None} "
                          f"does not hold the counter's token {counter.token!r}")
        if txn.get("accounts", ACCOUNT, ledger_name(counter.base + 1)) is None:
            raise Problem(f"seq {counter.seq}: the ledger's first entry {counter.base + 1} is missing")
    if txn.get("accounts", ACCOUNT, ledger_name(counter.seq + 1)) is not None:
        raise Problem(f"seq {counter.seq}: the ledger holds an entry past the counter")
    if full:
        ledger = txn.find("accounts", ACCOUNT, Q_KIND, (2,))
        seqs = sorted(e.seq for e in ledger)
        if seqs != list(range(counter.base + 1, counter.seq + 1)):
            raise Problem(f"seq {counter.seq}, base {counter.base}: the ledger is not contiguous")
        if any(e.name != ledger_name(e.seq) for e in ledger):
            raise Problem(f"seq {counter.seq}: a ledger entry's name and seq disagree")
    digest = hashlib.sha256(repr((
        vars(counter), sorted(tuple(sorted(vars(a).items())) for a in accounts),
        sorted((i.id, i.code, i.weight, tuple(i.labels), i.owner, i.note) for i in items),
    )).encode()).hexdigest()
    return digest, counter, accounts, items


def compare_queries(txn, rng, items, accounts):
    """find and count against each other and against the items in hand."""
    w = rng.randrange(0, 60)
    lo, hi = sorted((rng.randrange(0, 60), rng.randrange(0, 60)))
    label = rng.choice(LABELS)
    owner = rng.choice(ACCOUNTS)
    cases = [
        (Q_WEIGHT_AT_LEAST, (w,), [i for i in items if i.weight >= w]),
        (Q_WEIGHT_BETWEEN, (lo, hi), [i for i in items if lo <= i.weight <= hi]),
        (Q_LABEL, (label,), [i for i in items if label in i.labels]),
        (Q_OWNER, (owner,), [i for i in items if i.owner == owner]),
    ]
    if items:
        code = rng.choice(items).code
        cases.append((Q_CODE, (code,), [i for i in items if i.code == code]))
    for query, params, expected in cases:
        found = txn.find("items", ITEM, query, params)
        counted = txn.count("items", query, params)
        if counted != len(found) or sorted(i.id for i in found) != sorted(i.id for i in expected):
            raise Problem(f"query {params}: find gives {len(found)}, count {counted}, the items {len(expected)}")
    limit = rng.randrange(1, 200)
    found = txn.count("accounts", Q_BALANCE_BELOW, (limit,))
    if found != sum(1 for a in accounts if a.balance < limit):
        raise Problem(f"accounts below {limit}: count gives {found}")


# ---- Worker processes ------------------------------------------------------------


class Worker:
    def __init__(self, args):
        self.args = args
        self.name = args.name
        self.stop = threading.Event()
        self.log_fd = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.lock = threading.Lock()
        self.stats = {k: 0 for k in ("commits_immediate", "commits_deferred", "aborts", "refused", "reads",
                                     "busy", "compacts", "backups", "syncs", "checks", "ops", "probes")}
        self.busy_over = 0.0
        self.busy_worst = ""
        self.db = None
        self.closed_early = False
        self.key = bytes.fromhex(args.key) if args.key else None

    def log(self, line):
        # One write() per line on an O_APPEND descriptor: a line is whole or
        # absent, and once written it outlives a SIGKILL of this process.
        os.write(self.log_fd, (line + "\n").encode())

    def problem(self, text):
        self.log("P " + json.dumps(f"{self.name}: {text}"))

    def count(self, key, n=1):
        with self.lock:
            self.stats[key] += n

    def timed_busy(self, what, started, upper=True, queued=0.0):
        """A BUSY came: it must not come before the busy timeout, nor long
        after it."""
        elapsed = time.monotonic() - started
        self.count("busy")
        if elapsed < self.args.busy_timeout - 0.002:
            self.problem(f"{what}: BUSY after {elapsed:.3f} s, before the busy timeout of {self.args.busy_timeout} s")
        elif upper:  # compact and backup may wait for the writer more than once
            self.timed_wait(f"{what}: BUSY", started, elapsed, queued)

    def timed_wait(self, what, started, elapsed, queued=0.0):
        """A wait that ended, in BUSY or success: how long past the busy
        timeout. A small excess is counted here; a larger one goes to the
        coordinator, which knows whether this process was stopped meanwhile
        (the monotonic clock is the system's) and judges it."""
        # The time the thread spent ready to run but waiting for a CPU is the
        # machine's, not the engine's.
        over = elapsed - self.args.busy_timeout - queued
        if over <= 0.05:
            with self.lock:
                if over > self.busy_over:
                    self.busy_over = over
                    self.busy_worst = f"{what} after {elapsed:.3f} s of {self.args.busy_timeout} s"
            return
        self.log("B " + json.dumps({
            "started": started, "ended": started + elapsed, "over": over, "probe": self.args.probe,
            "late": over > BUSY_BACKOFF + self.slack(),
            "text": f"{self.name}: {what} after {elapsed:.3f} s ({queued:.3f} s of it waiting for a CPU), "
                    f"a busy timeout of {self.args.busy_timeout} s"}))

    def attempt(self, what, call, upper=True):
        """call(), or None after a BUSY (timed); other errors propagate. A
        transaction's begin that succeeds must not have waited past the busy
        timeout either."""
        delay = run_delay()
        started = time.monotonic()
        try:
            result = call()
        except TamsorError as e:
            if e.code != "BUSY":
                raise
            self.timed_busy(what, started, upper, run_delay() - delay)
            return None
        elapsed = time.monotonic() - started
        if what.startswith("begin_") and elapsed > self.args.busy_timeout:
            self.timed_wait(f"{what} succeeded", started, elapsed, run_delay() - delay)
        return result

    def slack(self):
        return PROBE_SLACK if self.args.probe else BUSY_SLACK

    def guarded(self, body):
        def run():
            try:
                body()
            except Problem as e:
                self.problem(str(e))
            except TamsorError as e:
                # A thread still at work when the database closed under it.
                if not (e.code == "CLOSED" and self.closed_early):
                    self.problem(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
            except Exception as e:  # noqa: BLE001 - every unexpected failure is a fault
                self.problem(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
        return run

    def run(self):
        rng = random.Random(self.args.seed)
        while not self.stop.is_set():
            self.db = self.attempt("open", lambda: _native.open(
                self.args.db, create=self.args.create, page_size=self.args.page_size, schema=SCHEMA, busy_timeout=self.args.busy_timeout, key=self.key,
                cache_size=None if self.args.cache_size < 0 else self.args.cache_size))
            if self.db is not None:
                self.log("O")
                break
        if self.args.probe:
            return self.probe(rng)
        threads = []
        for n in range(self.args.writers):
            threads.append(threading.Thread(target=self.guarded(lambda s=rng.getrandbits(64), n=n: self.writer(s, n)),
                                            name=f"writer{n}"))
        for n in range(self.args.readers):
            threads.append(threading.Thread(target=self.guarded(lambda s=rng.getrandbits(64): self.reader(s)),
                                            name=f"reader{n}"))
        threads.append(threading.Thread(target=self.guarded(lambda s=rng.getrandbits(64): self.maintenance(s)),
                                        name="maintenance"))
        for t in threads:
            t.start()
        # The coordinator closes stdin to end the worker; meanwhile the figures
        # go to the log every second, so that a killed worker leaves them too.
        threading.Thread(target=lambda: (sys.stdin.read(), self.stop.set()), daemon=True).start()
        while not self.stop.wait(1.0):
            self.log_figures()
        # A worker that cannot end prints where its threads stand and fails.
        faulthandler.dump_traceback_later(EXIT_TIMEOUT / 2, exit=True)
        # Now and then the database closes while the threads are still at work.
        self.closed_early = rng.random() < 0.3
        if self.closed_early:
            self.close_database()
        for t in threads:
            t.join()
        if not self.closed_early:
            self.close_database()
        self.log_figures()

    def close_database(self):
        """close, which makes the published commit durable: the one a snapshot
        saw before it, or a later one."""
        self.make_durable("close", self.db.close, even_unread=True)

    def make_durable(self, name, call, even_unread):
        """Reads the counter a snapshot sees, then runs `call` (sync or close),
        after which that commit (or a later one) is durable, and logs it so.
        When no snapshot can be had, `call` still runs if even_unread (a close
        must happen). True when a snapshot was read and the call returned."""
        txn = self.attempt("begin_read", self.db.begin_read)
        counter = None
        if txn is not None:
            try:
                counter = txn.get("accounts", ACCOUNT, COUNTER)
            finally:
                txn.end()
        elif not even_unread:
            return False
        started = time.monotonic()
        try:
            call()
        except TamsorError as e:
            if e.code != "BUSY":
                raise
            self.timed_busy(name, started)
            return False
        if counter is not None and counter.seq > counter.base:
            self.log(f"Y {counter.seq} {counter.token}")
        return txn is not None

    def probe(self, rng):
        """A single thread that takes the writer and lets it go at once: its
        BUSYs show how late the engine reports them."""
        threading.Thread(target=lambda: (sys.stdin.read(), self.stop.set()), daemon=True).start()
        last = time.monotonic()
        while not self.stop.is_set():
            txn = self.attempt("begin_write", self.db.begin_write)
            if txn is not None:
                txn.end()
                self.count("probes")
            self.stop.wait(rng.uniform(0.002, 0.03))
            if time.monotonic() - last >= 1.0:
                self.log_figures()
                last = time.monotonic()
        faulthandler.dump_traceback_later(EXIT_TIMEOUT / 2, exit=True)
        self.close_database()
        self.log_figures()

    def log_figures(self):
        with self.lock:
            self.log("S " + json.dumps({**self.stats, "busy_over": self.busy_over, "busy_worst": self.busy_worst,
                                        "probe": self.args.probe}))

    # -- writers

    def random_item(self, txn, rng):
        n = txn.count("items", Q_ALL, ())
        if n == 0:
            return None
        return txn.find_one("items", ITEM, item_at(rng.randrange(n)), ())

    def move(self, txn, name, delta):
        """Adds delta to an account's balance; False when it would go negative."""
        a = txn.get("accounts", ACCOUNT, name)
        if a.balance + delta < 0:
            return False
        if not txn.update("accounts", ACCOUNT, name, {"balance": a.balance + delta}):
            raise Problem(f"update of account {name} found no object")
        return True

    def new_item(self, rng, code, weight):
        labels = rng.sample(LABELS, rng.randrange(0, 4))
        owner = rng.choice(ACCOUNTS) if rng.random() < 0.8 else None
        note = "n" * rng.choice([0, 0, 0, 10, 200, 3000, 9000]) if rng.random() < 0.3 else ""
        return make(Item, id=None, code=code, weight=weight, labels=labels, owner=owner, note=note)

    def write_op(self, txn, rng, tag):
        n = txn.count("items", Q_ALL, ())
        roll = rng.random()
        if n < self.args.items // 6:
            roll *= 0.3
        elif n > self.args.items:
            roll = 0.3 + roll * 0.2
        self.count("ops")
        if roll < 0.3:  # insert, paid from an account
            weight = rng.randrange(1, 50)
            if self.move(txn, rng.choice(ACCOUNTS), -weight):
                if rng.random() < 0.1:  # a batch of one through insert_many
                    txn.insert_many("items", ITEM, [self.new_item(rng, f"c-{tag}", weight)])
                else:
                    txn.insert("items", ITEM, self.new_item(rng, f"c-{tag}", weight))
        elif roll < 0.5:  # delete, paid back
            item = self.random_item(txn, rng)
            if item is not None:
                self.move(txn, rng.choice(ACCOUNTS), item.weight)
                if not txn.delete("items", item.id):
                    raise Problem(f"delete of item {item.id} found no object")
                if txn.get("items", ITEM, item.id) is not None:
                    raise Problem(f"item {item.id} is still there after its delete")
        elif roll < 0.7:  # update weight and labels
            item = self.random_item(txn, rng)
            if item is not None:
                delta = rng.randrange(-item.weight + 1, 30)
                if self.move(txn, rng.choice(ACCOUNTS), -delta):
                    changes = {"weight": item.weight + delta}
                    if rng.random() < 0.5:
                        changes["labels"] = rng.sample(LABELS, rng.randrange(0, 4))
                    if not txn.update("items", ITEM, item.id, changes):
                        raise Problem(f"update of item {item.id} found no object")
        elif roll < 0.85:  # put: the same key, a new code, owner and labels
            item = self.random_item(txn, rng)
            if item is not None:
                replacement = self.new_item(rng, f"p-{tag}", item.weight)
                replacement.id = item.id
                if txn.put("items", ITEM, replacement) != item.id:
                    raise Problem(f"put of item {item.id} gave another key")
        elif roll < 0.95:  # transfer between accounts
            a, b = rng.sample(ACCOUNTS, 2)
            amount = rng.randrange(1, 100)
            if self.move(txn, a, -amount):
                self.move(txn, b, amount)
        else:  # a duplicate code is refused and changes nothing
            item = self.random_item(txn, rng)
            if item is not None:
                before = txn.count("items", Q_ALL, ())
                try:
                    txn.insert("items", ITEM, self.new_item(rng, item.code, 1))
                except TamsorError as e:
                    if e.code != "DUPLICATE_KEY":
                        raise
                    self.count("refused")
                else:
                    raise Problem(f"a second item with code {item.code!r} was accepted")
                if txn.count("items", Q_ALL, ()) != before:
                    raise Problem("a refused insert changed the item count")

    def writer(self, seed, number):
        rng = random.Random(seed)
        n = 0
        while not self.stop.is_set():
            txn = self.attempt("begin_write", self.db.begin_write)
            if txn is None:
                continue
            n += 1
            tag = f"{self.name}-w{number}-{n}"
            try:
                counter = txn.get("accounts", ACCOUNT, COUNTER)
                if counter is None:  # the first writer on a new file fills it
                    initial_state(txn)
                    counter = txn.get("accounts", ACCOUNT, COUNTER)
                else:
                    for k in range(rng.randrange(1, 5)):
                        self.write_op(txn, rng, f"{tag}-{k}")
                seq = counter.seq + 1
                counter.seq, counter.token = seq, tag
                txn.put("accounts", ACCOUNT, counter)
                txn.insert("accounts", ACCOUNT, account(ledger_name(seq), 2, 0, seq=seq, token=tag))
                if rng.random() < 0.05:
                    txn.end()
                    self.count("aborts")
                    continue
                deferred = rng.random() < 0.5
                txn.commit(deferred)
            except BaseException:
                if txn.is_open:
                    txn.end()
                raise
            self.log(f"C {seq} {tag} {'d' if deferred else 'i'}")
            self.count("commits_deferred" if deferred else "commits_immediate")
            if rng.random() < 0.2:
                time.sleep(rng.random() * 0.02)

    # -- readers

    def reader(self, seed):
        rng = random.Random(seed)
        while not self.stop.is_set():
            txn = self.attempt("begin_read", self.db.begin_read)
            if txn is None:
                continue
            try:
                digest, counter, accounts, items = read_state(txn, full=rng.random() < 0.05)
                compare_queries(txn, rng, items, accounts)
                hold = rng.choice([0, 0, 0.01, 0.05, 0.2, 0.5, 1.5]) * rng.random()
                deadline = time.monotonic() + hold
                while time.monotonic() < deadline and not self.stop.is_set():
                    time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
                again = read_state(txn)[0]
                if again != digest:
                    raise Problem(f"a snapshot of seq {counter.seq if counter else 0} changed while it was held")
            finally:
                txn.end()
            self.count("reads")

    # -- maintenance

    def maintenance(self, seed):
        rng = random.Random(seed)
        backups = Path(self.args.backups)
        backups.mkdir(parents=True, exist_ok=True)
        n = 0
        while not self.stop.is_set():
            self.stop.wait(rng.uniform(0.2, 2.0))
            if self.stop.is_set():
                break
            what = rng.choice(["compact", "backup", "sync", "check"])
            if what == "compact":
                if self.attempt("compact", self.db.compact, upper=False) is not None:
                    self.count("compacts")
            elif what == "backup":
                n += 1
                target = backups / f"b{n}.db"
                secret = rng.choice([{}, {"key": BACKUP_KEY}, {"password": "pw", "password_hashing": FAST_HASHING}])
                if rng.random() < 0.1:
                    # A backup never replaces a file, and leaves nothing behind.
                    target.write_bytes(b"not a database")
                    try:
                        self.db.backup(str(target), **secret)
                    except TamsorError as e:
                        if e.code != "INVALID_ARGUMENT":
                            raise
                    else:
                        raise Problem(f"a backup replaced {target}")
                    if sorted(os.listdir(backups)) != [target.name] or target.read_bytes() != b"not a database":
                        raise Problem(f"a refused backup left {sorted(os.listdir(backups))} or changed the file")
                    target.unlink()
                report = self.attempt("backup", lambda: self.db.backup(str(target), **secret), upper=False)
                left = sorted(os.listdir(backups))
                if left != ([target.name] if report is not None else []):
                    raise Problem(f"after a backup the folder holds {left}")
                if report is None:
                    continue
                # Without a secret of its own the copy keeps the source's.
                opening = {k: v for k, v in secret.items() if k != "password_hashing"} or (
                    {"key": self.key} if self.key else {})
                copy = _native.open(str(target), create=False, schema=SCHEMA, **opening)
                try:
                    result = copy.check()
                    if not result["ok"]:
                        raise Problem(f"the backup's check: {result['problems']}")
                    txn = copy.begin_read()
                    try:
                        read_state(txn, full=True)
                    finally:
                        txn.end()
                finally:
                    copy.close()
                target.unlink()
                self.count("backups")
            elif what == "sync":
                if self.make_durable("sync", self.db.sync, even_unread=False):
                    self.count("syncs")
            else:
                result = self.db.check()
                if not result["ok"]:
                    raise Problem(f"check: {result['problems']}")
                self.count("checks")


def worker_main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--backups", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--writers", type=int, required=True)
    parser.add_argument("--readers", type=int, required=True)
    parser.add_argument("--busy-timeout", type=float, required=True)
    parser.add_argument("--items", type=int, required=True)
    parser.add_argument("--key", default="")
    parser.add_argument("--cache-size", type=int, default=-1, help="-1 for the default")
    parser.add_argument("--page-size", type=int, required=True)
    parser.add_argument("--create", action="store_true")
    parser.add_argument("--probe", action="store_true")
    args = parser.parse_args(argv)
    faulthandler.enable()
    worker = Worker(args)
    try:
        worker.run()
    except Exception as e:  # noqa: BLE001 - reported to the coordinator
        worker.problem(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
        os._exit(3)
    return 0


# ---- The coordinator -----------------------------------------------------------------


def initial_state(txn):
    txn.insert("accounts", ACCOUNT, account(COUNTER, 1, 0))
    for name in ACCOUNTS:
        txn.insert("accounts", ACCOUNT, account(name, 0, TOTAL // len(ACCOUNTS)))


def create_database(path, key, page_size):
    db = _native.open(path, create=True, schema=SCHEMA, key=key, page_size=page_size)
    txn = db.begin_write()
    initial_state(txn)
    txn.commit(False)
    db.close()


class Round:
    """One round's workers and what they left."""

    def __init__(self, run, number):
        self.run = run
        self.number = number
        self.rng = random.Random(f"{run.seed}:{number}")
        self.dir = run.dir / "logs" / f"round-{number}"
        self.dir.mkdir(parents=True)
        self.workers = {}  # name -> (Popen, log path, backups path)
        self.generation = 0
        self.killed = set()
        self.paused = {}  # name -> [(stopped, continued)] on the monotonic clock
        self.late_while_stopped = 0  # late waits of workers that were stopped meanwhile
        self.worst_wait = {"probe": (0.0, ""), "workers": (0.0, "")}  # past the timeout: (seconds, what)
        self.opened = set()  # the workers whose open returned
        self.started = 0
        self.problems = []

    def start_worker(self, slot):
        self.generation += 1
        name = f"r{self.number}p{slot}g{self.generation}"
        log = self.dir / f"{name}.log"
        backups = self.run.dir / "backups" / name
        a = self.run.args
        cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", "--db", str(self.run.db), "--name", name,
               "--log", str(log), "--backups", str(backups), "--seed", str(self.rng.getrandbits(63)),
               "--writers", str(a.writers), "--readers", str(a.readers), "--items", str(a.items),
               "--busy-timeout", str(self.rng.choice([0.02, 0.05, 0.1] if slot == a.processes else
                                                     [0.05, 0.2, 1.0, 2.0])),
               "--cache-size", str(self.rng.choice([-1, -1, 0, 1 << 16, 1 << 20])),
               "--key", self.run.key.hex() if self.run.key else "", "--page-size", str(self.run.page_size)]
        if slot == a.processes:
            cmd.append("--probe")  # the one process beside the workers
        if self.number == 1 and not self.run.created:
            cmd.append("--create")  # the workers race to make the file
        stderr = open(self.dir / f"{name}.err", "w")
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=stderr, stderr=stderr, env=self.run.env)
        stderr.close()
        self.workers[name] = (proc, log, backups, slot)
        self.started += 1
        return name

    def live(self):
        return [n for n, (p, *_rest) in self.workers.items() if p.poll() is None and n not in self.killed]

    def kill(self, name):
        proc = self.workers[name][0]
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdin.close()
        self.killed.add(name)

    def execute(self, seconds):
        a = self.run.args
        for slot in range(a.processes + 1):
            self.start_worker(slot)
        end = time.monotonic() + seconds
        while True:
            pause = self.rng.expovariate(1 / a.kill_interval)
            now = time.monotonic()
            if now + pause >= end:
                time.sleep(max(0.0, end - now))
                break
            time.sleep(pause)
            for name in list(self.workers):
                proc = self.workers[name][0]
                if name not in self.killed and proc.poll() is not None:
                    self.problems.append(f"worker {name} ended by itself with status {proc.returncode}: "
                                         f"{self.tail(name)}")
                    self.killed.add(name)  # not started again: the round's check still runs
            live = self.live()
            roll = self.rng.random()
            if live and roll < 0.2:
                # A worker stopped for a while, holding whatever it holds:
                # the others' waits must end in BUSY on time.
                victim = self.rng.choice(live)
                proc = self.workers[victim][0]
                stopped = time.monotonic()
                proc.send_signal(signal.SIGSTOP)
                time.sleep(self.rng.uniform(0.05, 2.5))
                if self.rng.random() < 0.25:
                    self.kill(victim)
                    self.start_worker(self.workers[victim][3])
                else:
                    proc.send_signal(signal.SIGCONT)
                self.paused.setdefault(victim, []).append((stopped, time.monotonic()))
            elif live and roll < 0.35:
                # Every worker at once: the next one to open recovers the file.
                for victim in live:
                    self.kill(victim)
                for victim in live:
                    self.start_worker(self.workers[victim][3])
            elif live:
                victim = self.rng.choice(live)
                self.kill(victim)
                self.start_worker(self.workers[victim][3])
        # The end of the round: some workers die, the others are asked to end.
        for name in self.live():
            if self.rng.random() < 0.3:
                self.kill(name)
        stopping = self.live()
        for name in stopping:
            try:
                self.workers[name][0].stdin.close()
            except OSError:
                pass
        deadline = time.monotonic() + EXIT_TIMEOUT
        for name in stopping:
            proc = self.workers[name][0]
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                self.problems.append(f"worker {name} did not exit within {EXIT_TIMEOUT:.0f} s: {self.tail(name)}")
                self.kill(name)
                continue
            if proc.returncode != 0:
                self.problems.append(f"worker {name} exited with status {proc.returncode}: {self.tail(name)}")

    def tail(self, name):
        err = self.dir / f"{name}.err"
        text = err.read_text(errors="replace") if err.exists() else ""
        return text[-3000:] or "(no output)"

    def read_logs(self):
        """The commits the workers saw return, those among them known durable,
        the problems and the figures the workers logged."""
        commits, durable, stats = [], [], []
        for name, (_proc, log, _backups, _slot) in self.workers.items():
            if not log.exists():
                continue
            last = None  # the worker's figures: every line holds them all so far
            for line in log.read_text().splitlines():
                kind, _, rest = line.partition(" ")
                if kind == "C":
                    seq, token, mode = rest.split()
                    commits.append((int(seq), token, mode))
                    if mode == "i":
                        durable.append((int(seq), token))
                elif kind == "Y":
                    seq, token = rest.split()
                    durable.append((int(seq), token))
                elif kind == "P":
                    self.problems.append(json.loads(rest))
                elif kind == "B":
                    wait = json.loads(rest)
                    if any(wait["started"] < t1 and wait["ended"] > t0 for t0, t1 in self.paused.get(name, [])):
                        self.late_while_stopped += 1
                        continue
                    kind_of = "probe" if wait["probe"] else "workers"
                    if wait["over"] > self.worst_wait[kind_of][0]:
                        self.worst_wait[kind_of] = (wait["over"], wait["text"])
                    if wait["late"]:
                        self.problems.append(wait["text"])
                elif kind == "S":
                    last = json.loads(rest)
                elif kind == "O":
                    self.opened.add(name)
            if last is not None:
                stats.append(last)
        return commits, durable, stats

    def check_files(self):
        """No temporary file is left; a backup folder holds nothing once its
        worker ended by itself."""
        # A worker killed in its open may have been making the file.
        killed_opening = any(name not in self.opened for name in self.killed)
        for entry in sorted(self.run.dir.iterdir()):
            if entry.name in (self.run.db.name, "logs", "backups"):
                continue
            if killed_opening and re.fullmatch(re.escape(self.run.db.name) + r"\.[0-9a-f]{16}\.new", entry.name):
                entry.unlink()
                continue
            self.problems.append(f"a file was left beside the database: {entry.name}")
        for name, (_proc, _log, backups, _slot) in self.workers.items():
            if backups.exists():
                left = sorted(os.listdir(backups))
                if left and name not in self.killed:
                    self.problems.append(f"worker {name} left files in its backup folder: {left}")
                shutil.rmtree(backups)

    def verify(self):
        commits, durable, stats = self.read_logs()
        self.check_files()
        figures = {"commits": len(commits), "durable": len(set(durable)),
                   "immediate": sum(1 for c in commits if c[2] == "i"),
                   "deferred": sum(1 for c in commits if c[2] == "d")}
        db = _native.open(str(self.run.db), create=False, schema=SCHEMA, key=self.run.key)
        try:
            report = db.check()
            if not report["ok"]:
                self.problems.append(f"check after the round: {report['problems']}")
            figures["pages"] = report.get("pages_checked", 0)
            txn = db.begin_read()
            try:
                try:
                    _digest, counter, _accounts, items = read_state(txn, full=True)
                except Problem as e:
                    self.problems.append(f"after the round: {e}")
                    return figures, stats
                figures["items"] = len(items)
                figures["objects"] = len(items) + txn.count("accounts", Q_ALL, ())
                figures["seq"] = counter.seq
                lost_deferred = 0
                for seq, token in sorted(set(durable)):
                    entry = txn.get("accounts", ACCOUNT, ledger_name(seq))
                    if entry is None or entry.token != token:
                        self.problems.append(f"the durable commit {seq} ({token}) is lost: the ledger holds "
                                             f"{entry.token if entry else 'nothing'} there (seq now {counter.seq})")
                for seq, token, mode in commits:
                    entry = txn.get("accounts", ACCOUNT, ledger_name(seq))
                    if mode == "d" and (entry is None or entry.token != token):
                        lost_deferred += 1
                figures["lost_deferred"] = lost_deferred
                base, top = counter.base, counter.seq
            finally:
                txn.end()
            # The ledger of this round is checked: prune it so that it stays small.
            txn = db.begin_write()
            for seq in range(base + 1, top + 1):
                if not txn.delete("accounts", ledger_name(seq)):
                    self.problems.append(f"the ledger entry {seq} vanished")
            counter.base = top
            txn.put("accounts", ACCOUNT, counter)
            txn.commit(False)
        finally:
            db.close()
        return figures, stats


class Run:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.dir = Path(args.dir)
        self.db = self.dir / "stress.db"
        # The file's form comes from the seed unless the options fix it.
        self.choice = choice = random.Random(f"{self.seed}:file")
        encrypted = args.encrypted if args.encrypted is not None else choice.random() < 0.5
        self.key = random.Random(f"{self.seed}:key").randbytes(32) if encrypted else None
        self.page_size = args.page_size or choice.choice([4096, 4096, 8192, 16384])
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = os.pathsep.join(p for p in [str(Path(_native.__file__).resolve().parents[1]),
                                                            self.env.get("PYTHONPATH", "")] if p)
        self.totals = {"rounds": 0, "processes": 0, "killed": 0, "commits": 0, "commits_immediate": 0,
                       "commits_deferred": 0, "aborts": 0, "reads": 0, "busy": 0, "compacts": 0, "backups": 0,
                       "syncs": 0, "checks": 0, "lost_deferred": 0, "problems": 0, "stopped": 0,
                       "probes": 0, "probe_busy": 0, "ops": 0}
        self.busy_over = 0.0
        self.busy_worst = ""
        self.probe_over = 0.0

    def main(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        # The file made here, or by the first round's workers all at once.
        self.created = self.choice.random() < 0.5
        if self.created:
            create_database(str(self.db), self.key, self.page_size)
        print(f"stress: {'an encrypted' if self.key else 'a plain'} file of {self.page_size}-byte pages, made "
              f"{'before the first round' if self.created else 'by the first workers at once'}", flush=True)
        started = time.monotonic()
        failed = False
        number = 0
        while True:
            number += 1
            if self.args.rounds and number > self.args.rounds:
                break
            if self.args.minutes and time.monotonic() - started >= self.args.minutes * 60:
                break
            if not self.round(number):
                failed = True
                if not self.args.keep_going:
                    break
        t = self.totals
        print(f"stress: seed {self.seed}: {t['rounds']} rounds in {time.monotonic() - started:.0f} s, "
              f"{t['processes']} processes ({t['killed']} killed, {t['stopped']} stopped for a while), {t['commits']} commits "
              f"({t['commits_immediate']} immediate, {t['commits_deferred']} deferred, {t['aborts']} aborted, "
              f"{t['lost_deferred']} deferred lost), {t['ops']} object operations, {t['reads']} snapshots read, "
              f"{t['compacts']} compactions, "
              f"{t['backups']} backups, {t['syncs']} syncs, {t['checks']} checks, {t['busy']} BUSY "
              f"(at most {self.busy_over:+.3f} s past the timeout: {self.busy_worst or '-'}; the probe's {t['probe_busy']} of "
              f"{t['probe_busy'] + t['probes']} at most {self.probe_over:+.3f} s), objects {self.last_objects}, "
              f"problems {t['problems']}", flush=True)
        return not failed

    last_objects = 0

    def round(self, number):
        r = Round(self, number)
        began = time.monotonic()
        try:
            r.execute(self.args.round_seconds)
            figures, stats = r.verify()
        except Exception as e:  # noqa: BLE001 - reported with the seed
            r.problems.append(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
            figures, stats = {}, []
        finally:
            for name in r.live():
                r.kill(name)
        t = self.totals
        t["rounds"] += 1
        t["processes"] += r.started
        t["killed"] += len(r.killed)
        t["stopped"] += sum(len(v) for v in r.paused.values())
        for s in stats:
            for key in ("aborts", "reads", "busy", "compacts", "backups",
                        "syncs", "checks", "probes", "ops"):
                t[key] += s[key]
            if s["probe"]:
                t["probe_busy"] += s["busy"]
                self.probe_over = max(self.probe_over, s["busy_over"])
            elif s["busy_over"] > self.busy_over:
                self.busy_over = s["busy_over"]
                self.busy_worst = s["busy_worst"]
        self.probe_over = max(self.probe_over, r.worst_wait["probe"][0])
        if r.worst_wait["workers"][0] > self.busy_over:
            self.busy_over, self.busy_worst = r.worst_wait["workers"]
        t["commits"] += figures.get("commits", 0)
        t["commits_immediate"] += figures.get("immediate", 0)
        t["commits_deferred"] += figures.get("deferred", 0)
        t["lost_deferred"] += figures.get("lost_deferred", 0)
        t["problems"] += len(r.problems)
        self.last_objects = figures.get("objects", self.last_objects)
        print(f"round {number}: {time.monotonic() - began:.1f} s, {r.started} processes ({len(r.killed)} killed, "
              f"{sum(len(v) for v in r.paused.values())} stopped), "
              f"{figures.get('commits', 0)} commits ({figures.get('durable', 0)} durable, "
              f"{figures.get('lost_deferred', 0)} deferred lost), seq {figures.get('seq')}, "
              f"{figures.get('items')} items, {figures.get('objects')} objects, {figures.get('pages')} pages, "
              f"problems {len(r.problems)}", flush=True)
        for p in r.problems[:20]:
            print(f"stress: FAULT (seed {self.seed}, round {number}): {p}", flush=True)
        if len(r.problems) > 20:
            print(f"stress: ... and {len(r.problems) - 20} more faults in round {number}", flush=True)
        if r.problems:
            print(f"stress: replay with --seed {self.seed} --rounds {number} (logs in {r.dir})", flush=True)
            return False
        shutil.rmtree(r.dir)
        return True


def main(argv):
    if argv[:1] == ["--worker"]:
        return worker_main(argv[1:])
    long_run = bool(os.environ.get("TAMSOR_LONG_STRESS"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=None, help="5 unless --minutes is given")
    parser.add_argument("--minutes", type=float, default=65 if long_run else None)
    parser.add_argument("--round-seconds", type=float, default=30 if long_run else 9)
    parser.add_argument("--kill-interval", type=float, default=2.0,
                        help="mean seconds between kills")
    parser.add_argument("--processes", type=int, default=4, help="worker processes, besides the probe")
    parser.add_argument("--writers", type=int, default=2)
    parser.add_argument("--readers", type=int, default=2)
    parser.add_argument("--items", type=int, default=400, help="about the most items the writers keep")
    parser.add_argument("--encrypted", action=argparse.BooleanOptionalAction, default=None,
                        help="an encrypted file or a plain one (by default the seed decides)")
    parser.add_argument("--page-size", type=int, default=None)
    parser.add_argument("--dir", default=None, help="the run's folder (a new temporary one by default)")
    parser.add_argument("--keep-going", action="store_true", help="go on with the next round after a fault")
    args = parser.parse_args(argv)
    if args.rounds is None and args.minutes is None:
        args.rounds = 5
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    temporary = None
    if args.dir is None:
        temporary = tempfile.mkdtemp(prefix="tamsor-stress-")
        args.dir = temporary
    elif Path(args.dir).exists() and any(Path(args.dir).iterdir()):
        parser.error(f"{args.dir} is not empty")
    print(f"stress: seed {args.seed}, {args.processes} processes of {args.writers} writers and {args.readers} "
          f"readers, rounds of {args.round_seconds} s, folder {args.dir}", flush=True)
    ok = Run(args).main()
    if ok and temporary:
        shutil.rmtree(temporary)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
