"""A process that reads its own database file by other means loses the engine's locks on it.

The record locks that make one writer among processes belong to the process, and the system drops them all
when the process closes any descriptor of the file, however it was opened (`open(path, "rb").read()`,
`shutil.copyfile`). Another process then gets the writer at once. A writer never publishes over a commit it
did not begin from: of two commits that meet so, the later is refused, and every commit reported as done is in
the file."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from tamsor import TamsorError, _native
from test_fork import PACKAGE_DIR, VERIFY
from test_fork import DOC, SCHEMA, Doc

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
    def __init__(self, path):
        prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
        self.proc = subprocess.Popen([sys.executable, "-c", prelude + OTHER, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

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
READS = {
    "open().read()": lambda path, folder: open(path, "rb").read(),
    "shutil.copyfile": lambda path, folder: shutil.copyfile(path, os.path.join(folder, "copy")),
}


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("order", ["other-commits-first", "other-commits-after"])
def test_a_writer_that_lost_its_locks_never_publishes_over_another_process(tmp_path, order, read):
    """This process reads its file while it holds a write transaction; the other process then takes the writer
    at once and commits before this process does, or after. The later commit is refused, and, begun again,
    commits."""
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
        READS[read](path, str(tmp_path))  # the system drops every lock this process holds on the file
        assert other.ask("begin") == "done"  # not BUSY: the writer is free for the other process
        if order == "other-commits-first":
            assert other.ask("commit") == "done"
            with pytest.raises(TamsorError) as refused:
                txn.commit(False)
            assert refused.value.args == ("IO", f"I/O error on `{path}`: {LOST}")
            txn = db.begin_write()  # from the newest commit
            txn.insert_many("docs", DOC, mine)
            txn.commit(False)
        else:
            txn.commit(False)
            assert other.ask("commit") == repr(("IO", f"I/O error on `{path}`: {LOST}"))
            assert other.ask("begin") == "done"
            assert other.ask("commit") == "done"
    finally:
        other.end()
    db.close()
    assert objects_in(path) == [1, 2, 3, 4, 5, 6, 70, 71, 72, 73, 74]


def test_a_writer_that_kept_its_locks_commits_as_ever(tmp_path):
    """Reading the file by other means is what drops the locks; without it the other process waits."""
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
