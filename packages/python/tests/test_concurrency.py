"""Snapshots, the one writer, threads and processes, and a writer killed mid-work."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

from tamsor import TamsorError, _native
from test_objects import BOOK, SCHEMA, book

PACKAGE_DIR = Path(__file__).resolve().parents[1]
QUERY_ALL = _native.parse_query("")


def child(script, **kwargs):
    prelude = f"import sys; sys.path.insert(0, {str(PACKAGE_DIR)!r}); sys.path.insert(0, {str(PACKAGE_DIR / 'tests')!r})\n"
    return subprocess.Popen(
        [sys.executable, "-c", prelude + textwrap.dedent(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, **kwargs
    )


def count(db):
    txn = db.begin_read()
    try:
        return txn.count("books", QUERY_ALL, ())
    finally:
        txn.end()


def test_snapshot_keeps_its_commit_while_threads_and_processes_commit(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    snapshot = db.begin_read()

    def write(title):
        txn = db.begin_write()
        txn.insert("books", BOOK, book(title, 1))
        txn.commit(False)

    thread = threading.Thread(target=write, args=("thread",))
    thread.start()
    thread.join()
    proc = child(
        f"""
        from tamsor import _native
        from test_objects import BOOK, SCHEMA, book
        db = _native.open({path!r}, schema=SCHEMA)
        txn = db.begin_write()
        txn.insert("books", BOOK, book("process", 2))
        txn.commit(False)
        db.close()
        """
    )
    assert proc.wait(60) == 0, proc.stderr.read()
    assert snapshot.count("books", QUERY_ALL, ()) == 0
    snapshot.end()
    assert count(db) == 2
    db.close()


def test_second_writer_in_another_process_gets_busy(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    txn = db.begin_write()
    proc = child(
        f"""
        import time
        from tamsor import TamsorError, _native
        from test_objects import SCHEMA
        db = _native.open({path!r}, schema=SCHEMA, busy_timeout=0.2)
        started = time.monotonic()
        try:
            db.begin_write()
        except TamsorError as e:
            print(e.args[0], time.monotonic() - started >= 0.2)
        """
    )
    out, err = proc.communicate(timeout=60)
    assert out.strip() == "BUSY True", err
    txn.end()
    db.close()


def selector(path):
    """The byte that names the published commit; bit 2 is set while that commit is not durable."""
    with open(path, "rb") as f:
        return f.read(65)[64]


def test_close_raises_busy_one_busy_timeout_after_it_began_when_another_process_writes(tmp_path):
    """close waits for the writer up to the busy timeout once, for its own flush and for the flush of the
    file's release together. The deferred commit then stays published, not yet durable, for a later sync."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA, busy_timeout=0.5)
    proc = another_process_with_the_file_open(path)
    try:
        # Deferred just before the other process takes the writer: not yet due for the sync thread, whose
        # delay (1 s) the close ends before, so that the release and its flush are the close's own.
        txn = db.begin_write()
        txn.insert("books", BOOK, book("deferred", 1))
        txn.commit(True)
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "writing\n"
        started = time.monotonic()
        with pytest.raises(TamsorError) as e:
            db.close()
        elapsed = time.monotonic() - started
        assert e.value.args[0] == "BUSY"
        # One busy timeout, not one for each wait: the room above it is one busy timeout.
        assert 0.5 <= elapsed < 1.0, elapsed
        assert not db.is_open
        assert selector(path) & 4
    finally:
        proc.communicate("\n", timeout=60)
    assert proc.returncode == 0, proc.stderr
    again = _native.open(path, schema=SCHEMA)
    assert count(again) == 1
    again.sync()
    assert not selector(path) & 4
    again.close()


def another_process_with_the_file_open(path):
    """A process that has the file open; told to go on (tell), it takes the writer, and told again, it lets
    go and ends."""
    proc = child(
        f"""
        from tamsor import _native
        from test_objects import SCHEMA
        db = _native.open({path!r}, schema=SCHEMA)
        print("open", flush=True)
        sys.stdin.readline()
        txn = db.begin_write()
        print("writing", flush=True)
        sys.stdin.readline()
        txn.end()
        db.close()
        """,
        stdin=subprocess.PIPE,
    )
    assert proc.stdout.readline() == "open\n"
    return proc


def tell(proc, answer):
    proc.stdin.write("\n")
    proc.stdin.flush()
    assert proc.stdout.readline() == answer


def commit_deferred(db):
    txn = db.begin_write()
    txn.insert("books", BOOK, book("deferred", 1))
    txn.commit(True)


def test_a_second_close_waits_for_a_first_that_finds_the_writer_busy(tmp_path):
    """Two threads close one handle while another process holds the writer and a deferred commit is pending.
    The first waits one busy timeout for the writer and raises BUSY; the second, which came while the first
    waited, raises the same, and returns only once the first's wait has ended. The busy timeout is long enough
    for the second thread to come on a slow machine."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA, busy_timeout=2.0)
    proc = another_process_with_the_file_open(path)
    try:
        commit_deferred(db)  # just before the other process takes the writer: not yet due for the sync thread
        tell(proc, "writing\n")
        outcomes = {}

        def close(name):
            started = time.monotonic()
            try:
                db.close()
                outcome = None
            except TamsorError as e:
                outcome = e.args
            outcomes[name] = (outcome, started, time.monotonic())

        def second():
            while db.is_open:  # until the first close has taken the handle: it waits for the writer now
                time.sleep(0.001)
            close("second")

        other = threading.Thread(target=second)
        other.start()
        began = time.monotonic()
        close("first")
        other.join(30)
        first, _, first_returned = outcomes["first"]
        second_outcome, second_started, second_returned = outcomes["second"]
        assert first is not None and first[0] == "BUSY", first
        assert second_outcome == first
        assert second_started < first_returned  # the closes overlapped
        assert first_returned - began >= 2.0
        assert second_returned - began >= 2.0, "the second close returned before the first one's wait ended"
        assert selector(path) & 4
    finally:
        proc.communicate("\n", timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_a_forked_childs_close_raises_closed_at_once_while_a_parent_thread_closes(tmp_path):
    """A thread of the parent is inside close, waiting for the writer that another process holds, to make a
    deferred commit durable, when the process forks. The child's copy of the handle is in the middle of a
    close that runs on a thread the child does not have: its close raises CLOSED at once. The parent's close
    goes on and makes the commit durable once the writer is free."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA, busy_timeout=60)
    proc = another_process_with_the_file_open(path)
    try:
        commit_deferred(db)
        tell(proc, "writing\n")
        outcome = []
        closer = threading.Thread(target=lambda: outcome.append(db.close()))
        closer.start()
        while db.is_open:  # until the close has taken the handle: it waits for the writer now
            time.sleep(0.001)
        time.sleep(0.05)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
            pid = os.fork()
        if pid == 0:
            code = 1
            try:
                signal.alarm(30)  # a close that never returns kills the child
                started = time.monotonic()
                try:
                    db.close()
                    code = 2
                except TamsorError as e:
                    if e.args != ("CLOSED", "the database has been closed"):
                        code = 3
                    elif time.monotonic() - started > 10:  # at once: far short of the busy timeout
                        code = 4
                    elif db.is_open or db.close() is not None:
                        code = 5
                    else:
                        code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert closer.is_alive()
        assert selector(path) & 4
        tell(proc, "")  # the other process lets go of the writer and ends
        closer.join(30)
        assert outcome == [None]
        assert not selector(path) & 4
    finally:
        proc.communicate("\n", timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_many_readers_while_one_writes(tmp_path):
    db = _native.open(str(tmp_path / "db"), schema=SCHEMA)
    stop = threading.Event()
    seen, failures = [], []

    def reader():
        try:
            while not stop.is_set():
                txn = db.begin_read()
                found = txn.find("books", BOOK, QUERY_ALL, ())
                assert len(found) == txn.count("books", QUERY_ALL, ())
                assert all(b.title == f"t{b.id}" for b in found)
                seen.append(len(found))
                txn.end()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    readers = [threading.Thread(target=reader) for _ in range(6)]
    for r in readers:
        r.start()
    for i in range(1, 41):
        txn = db.begin_write()
        txn.insert("books", BOOK, book(f"t{i}", i, id=i))
        txn.commit(i % 2 == 0)
    stop.set()
    for r in readers:
        r.join()
    assert failures == []
    assert count(db) == 40
    db.close()


def test_writer_killed_mid_workload_leaves_every_durable_commit(tmp_path):
    path = str(tmp_path / "db")
    _native.open(path, schema=SCHEMA).close()
    proc = child(
        f"""
        from tamsor import _native
        from test_objects import BOOK, SCHEMA, book
        db = _native.open({path!r}, schema=SCHEMA)
        i = 0
        while True:
            txn = db.begin_write()
            txn.insert_many("books", BOOK, [book(f"b{{i}}-{{j}}", j) for j in range(20)])
            txn.commit(False)
            i += 1
            print(i, flush=True)
        """
    )
    durable = 0
    for line in proc.stdout:
        durable = int(line)
        if durable >= 15:
            break
    proc.send_signal(signal.SIGKILL)
    proc.wait(60)
    db = _native.open(path, schema=SCHEMA)
    assert db.check()["ok"]
    assert count(db) >= durable * 20
    assert count(db) % 20 == 0
    db.close()


def descriptors_of(path):
    """This process's descriptors of the file at path."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                found.append(fd)
        except OSError:
            pass  # the listing's own descriptor, gone already
    return found


def test_the_last_close_while_the_sync_thread_holds_the_writer_returns_with_the_file_closed(tmp_path):
    """The sync thread makes a deferred commit durable with the writer held; it is stopped inside its
    durable selector write (a gate of the testing module) when the last handle closes. The close returns
    only once the file is closed: no descriptor of it is left in the process, and another process takes
    it alone at once."""
    import _native_testing as nt
    from test_fork import Doc

    path = str(tmp_path / "db")
    nt.gate_selector_writes()
    try:
        # test_fork's SCHEMA and DOC, of the testing module's own classes
        db = nt.open(path, schema=nt.NativeSchema(1, [("docs", [
            ("id", "key", "int", None, False, False),
            ("body", "optional", "string", None, False, False),
            ("blob", "optional", "bytes", None, False, False),
        ])]))
        txn = db.begin_write()
        layout = nt.Layout(Doc, [("id", "id", "int"), ("body", "body", "str"), ("blob", "blob", "bytes")])
        txn.insert("docs", layout, Doc(1, "deferred"))
        nt.close_selector_gate()
        txn.commit(True)
        assert nt.selector_write_held(30.0), "the sync thread never made the commit durable"
        left_open = []
        closer = threading.Thread(target=lambda: (db.close(), left_open.append(descriptors_of(path))))
        closer.start()
        closer.join(1.0)  # a close that did not wait for the sync thread has returned by now
    finally:
        nt.open_selector_gate()
    closer.join(60)
    assert left_open == [[]], "close returned while the file was still open"
    proc = child(f"""
        from tamsor import _native
        from test_fork import DOC, SCHEMA
        db = _native.open({path!r}, schema=SCHEMA, busy_timeout=0)
        db.begin_write().commit(False)
        read = db.begin_read()
        print([d.body for d in read.find("docs", DOC, _native.parse_query(""), ())])
        db.close()
    """)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert out.strip() == "['deferred']"
