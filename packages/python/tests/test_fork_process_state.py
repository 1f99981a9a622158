"""The engine's process-wide state at a fork: a child never waits on what a thread of its parent held.

The engine keeps a few objects for the whole process (who the process is, the pools of page buffers, the
tables of open files and of the keeper threads). A child inherits them as they were at the fork, perhaps in
the middle of another thread's work on them; it works with them or is refused, and never hangs."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from test_fork import PACKAGE_DIR

# The library that makes this kernel refuse or hold what the engine asks of it (tests/preload); tools/test
# names the one its build made.
KERNEL_REFUSALS = os.environ.get("TAMSOR_KERNEL_REFUSALS")


def run(script, *args, env=None, timeout=300):
    """Runs script in a fresh interpreter, in a session of its own: whatever of it is left when it has not
    ended in time (a line of processes, one of them hung) is killed with it."""
    prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
    proc = subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(script), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})}, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError(f"not ended after {timeout} s")
    assert proc.returncode == 0, err
    return out.strip()


# Waits for a child for up to `seconds`; kills it when it has not ended by then.
WAIT = """
import os, time
def ended_within(pid, seconds):
    for _ in range(int(seconds * 100)):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) == 0
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return False
"""


@pytest.mark.skipif(KERNEL_REFUSALS is None, reason="needs the kernel-refusals library that tools/test builds")
def test_a_child_forked_while_another_thread_makes_the_first_engine_objects_answers(tmp_path):
    """The identity's state is held for a second in its making (a seam of the kernel-refusals library).
    Made on first use, another thread's first open would be inside it at the fork, and the child's first
    engine call would wait on it for ever; made while the module loads, nothing of it is under way then."""
    preload = ":".join(p for p in [os.environ.get("LD_PRELOAD"), KERNEL_REFUSALS] if p)
    outcome = run(WAIT + textwrap.dedent("""
        import threading
        from tamsor import _native

        path = sys.argv[1]
        def first_open():
            _native.open(path + ".thread").close()
        thread = threading.Thread(target=first_open)
        thread.start()
        time.sleep(0.3)  # the thread's first open is under way
        pid = os.fork()
        if pid == 0:
            db = _native.open(path + ".child")
            db.begin_write().commit(False)
            db.close()
            os._exit(0)
        print("answered" if ended_within(pid, 20) else "hung")
        thread.join()
    """), str(tmp_path / "db"), env={"LD_PRELOAD": preload, "TAMSOR_TEST_HOLD_WIPEONFORK_MS": "1000"})
    assert outcome == "answered"


def test_a_line_of_forks_deeper_than_the_per_process_tables_ends_with_every_commit(tmp_path):
    """Each of 18 processes, each the child of the one before, opens the file anew, commits, and forks the
    next while snapshots end on a thread of its own, so that its keeper thread is at work on its slot of
    the per-process tables. The first fifteen processes have slots of their own; the rest share the last,
    which each takes afresh from its parent, whatever the parent's threads held at the fork."""
    path = str(tmp_path / "db")
    outcome = run(WAIT + textwrap.dedent("""
        import threading
        from tamsor import _native
        from test_fork import DOC, SCHEMA, Doc

        path, depths = sys.argv[1], 18

        def level(depth):
            db = _native.open(path, schema=SCHEMA)
            txn = db.begin_write()
            txn.insert("docs", DOC, Doc(depth, f"depth {depth}"))
            txn.commit(False)
            stop = threading.Event()
            def snapshots():
                while not stop.is_set():
                    db.begin_read().end()
            thread = threading.Thread(target=snapshots)
            thread.start()
            answer = "ended"
            if depth + 1 < depths:
                time.sleep(0.05)
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        code = 0 if level(depth + 1) == "ended" else 1
                    finally:
                        os._exit(code)
                if not ended_within(pid, 60):
                    answer = f"the process at depth {depth + 1} or below hung or failed"
            stop.set()
            thread.join()
            db.close()
            return answer

        print(level(0))
    """), path)
    assert outcome == "ended"
    verify = run("""
        from tamsor import _native
        from test_fork import DOC, SCHEMA
        db = _native.open(sys.argv[1], schema=SCHEMA, create=False)
        assert db.check()["ok"]
        read = db.begin_read()
        print([d.id for d in read.find("docs", DOC, _native.parse_query("SORT BY id"), ())])
    """, path)
    assert verify == repr(list(range(18)))


# The clone system call's number, where the test knows it.
CLONE_SYSCALL = {"x86_64": 56, "aarch64": 220}.get(os.uname().machine)


@pytest.mark.skipif(CLONE_SYSCALL is None, reason="the clone system call's number is not known here")
def test_a_bare_child_that_makes_timers_of_its_own_never_commits_its_parents_write_transaction(tmp_path):
    """The child is made by the clone system call alone (no fork handlers run) and makes a few POSIX timers
    before it calls: no timer is inherited, and the kernel numbers a new process's timers from the first
    again, so the child's timers answer to the ids of its parent's. Where the kernel cannot wipe a page (the
    fork tests run again so), a timer that answers is not enough to be the parent: the child is refused."""
    path = str(tmp_path / "db")
    child = run(f"""
        import ctypes, os, signal
        from tamsor import TamsorError, _native
        from test_fork import CLOSED, DOC, SCHEMA, Doc

        libc = ctypes.CDLL(None, use_errno=True)
        db = _native.open(sys.argv[1], schema=SCHEMA)
        txn = db.begin_write()
        txn.insert("docs", DOC, Doc(1, "the parent's"))
        pid = libc.syscall(ctypes.c_long({CLONE_SYSCALL}), ctypes.c_long(signal.SIGCHLD), ctypes.c_long(0),
                           ctypes.c_long(0), ctypes.c_long(0), ctypes.c_long(0))
        if pid == 0:
            code = 3
            try:
                event = ctypes.create_string_buffer(64)  # a struct sigevent
                event[12:16] = (1).to_bytes(4, sys.byteorder)  # its sigev_notify: SIGEV_NONE
                timer = ctypes.c_void_p()
                for _ in range(4):
                    libc.timer_create(ctypes.c_int(1), event, ctypes.byref(timer))  # CLOCK_MONOTONIC
                txn.insert("docs", DOC, Doc(2, "the child's"))
                txn.commit(False)
                code = 1
            except TamsorError as error:
                code = 0 if error.args == CLOSED else 2
            finally:
                os._exit(code)
        assert pid > 0, ctypes.get_errno()
        _, status = os.waitpid(pid, 0)
        txn.commit(False)
        db.close()
        print(os.waitstatus_to_exitcode(status))
    """, path)
    assert child == "0", {"1": "the child committed", "2": "the child was refused otherwise"}.get(child, child)
    verify = run("""
        from tamsor import _native
        from test_fork import DOC, SCHEMA
        db = _native.open(sys.argv[1], schema=SCHEMA, create=False)
        assert db.check()["ok"]
        read = db.begin_read()
        print([(d.id, d.body) for d in read.find("docs", DOC, _native.parse_query("SORT BY id"), ())])
    """, path)
    assert verify == repr([(1, "the parent's")])


# Another process: opens the file, then on "commit" tries for up to `seconds` to commit one object and prints
# "committed" or the error.
ANOTHER = """
import sys, time
from tamsor import TamsorError, _native
from test_fork import DOC, SCHEMA, Doc
db = _native.open(sys.argv[1], schema=SCHEMA, create=False, busy_timeout=float(sys.argv[2]))
print("ready", flush=True)
for line in sys.stdin:
    try:
        txn = db.begin_write()
        txn.insert("docs", DOC, Doc(int(line), "another's"))
        txn.commit(False)
        print("committed", flush=True)
    except TamsorError as error:
        print(repr(error.args), flush=True)
db.close()
"""


@pytest.mark.parametrize("parent", ["closes", "is killed in a write transaction"])
def test_a_forked_child_that_lives_on_keeps_none_of_its_parents_locks(tmp_path, parent):
    """A child forked while its parent has the file open (and, in one row, a write transaction) lives on,
    never touching the file. Once the parent has closed the file, or has been killed inside its write
    transaction, another process takes the writer and commits within a second: the child's copy of what
    carries the parent's locks went at the fork."""
    path = str(tmp_path / "db")
    prelude = f"import sys; sys.path[:0] = [{str(PACKAGE_DIR)!r}, {str(PACKAGE_DIR / 'tests')!r}]\n"
    holder = subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent("""
        import os, sys, time, warnings
        from tamsor import _native
        from test_fork import DOC, SCHEMA, Doc
        db = _native.open(sys.argv[1], schema=SCHEMA)
        txn = db.begin_write()
        txn.insert("docs", DOC, Doc(1, "first"))
        txn.commit(False)
        if sys.argv[2] != "closes":
            txn = db.begin_write()
            txn.insert("docs", DOC, Doc(2, "never committed"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            time.sleep(120)  # lives on, holding whatever it inherited
            os._exit(0)
        print(pid, flush=True)
        if sys.argv[2] == "closes":
            db.close()
            print("closed", flush=True)
        time.sleep(120)  # killed by the test
    """), path, parent], stdout=subprocess.PIPE, text=True, start_new_session=True)
    child = int(holder.stdout.readline())
    another = None
    try:
        if parent == "closes":
            assert holder.stdout.readline().strip() == "closed"
        else:
            holder.kill()
            holder.wait(timeout=60)
        another = subprocess.Popen([sys.executable, "-c", prelude + ANOTHER, path, "1"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        assert another.stdout.readline().strip() == "ready"
        another.stdin.write("3\n")
        another.stdin.flush()
        assert another.stdout.readline().strip() == "committed"
        os.kill(child, 0)  # the child is still there
    finally:
        if another is not None:
            another.stdin.close()
            another.wait(timeout=60)
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait(timeout=60)
    verify = run("""
        from tamsor import _native
        from test_fork import DOC, SCHEMA
        db = _native.open(sys.argv[1], schema=SCHEMA, create=False)
        assert db.check()["ok"]
        read = db.begin_read()
        print([d.id for d in read.find("docs", DOC, _native.parse_query("SORT BY id"), ())])
    """, path)
    assert verify == repr([1, 3])


# Forks from the main thread while threads of one or both copies of the engine (the module and the tests'
# module) open and close files in a loop; each child opens a file of its own and commits once.
FORKS_WHILE_OPENING = """
import threading
from tamsor import _native
import _native_testing

folder, forks, copies = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
modules = {"native": _native, "testing": _native_testing}
stop = threading.Event()
failures = []

def churn(n, module):
    try:
        while not stop.is_set():
            module.open(f"{folder}/churn{n}").close()
    except BaseException as error:
        failures.append(repr(error))

threads = [threading.Thread(target=churn, args=(n, modules[copies[n % len(copies)]])) for n in range(3 * len(copies))]
for t in threads:
    t.start()
hung = 0
try:
    for i in range(forks):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                module = modules[copies[i % len(copies)]]
                db = module.open(f"{folder}/child{i % 4}")
                db.begin_write().commit(False)
                db.close()
                code = 0
            finally:
                os._exit(code)
        if not ended_within(pid, 20):
            hung += 1
            break
finally:
    stop.set()
    for t in threads:
        t.join()
print("hung" if hung else failures or "answered")
"""


@pytest.mark.parametrize("copies", ["native", "native,testing"])
def test_forks_while_other_threads_open_and_close_files_never_leave_a_child_waiting(tmp_path, copies):
    """A thousand forks while three threads per copy of the engine open and close files: every child's first
    open answers. No lock that an opening or closing thread holds is inherited held, and a fork waits on
    nothing of either copy that a thread waits on in turn."""
    forks = int(os.environ.get("TAMSOR_TEST_FORKS", "1000"))
    outcome = run(WAIT + FORKS_WHILE_OPENING, str(tmp_path), str(forks), copies, timeout=900)
    assert outcome == "answered"
