"""Calls that run out of memory, and engine threads that cannot start.

A call that runs out of memory raises MemoryError and leaves nothing held: the writer is free in its process
and in every other, a later close returns, and the file holds exactly the commits that returned. Where no
thread can start, nothing the engine's threads would do is skipped: a deferred commit is made durable by the
commit itself, and an ended read lets go of its commit at once."""

import fcntl
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from tamsor import _native

from test_fork import PACKAGE_DIR

KERNEL_REFUSALS = os.environ.get("TAMSOR_KERNEL_REFUSALS")
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

COMMON = """
import ctypes, os, resource, sys
from tamsor import TamsorError, _native

class Item:
    def __init__(self, n, label):
        self.n, self.label = n, label

SCHEMA = _native.NativeSchema(1, [("items", [
    ("n", "key", "int", None, False, False),
    ("label", "required", "string", None, True, False),
])])
ITEM = _native.Layout(Item, [("n", "n", "int"), ("label", "label", "str")])
"""


def start(script, *args, env=None):
    prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
    return subprocess.Popen([sys.executable, "-c", prelude + COMMON + textwrap.dedent(script), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})}, start_new_session=True)


def finish(proc, timeout=120):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"not ended after {timeout} s: {out}")
    assert proc.returncode == 0, f"exit {proc.returncode}: {err}"
    return out.strip().splitlines()


# Each row: the setup, made with memory to spare, and the call made with memory short. `committed` says
# whether a commit returned.
CALLS = {
    "commit": ("""
        txn = db.begin_write()
        txn.insert_many("items", ITEM, batch)
    """, """
        txn.commit(False)
        committed = True
    """),
    "sync": ("""
        txn = db.begin_write()
        txn.insert_many("items", ITEM, batch)
        txn.commit(True)
        committed = True
    """, """
        db.sync()
    """),
    "close": ("""
        txn = db.begin_write()
        txn.insert_many("items", ITEM, batch)
        txn.commit(True)
        committed = True
    """, """
        db.close()
    """),
    "end": ("""
        txn = db.begin_write()
        txn.insert_many("items", ITEM, batch)
    """, """
        txn.end()
    """),
    # A thread's first call, with memory to spare, makes it ready to carry the failure of a later one.
    "commit on another thread": ("""
        import threading
        go = threading.Event()
        failed = []

        def work():
            txn = db.begin_write()
            txn.insert_many("items", ITEM, batch)
            go.wait()
            try:
                txn.commit(False)
            except BaseException as error:
                failed.append(error)

        worker = threading.Thread(target=work)
        worker.start()
    """, """
        go.set()
        worker.join()
        if failed:
            raise failed.pop()
        committed = True
    """),
    "a dropped handle": ("""
        txn = db.begin_write()
        txn.insert_many("items", ITEM, batch)
        txn.commit(True)
        committed = True
        del txn
    """, """
        del db
    """),
}

LIMITED = """
path, call, left = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = _native.open(path, schema=SCHEMA)
batch = [Item(n, "label %%d " %% n + "x" * 300) for n in range(1000, 3000)]
committed = False
%s
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
# No more address space than the process has mapped now; then what the C heap has free is taken, in ever
# smaller pieces (noted in arrays made beforehand, so that noting them takes nothing more), and `left`
# bytes of it given back.
pieces = (ctypes.c_void_p * (1 << 21))()
sizes = (ctypes.c_uint32 * (1 << 21))()
size = os.sysconf("SC_PAGESIZE") * int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (size, hard))
n = 0
try:
    for piece in (1 << 16, 1 << 12, 1 << 8, 1 << 5):
        while n < len(pieces):
            p = libc.malloc(piece)
            if not p:
                break
            pieces[n], sizes[n] = p, piece
            n += 1
except MemoryError:
    pass
given = i = 0
while given < left and i < n:
    libc.free(pieces[i])
    pieces[i] = None
    given += sizes[i]
    i += 1
try:
%s
    outcome = "returned"
except MemoryError:
    outcome = "MemoryError"
except TamsorError as error:
    outcome = error.args[0]
for i in range(n):
    libc.free(pieces[i])
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcome, "committed" if committed else "not committed")
# A write transaction that a failed insert left open still holds the writer, as it should: it goes.
globals().pop("txn", None)
if call == "close":
    # A later close returns (the handle is closed), or raises what the first raised.
    try:
        db.close()
        print("second close returned")
    except MemoryError:
        print("second close raised MemoryError")
if call in ("close", "a dropped handle"):
    db = _native.open(path, schema=SCHEMA)
# The writer is free in this process, and in another.
db.begin_write().end()
pid = os.fork()
if pid == 0:
    other = _native.open(path, schema=SCHEMA, busy_timeout=5)
    other.begin_write().end()
    os._exit(0)
print("other process:", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
db.close()
print("closed")
"""


def limited_script(call):
    setup, limited = (textwrap.dedent(part) for part in CALLS[call])
    return LIMITED % (setup, textwrap.indent(limited, "    "))


class ItemOfParent:
    def __init__(self, n, label):
        self.n, self.label = n, label


SCHEMA_OF_PARENT = _native.NativeSchema(1, [("items", [
    ("n", "key", "int", None, False, False),
    ("label", "required", "string", None, True, False),
])])
ITEM_OF_PARENT = _native.Layout(ItemOfParent, [("n", "n", "int"), ("label", "label", "str")])


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator reserves far more address space than any limit here")
@pytest.mark.parametrize("base", [0, 10], ids=["empty", "ten objects"])
@pytest.mark.parametrize("left", [0, 64, 4 << 10, 1 << 20])
@pytest.mark.parametrize("call", CALLS)
def test_a_call_that_runs_out_of_address_space_leaves_nothing_held(tmp_path, call, left, base):
    """Where memory runs out decides where the call fails: each row runs it with a little or nothing left, on
    a file with or without objects (which moves the caches' growth)."""
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA_OF_PARENT)
    txn = db.begin_write()
    for n in range(base):
        txn.insert("items", ITEM_OF_PARENT, ItemOfParent(n, f"label {n}"))
    txn.commit(False)
    db.close()
    # One malloc arena for every thread, so that the memory used up is every thread's, not only the main one's.
    lines = finish(start(limited_script(call), path, call, str(left), env={"MALLOC_ARENA_MAX": "1"}))
    outcome, committed = lines[0].split(" ", 1)
    assert outcome in ("returned", "MemoryError"), lines
    if call == "close":
        assert lines[1] in ("second close returned", "second close raised MemoryError"), lines
    assert lines[-2:] == ["other process: 0", "closed"], lines

    # In a third process: the writer is free, the file sound, and it holds the commits that returned.
    db = _native.open(path, schema=SCHEMA_OF_PARENT, busy_timeout=5)
    db.begin_write().end()
    assert db.check()["ok"]
    read = db.begin_read()
    count = read.count("items", _native.parse_query(""), ())
    read.end()
    db.close()
    assert count == base + (2000 if committed == "committed" else 0), lines


needs_refusals = pytest.mark.skipif(KERNEL_REFUSALS is None,
                                    reason="needs the kernel-refusals library that tools/test builds")


def refusing_threads():
    preload = ":".join(p for p in [os.environ.get("LD_PRELOAD"), KERNEL_REFUSALS] if p)
    return {"LD_PRELOAD": preload, "TAMSOR_TEST_REFUSE_THREADS": "1"}


def selector(path):
    with open(path, "rb") as file:
        file.seek(64)
        return file.read(1)[0]


@needs_refusals
def test_a_deferred_commit_is_durable_on_time_where_no_sync_thread_can_start(tmp_path):
    """No thread can start in the process: each deferred commit is on the disk when it returns (the
    selector names its slot without the not-durable bit), the second as well as the first, rather than
    waiting for a later commit, sync or close."""
    path = str(tmp_path / "db")
    proc = start("""
        import threading
        try:
            threading.Thread(target=print).start()
            print("a thread started")
        except RuntimeError:
            pass
        db = _native.open(sys.argv[1], schema=SCHEMA)
        for n in range(2):
            txn = db.begin_write()
            txn.insert("items", ITEM, Item(n, "x"))
            txn.commit(True)
            print("committed", flush=True)
            sys.stdin.readline()
        db.close()
    """, path, env=refusing_threads())
    for _ in range(2):
        assert proc.stdout.readline().strip() == "committed"
        assert selector(path) <= 2, "the deferred commit is not durable"
        proc.stdin.write("\n")
        proc.stdin.flush()
    assert finish(proc) == []


# The reader bytes: byte 2^62 + 64 + commit, held shared by a process that reads that commit.
READER_BYTES = (1 << 62) + 64


def readers_held(path):
    """Whether another process holds a reader byte of the file's first million commits."""
    with open(path, "r+b") as file:
        try:
            fcntl.lockf(file, fcntl.LOCK_EX | fcntl.LOCK_NB, 1 << 20, READER_BYTES, os.SEEK_SET)
        except OSError:
            return True
        fcntl.lockf(file, fcntl.LOCK_UN, 1 << 20, READER_BYTES, os.SEEK_SET)
        return False


@needs_refusals
def test_an_ended_read_releases_its_commit_where_no_keeper_can_start(tmp_path):
    """No keeper thread can start: a read that ends releases its commit's reader byte at once, in its own
    thread, so that other processes' writers may reuse the commit's pages; without it the byte stayed held
    for as long as the file was open."""
    path = str(tmp_path / "db")
    _native.open(path, schema=SCHEMA_OF_PARENT).close()
    proc = start("""
        db = _native.open(sys.argv[1], schema=SCHEMA)
        read = db.begin_read()
        print("reading", flush=True)
        sys.stdin.readline()
        read.end()
        print("ended", flush=True)
        sys.stdin.readline()
        db.close()
    """, path, env=refusing_threads())
    assert proc.stdout.readline().strip() == "reading"
    assert readers_held(path)
    proc.stdin.write("\n")
    proc.stdin.flush()
    assert proc.stdout.readline().strip() == "ended"
    assert not readers_held(path)
    proc.stdin.write("\n")
    proc.stdin.flush()
    assert finish(proc) == []
