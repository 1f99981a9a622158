"""A child made by os.fork() and the handles it inherits: whatever it calls, nothing it does reaches the file.

Its copy of the write transaction hands out the pages that the parent's next commit uses, so a single page
written by the child could destroy what the parent commits."""

import ast
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

from tamsor import TamsorError, _native

PACKAGE_DIR = Path(__file__).resolve().parents[1]
CLOSED = ("CLOSED", "the database has been closed")
LONG = 20000  # past what a leaf holds: the value goes to an overflow run, written at once

SCHEMA = _native.NativeSchema(1, [("docs", [
    ("id", "key", "int", None, False, False),
    ("body", "optional", "string", None, False, False),
    ("blob", "optional", "bytes", None, False, False),
])])


class Doc:
    def __init__(self, id, body=None, blob=None):
        self.id, self.body, self.blob = id, body, blob


DOC = _native.Layout(Doc, [("id", "id", "int"), ("body", "body", "str"), ("blob", "blob", "bytes")])

SEED = Doc(1, "s" * 3000, b"seed")  # committed before the fork: the child's update changes it


def fork():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the engine's threads may run
        return os.fork()


def in_child(work):
    """Runs work() in the child and ends it: exit status 0 when work returned, 1 when it raised."""
    code = 1
    try:
        work()
        code = 0
    except BaseException as error:  # report it on the way out: the child's stderr is the test's
        print(f"the child: {error!r}", file=sys.stderr)
    finally:
        os._exit(code)


def wait(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


# What the child does in the write transaction it inherited. Each route would store a long value.
CHILD_ROUTES = {
    "insert": lambda txn: txn.insert("docs", DOC, Doc(2, "C" * LONG)),
    "insert_many": lambda txn: txn.insert_many("docs", DOC, [Doc(2, "short"), Doc(3, "C" * LONG)]),
    "put": lambda txn: txn.put("docs", DOC, Doc(SEED.id, "C" * LONG)),
    "put_many": lambda txn: txn.put_many("docs", DOC, [Doc(3, "short"), Doc(SEED.id, "C" * LONG)]),
    "update": lambda txn: txn.update("docs", DOC, SEED.id, {"body": "C" * LONG}),
    "bytes": lambda txn: txn.insert("docs", DOC, Doc(2, None, b"C" * LONG)),
}


def child_writes(txn, route):
    try:
        CHILD_ROUTES[route](txn)
    except TamsorError as error:
        assert error.args == CLOSED, error.args
    else:
        raise AssertionError("the child stored a long value")
    try:
        txn.commit(False)
    except TamsorError as error:
        assert error.args == CLOSED, error.args
    else:
        raise AssertionError("the child committed")
    txn.end()  # ended by the commit: does nothing


def child_writing_on_signal(txn, route):
    """Forks a child that waits for the parent's signal, then writes: the child's pid and the signal."""
    go_r, go_w = os.pipe()
    pid = fork()
    if pid == 0:
        in_child(lambda: (os.read(go_r, 1), child_writes(txn, route)))
    os.close(go_r)

    def go():
        os.write(go_w, b"x")
        os.close(go_w)
    return pid, go


def parent_commits_before_the_child_writes(db, txn, route, value):
    """The parent commits from the transaction the child inherited, then the child writes."""
    pid, go = child_writing_on_signal(txn, route)
    txn.insert("docs", DOC, value)
    txn.commit(False)
    go()
    return wait(pid)


def parent_commits_from_a_new_transaction(db, txn, route, value):
    """The parent ends the inherited transaction and commits from a new one, then the child writes."""
    pid, go = child_writing_on_signal(txn, route)
    txn.end()
    again = db.begin_write()
    again.insert("docs", DOC, value)
    again.commit(False)
    go()
    return wait(pid)


def parent_commits_after_the_child_ended(db, txn, route, value):
    pid = fork()
    if pid == 0:
        in_child(lambda: child_writes(txn, route))
    status = wait(pid)
    txn.insert("docs", DOC, value)
    txn.commit(False)
    return status


ORDERS = {
    "commit-first": parent_commits_before_the_child_writes,
    "new-transaction": parent_commits_from_a_new_transaction,
    "child-first": parent_commits_after_the_child_ended,
}

# Opens the file as a process that never had it open, checks it and prints every object it holds.
VERIFY = """
import sys
from tamsor import _native
from test_fork import DOC, SCHEMA
db = _native.open(sys.argv[1], schema=SCHEMA, create=False)
report = db.check()
assert report["ok"], report
read = db.begin_read()
print(repr([(d.id, d.body, d.blob) for d in read.find("docs", DOC, _native.parse_query("SORT BY id"), ())]))
read.end()
db.close()
"""


@pytest.mark.parametrize("parent_value", [200, LONG], ids=["short", "long"])
@pytest.mark.parametrize("route", list(CHILD_ROUTES))
@pytest.mark.parametrize("order", list(ORDERS))
def test_a_long_value_the_child_stores_in_an_inherited_transaction_never_reaches_the_file(
        tmp_path, order, route, parent_value):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    txn = db.begin_write()
    txn.insert("docs", DOC, SEED)
    txn.commit(False)
    txn = db.begin_write()
    parents = Doc(10, "P" * parent_value, b"p" * parent_value)
    child_status = ORDERS[order](db, txn, route, parents)
    db.close()

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(PACKAGE_DIR / "tests")]))
    fresh = subprocess.run([sys.executable, "-c", textwrap.dedent(VERIFY), path], capture_output=True, text=True,
                           env=env, timeout=120)
    assert fresh.returncode == 0, fresh.stderr
    assert ast.literal_eval(fresh.stdout) == [(d.id, d.body, d.blob) for d in (SEED, parents)]
    assert child_status == 0, "the child stored its long value"


def child_closes_twice(db):
    """The child's close of its copy of the handle raises CLOSED; a second close does nothing."""
    try:
        db.close()
    except TamsorError as error:
        assert error.args == CLOSED, error.args
    else:
        raise AssertionError("the child's close returned")
    assert not db.is_open
    assert db.close() is None  # a closed handle's close does nothing


def test_a_forked_childs_close_of_an_inherited_handle_raises_closed_and_leaves_the_parents_handle_open(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    pid = fork()
    if pid == 0:
        in_child(lambda: child_closes_twice(db))
    assert wait(pid) == 0
    assert db.is_open
    txn = db.begin_write()
    txn.insert("docs", DOC, SEED)
    txn.commit(False)
    db.close()
    db = _native.open(path, schema=SCHEMA)
    read = db.begin_read()
    assert read.get("docs", DOC, SEED.id).body == SEED.body
    read.end()
    db.close()


def test_a_forked_childs_close_while_a_parent_thread_closes_raises_closed_and_its_later_calls_too(tmp_path):
    """A thread of the parent is inside close, waiting for the writer, which the parent's own write transaction
    holds, to make a deferred commit durable, when the process forks. The child's copy of the handle is in
    the middle of a close that runs on a thread the child does not have: its close raises CLOSED, a second
    close does nothing, and the handle's later calls find it closed, as its transaction's commit does. The
    parent's close makes the commit durable once its transaction ends."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA, busy_timeout=60)
    txn = db.begin_write()
    txn.insert("docs", DOC, SEED)
    txn.commit(True)  # published, not yet durable
    held = db.begin_write()
    outcome = []
    closer = threading.Thread(target=lambda: outcome.append(db.close()))
    closer.start()
    while db.is_open:  # until the close has taken the handle: it waits for the writer now
        time.sleep(0.001)
    pid = fork()
    if pid == 0:
        def close_and_call():
            child_closes_twice(db)
            calls = {
                "begin_read": (db.begin_read, ("CLOSED", "the database is closed")),
                "begin_write": (db.begin_write, ("CLOSED", "the database is closed")),
                "sync": (db.sync, ("CLOSED", "the database is closed")),
                "the inherited transaction's commit": (lambda: held.commit(False), CLOSED),
            }
            for name, (call, expected) in calls.items():
                try:
                    call()
                except TamsorError as error:
                    assert error.args == expected, (name, error.args)
                else:
                    raise AssertionError(f"{name} returned in the child")
        in_child(close_and_call)
    assert wait(pid) == 0
    assert closer.is_alive()
    with open(path, "rb") as f:
        assert f.read(65)[64] & 4, "the commit became durable while the writer was held"
    held.end()
    closer.join(30)
    assert outcome == [None]
    with open(path, "rb") as f:
        assert not f.read(65)[64] & 4, "the parent's close returned before the commit was durable"
