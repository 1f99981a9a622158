"""A process that reads its own database file by other means keeps the engine's locks on it.

The engine's locks sit on an open file description of their own, which nothing else the process opens and
closes touches: a read of the file (`open(path, "rb").read()`, `shutil.copyfile`, a hash of it) leaves them
held, and another process still waits for the writer. Where the kernel refuses such locks (tools/test runs
these tests again so, through TAMSOR_TEST_REFUSE_OFD_LOCKS), they are the process's record locks, which the
system drops whenever the process closes any descriptor of the file; a writer then never publishes over a
commit it did not begin from: of two commits that meet so, the later is refused. Either way every commit
reported as done is in the file."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from tamsor import TamsorError, _native
from test_fork import PACKAGE_DIR, VERIFY
from test_fork import DOC, SCHEMA, Doc

# The locks are the process's record locks (the kernel refuses locks on open file descriptions).
PROCESS_LOCKS = os.environ.get("TAMSOR_TEST_REFUSE_OFD_LOCKS") == "1"

WRITER_BYTE = (1 << 62) + 1

LOST = (
    "another process committed to the file while this write transaction was open, which it can only do where "
    "one of the two lost its locks on the file (the system drops them all when a process closes any descriptor "
    "of the file, however it was opened): the commit is refused and nothing of it is published"
)

# The other process: takes the writer when told, inserts 70-74, and commits when told.
OTHER = """
import sys
from tamsor import TamsorError, _native
from test_fork import DOC, SCHEMA, Doc
db = _native.open(sys.argv[1], schema=SCHEMA, create=False, busy_timeout=0.2)
for line in sys.stdin:
    try:
        if line.strip() == "begin":
            txn = db.begin_write()
            txn.insert_many("docs", DOC, [Doc(i, f"other {i}") for i in range(70, 75)])
        elif line.strip() == "commit":
            txn.commit(False)
        print("done", flush=True)
    except TamsorError as error:
        print(repr(error.args), flush=True)
db.close()
"""


class Other:
    def __init__(self, path, env=None):
        prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
        self.proc = subprocess.Popen([sys.executable, "-c", prelude + OTHER, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def end(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def objects_in(path):
    out = subprocess.run([sys.executable, "-c", VERIFY, path], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join([str(PACKAGE_DIR), str(PACKAGE_DIR / "tests")])})
    assert out.returncode == 0, out.stderr
    return [id for id, _, _ in eval(out.stdout)]


# How this process reads its own file while it holds a write transaction.
def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def hash_file(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


READS = {
    "open().read()": lambda path, folder: read_whole(path),
    "shutil.copyfile": lambda path, folder: shutil.copyfile(path, os.path.join(folder, "copy")),
    "hashlib": lambda path, folder: hash_file(path),
}


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("order", ["other-commits-first", "other-commits-after"])
def test_a_writer_that_read_its_file_never_publishes_over_another_process(tmp_path, order, read):
    """This process reads its file while it holds a write transaction. Its locks stay: the other process finds
    the writer busy. With the process's record locks they are gone: the other process takes the writer at once,
    and this process's commit, made after the other's or while the other still holds the writer, is refused;
    begun again, it commits."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    txn = db.begin_write()
    txn.insert("docs", DOC, Doc(1, "before"))
    txn.commit(False)
    other = Other(path)
    mine = [Doc(i, f"mine {i}") for i in range(2, 7)]
    try:
        txn = db.begin_write()
        txn.insert_many("docs", DOC, mine)
        READS[read](path, str(tmp_path))
        if not PROCESS_LOCKS:
            assert other.ask("begin").startswith("('BUSY'")
            txn.commit(False)
            assert other.ask("begin") == "done"
            assert other.ask("commit") == "done"
        else:
            assert other.ask("begin") == "done"  # the system dropped every lock of this process
            if order == "other-commits-first":
                assert other.ask("commit") == "done"
            with pytest.raises(TamsorError) as refused:
                txn.commit(False)  # the writer is the other's, or was: the base may be gone
            assert refused.value.args == ("IO", f"I/O error on `{path}`: {LOST}")
            if order == "other-commits-after":
                assert other.ask("commit") == "done"
            txn = db.begin_write()  # from the newest commit
            txn.insert_many("docs", DOC, mine)
            txn.commit(False)
    finally:
        other.end()
    db.close()
    assert objects_in(path) == [1, 2, 3, 4, 5, 6, 70, 71, 72, 73, 74]


# The other process of the busy table: opens the file, commits one object, closes it, again and again until
# told to stop, printing each id it committed and at the end "end". Every open after this process's locks went
# would find the file alone and recover it.
CHURN = """
import sys, select
from tamsor import TamsorError, _native
from test_fork import DOC, SCHEMA, Doc
next_id = 1000
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        db = _native.open(sys.argv[1], schema=SCHEMA, create=False, busy_timeout=5)
        txn = db.begin_write()
        txn.insert("docs", DOC, Doc(next_id, "other"))
        txn.commit(next_id % 2 == 0)
        print(next_id, flush=True)
        db.close()
    except TamsorError as error:
        print(f"# {error.args!r}", file=sys.stderr)
    next_id += 1
print("end", flush=True)
"""


@pytest.mark.parametrize("read", list(READS))
def test_reading_the_file_inside_and_between_write_transactions_loses_no_commit(tmp_path, read):
    """This process reads its own file inside each of its write transactions, and on another thread between
    them, while another process opens the file, commits and closes it again and again: every commit that
    either process was told was done is in the file afterwards, and the file checks sound."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    txn = db.begin_write()
    txn.insert("docs", DOC, Doc(1, "first"))
    txn.commit(False)
    prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
    churn = subprocess.Popen([sys.executable, "-c", prelude + CHURN, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    theirs = [int(churn.stdout.readline())]  # the other process is under way
    mine = [1]
    between, read_done = threading.Event(), threading.Event()
    stop = False

    def reader():
        while True:
            between.wait()
            between.clear()
            if stop:
                return
            READS[read](path, str(tmp_path))
            read_done.set()

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for i in range(2, 62):
            txn = db.begin_write()
            txn.insert("docs", DOC, Doc(i, f"mine {i}"))
            READS[read](path, str(tmp_path))
            try:
                txn.commit(i % 3 == 0)
                mine.append(i)
            except TamsorError as error:
                assert PROCESS_LOCKS and error.args == ("IO", f"I/O error on `{path}`: {LOST}")
            between.set()
            assert read_done.wait(60)
            read_done.clear()
    finally:
        stop = True
        between.set()
        thread.join()
        churn.stdin.close()
        for line in churn.stdout:
            if line == "end\n":
                break
            theirs.append(int(line))
        assert churn.wait(timeout=60) == 0
    db.close()
    assert objects_in(path) == sorted(mine + theirs)


def test_a_writer_that_kept_its_locks_commits_as_ever(tmp_path):
    """Without a read of the file by other means, the other process waits for the writer whatever the locks
    are."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    other = Other(path)
    try:
        txn = db.begin_write()
        txn.insert("docs", DOC, Doc(1, "mine"))
        assert other.ask("begin").startswith("('BUSY'")
        txn.commit(False)
        assert other.ask("begin") == "done"
        assert other.ask("commit") == "done"
    finally:
        other.end()
    db.close()
    assert objects_in(path) == [1, 70, 71, 72, 73, 74]


KERNEL_REFUSALS = os.environ.get("TAMSOR_KERNEL_REFUSALS")


@pytest.mark.skipif(KERNEL_REFUSALS is None, reason="needs the kernel-refusals library that tools/test builds")
@pytest.mark.parametrize("refusal", ["EINVAL", "EPERM", "ENOSYS"])
def test_a_process_refused_locks_on_open_file_descriptions_takes_record_locks_and_still_excludes(tmp_path,
                                                                                                 refusal):
    """A kernel without locks on open file descriptions refuses them with EINVAL; a sandbox that filters the
    commands, with EPERM or ENOSYS. Either way the other process falls back on the process's record locks,
    which exclude this process's locks as before: it works, and waits for the writer."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA, busy_timeout=0.2)
    preload = ":".join(p for p in [os.environ.get("LD_PRELOAD"), KERNEL_REFUSALS] if p)
    other = Other(path, env={"LD_PRELOAD": preload, "TAMSOR_TEST_REFUSE_OFD_LOCKS": refusal})
    try:
        txn = db.begin_write()
        txn.insert("docs", DOC, Doc(1, "mine"))
        assert other.ask("begin").startswith("('BUSY'")
        txn.commit(False)
        assert other.ask("begin") == "done"
        with pytest.raises(TamsorError) as busy:
            db.begin_write()
        assert busy.value.args[0] == "BUSY"
        assert other.ask("commit") == "done"
    finally:
        other.end()
    db.close()
    assert objects_in(path) == [1, 70, 71, 72, 73, 74]


# Another program's classic record lock on the writer byte, taken and reported from another process.
CLASSIC = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
for line in sys.stdin:
    try:
        if line.strip() == "lock":
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, %d)
        else:
            fcntl.lockf(fd, fcntl.LOCK_UN, 1, %d)
        print("ok", flush=True)
    except OSError as error:
        print(f"refused {error.errno}", flush=True)
""" % (WRITER_BYTE, WRITER_BYTE)


def test_a_classic_record_lock_of_another_process_and_the_writer_exclude_each_other(tmp_path):
    """A process with a classic record lock on the writer byte (an older build, or another program) makes
    begin_write raise BUSY; while a write transaction is open, that process's lock on the byte is refused."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA, busy_timeout=0.1)
    other = subprocess.Popen([sys.executable, "-c", CLASSIC, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)

    def ask(command):
        other.stdin.write(command + "\n")
        other.stdin.flush()
        return other.stdout.readline().strip()

    try:
        assert ask("lock") == "ok"
        with pytest.raises(TamsorError) as busy:
            db.begin_write()
        assert busy.value.args[0] == "BUSY"
        assert ask("unlock") == "ok"
        txn = db.begin_write()
        assert ask("lock").startswith("refused")
        txn.insert("docs", DOC, Doc(1, "mine"))
        txn.commit(False)
        assert ask("lock") == "ok"
        assert ask("unlock") == "ok"
    finally:
        other.stdin.close()
        assert other.wait(timeout=60) == 0
    db.close()
    assert objects_in(path) == [1]


# A file cut to nothing by another program while a write transaction is open; run in a process of its own,
# whose end tells whether it lived.
TRUNCATED = """
import os, subprocess, sys
from tamsor import TamsorError, _native
from test_fork import DOC, SCHEMA, Doc
path, encrypted = sys.argv[1], sys.argv[2] == "encrypted"
key = {"key": bytes(range(32))} if encrypted else {}
db = _native.open(path, schema=SCHEMA, **key)
txn = db.begin_write()
txn.insert("docs", DOC, Doc(1, "x" * 100))
txn.commit(False)
txn = db.begin_write()
txn.insert("docs", DOC, Doc(2, "y" * 100))
subprocess.run([sys.executable, "-c", "import os, sys; os.truncate(sys.argv[1], 0)", path], check=True)
try:
    txn.commit(False)
    print("committed")
except TamsorError as error:
    print(repr(error.args))
"""


@pytest.mark.parametrize("encrypted", ["plain", "encrypted"])
def test_a_file_cut_to_nothing_under_a_write_transaction_fails_its_commit_and_the_process_lives(tmp_path,
                                                                                                  encrypted):
    """The commit reads the file's head before it writes anything: the end of the file comes first, an I/O
    error is raised, and the process goes on."""
    path = str(tmp_path / "db")
    prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
    out = subprocess.run([sys.executable, "-c", prelude + TRUNCATED, path, encrypted], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode >= 0, f"killed by signal {signal.Signals(-out.returncode).name}: {out.stderr}"
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(("IO", f"I/O error on `{path}`: failed to fill whole buffer"))
