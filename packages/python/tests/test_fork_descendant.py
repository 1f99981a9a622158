"""A descendant that the kernel gives the pid of the process that opened the file, once that process has gone.

It holds the opener's handles and write transaction as they were when its line forked, while the opener
went on committing: whatever its pid, it is another process, and nothing it inherited reaches the file."""

import ast
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tamsor import TamsorError, _native
from test_fork import CLOSED, DOC, PACKAGE_DIR, SCHEMA, VERIFY, Doc, fork, wait

NS_LAST_PID = "/proc/sys/kernel/ns_last_pid"  # the pid the kernel handed out last, writable with privilege


def can_choose_pids():
    try:
        with open(NS_LAST_PID, "r+") as f:
            f.write(f.read().strip())
        return True
    except OSError:
        return False


def fork_with_pid(pid, attempts=100):
    """Forks a child that the kernel gives `pid`: the child gets 0, the parent the pid, or None when other
    processes took that pid first every time."""
    for _ in range(attempts):
        with open(NS_LAST_PID, "w") as f:
            f.write(str(pid - 1))
        child = fork()
        if child == 0:
            if os.getpid() == pid:
                return 0
            os._exit(0)
        if child == pid:
            return child
        wait(child)
    return None


def expect_closed(call, what):
    try:
        call()
    except TamsorError as error:
        assert error.args == CLOSED, f"{what}: {error.args}"
    else:
        raise AssertionError(f"{what} succeeded")


def report_to(fd, work):
    """Runs work() and writes what it returned, or how it failed, to fd; then ends the process."""
    try:
        text = work()
    except BaseException as error:
        text = f"{os.getpid()}: {error!r}"
    try:
        os.write(fd, text.encode())
    finally:
        os._exit(0)


def insert_docs(db, ids):
    txn = db.begin_write()
    txn.insert_many("docs", DOC, [Doc(i, f"doc {i}") for i in ids])
    txn.commit(False)


def descendant(db, txn, path, opener):
    """In the descendant that has the opener's pid: the inherited write transaction and handle, then the
    file opened anew."""
    assert os.getpid() == opener
    txn.insert("docs", DOC, Doc(300, "stale"))  # short: kept in this process's copy
    expect_closed(lambda: txn.commit(False), "the commit of the inherited transaction")
    expect_closed(db.begin_write, "begin_write on the inherited handle")
    expect_closed(db.close, "close of the inherited handle")
    fresh = _native.open(path, schema=SCHEMA)  # another instance than the inherited one: this process's own
    insert_docs(fresh, [400])
    fresh.close()
    return "ok"


def inheritor(opener, report_w, work):
    """In the opener's child: once the opener has gone and its pid is free, forks a descendant given it,
    which reports what work() returns."""
    deadline = time.monotonic() + 60
    while True:
        try:
            os.kill(opener, 0)
        except ProcessLookupError:
            break  # reaped: the kernel may hand the pid out again
        if time.monotonic() > deadline:
            return "the opener's pid was never free"
        time.sleep(0.001)
    child = fork_with_pid(opener)
    if child is None:
        return "skip: other processes took the opener's pid every time"
    if child == 0:
        signal.alarm(60)  # a descendant that hangs dies of it, and reports nothing
        report_to(report_w, work)
    wait(child)
    return ""


def opener(path, report_w):
    """The process that opens the file: commits, begins a write transaction, forks, commits on and exits."""
    db = _native.open(path, schema=SCHEMA)
    insert_docs(db, range(1, 11))
    txn = db.begin_write()
    me = os.getpid()
    child = fork()
    if child == 0:
        report_to(report_w, lambda: inheritor(me, report_w, lambda: descendant(db, txn, path, me)))
    txn.insert("docs", DOC, Doc(11, "the opener's own"))
    txn.commit(False)
    insert_docs(db, range(200, 210))
    db.close()
    return ""


def report_of_line(make_opener):
    """Runs make_opener(report_w) in a child (the opener) and returns what the line of processes reported."""
    if not can_choose_pids():
        pytest.skip("choosing the pid of a new process needs privilege here")
    report_r, report_w = os.pipe()
    pid = fork()
    if pid == 0:
        os.close(report_r)
        report_to(report_w, lambda: make_opener(report_w))
    os.close(report_w)
    assert wait(pid) == 0  # reaped: its pid is free from here on
    with os.fdopen(report_r) as reports:
        report = reports.read()  # every process of the line has ended
    if report.startswith("skip: "):
        pytest.skip(report[len("skip: "):])
    return report


def test_a_descendant_given_the_openers_pid_never_commits_what_it_inherited(tmp_path):
    path = str(tmp_path / "db")
    assert report_of_line(lambda report_w: opener(path, report_w)) == "ok"

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), str(PACKAGE_DIR / "tests")]))
    fresh = subprocess.run([sys.executable, "-c", textwrap.dedent(VERIFY), path], capture_output=True, text=True,
                           env=env, timeout=120)
    assert fresh.returncode == 0, fresh.stderr
    ids = [doc_id for doc_id, _, _ in ast.literal_eval(fresh.stdout)]
    assert ids == [*range(1, 12), *range(200, 210), 400]


def opener_closing_on_a_thread(path, report_w):
    """The opener: a thread of it is inside close, waiting for the writer (which the opener's own write
    transaction holds) to make a deferred commit durable, when it forks; then it lets the close end, and
    exits."""
    db = _native.open(path, schema=SCHEMA, busy_timeout=60)
    txn = db.begin_write()
    txn.insert("docs", DOC, Doc(1, "deferred"))
    txn.commit(True)
    held = db.begin_write()
    closer = threading.Thread(target=db.close)
    closer.start()
    while db.is_open:  # until the close has taken the handle: it waits for the writer now
        time.sleep(0.001)
    me = os.getpid()
    child = fork()
    if child == 0:
        report_to(report_w, lambda: inheritor(me, report_w, lambda: descendant_closes(db, me)))
    held.end()
    closer.join(60)
    return ""


def descendant_closes(db, opener):
    """In the descendant given the opener's pid: the inherited handle's close, which its copy shows in
    flight on a thread it does not have, raises CLOSED at once."""
    assert os.getpid() == opener
    started = time.monotonic()
    expect_closed(db.close, "close of the inherited handle")
    assert time.monotonic() - started < 10, "the close waited"
    assert db.close() is None  # closed now: a second close does nothing
    return "ok"


def test_a_descendants_close_of_a_handle_the_opener_was_closing_raises_closed_at_once(tmp_path):
    path = str(tmp_path / "db")
    assert report_of_line(lambda report_w: opener_closing_on_a_thread(path, report_w)) == "ok"
    db = _native.open(path, schema=SCHEMA, create=False)
    read = db.begin_read()
    assert read.get("docs", DOC, 1).body == "deferred"
    read.end()
    db.close()
