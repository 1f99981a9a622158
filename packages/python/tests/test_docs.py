"""Every python block of the README and of docs/ runs against the module, so
the documents cannot drift from what the module does."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from doc_blocks import PACKAGE_DIR, blocks, documents, script


def module_environment():
    """The environment of a program that imports the package from this checkout."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))


@pytest.mark.parametrize("document", documents(), ids=lambda p: p.name)
def test_document_runs(document, tmp_path):
    assert any(language == "python" for language, _, _ in blocks(document)), "no python block"
    program = tmp_path / f"{document.stem}.py"
    program.write_text(script(document))
    # In a directory of its own, so that files the examples make go nowhere else;
    # in a process of its own, so that an example that forks or leaves threads
    # touches no other test.
    workdir = tmp_path / "run"
    workdir.mkdir()
    result = subprocess.run(
        [sys.executable, str(program)], cwd=workdir, env=module_environment(), capture_output=True, text=True,
        timeout=300,
    )
    # The traceback names the program's lines, which are the document's.
    assert result.returncode == 0, f"{document.name}:\n{result.stdout}\n{result.stderr}"


def test_every_fence_names_its_language():
    for document in documents():
        for language, first, _ in blocks(document):
            assert language, f"{document.name}:{first - 1}"


# What a failed call leaves, where only a disk fault shows it (docs/errors.md):
# strace makes one system call of the call fail with EIO. A case is the system
# call, which of its calls between the marks fails (`pick`), the file the call
# starts from, made by a process of its own (so that no thread of the traced
# one still holds it), and the program: it runs the call between two getppid
# calls, which mark it in a trace, and then checks what the call left (except
# in the run that finds where the call's system calls are).
FAULT_SETUP = """
import os, re, sys
from tamsor import TamsorError, _native

class Note:
    pass

SCHEMA = _native.NativeSchema(1, [("notes", [("title", "required", "string", None, False, False)])])
NOTE = _native.Layout(Note, [("id", "id", "int"), ("title", "title", "str")])
folder, mode = sys.argv[1], sys.argv[2]
calibrating = mode == "calibrate"
path, target = os.path.join(folder, "db"), os.path.join(folder, "copy")

def note(title):
    made = Note()
    made.id, made.title = None, title
    return made

def code_of(call):
    try:
        call()
    except TamsorError as error:
        return error.code
    return None

def operation_ended():
    os.getppid()
    if calibrating:
        os._exit(0)

def with_a_deferred_commit():
    db = _native.open(path, schema=SCHEMA)
    txn = db.begin_write()
    txn.insert("notes", NOTE, note("deferred"))
    txn.commit(True)
    return db

def deferred_pending():
    with open(path, "rb") as file:
        return file.read(65)[64] & 4 != 0

def left_beside(name, linked=True):
    # The call succeeded, and its temporary name stayed: the same file again, or, where the new
    # file was copied to its name, a second copy of it.
    names = sorted(os.listdir(folder))
    temporary = [n for n in names if re.fullmatch(re.escape(name) + r"\\.[0-9a-f]{16}\\.new", n)]
    assert len(temporary) == 1, names
    left, placed = os.path.join(folder, temporary[0]), os.path.join(folder, name)
    assert os.path.samefile(left, placed) == linked
    with open(left, "rb") as one, open(placed, "rb") as other:
        assert one.read() == other.read()
"""

# A file of many pages, for check.
NOTES_3000 = """
db = _native.open(path, schema=SCHEMA)
txn = db.begin_write()
txn.insert_many("notes", NOTE, [note(f"note {n}") for n in range(3000)])
txn.commit(False)
"""

FAULTS = {
    # sync: the read of the header fails before the flush: IO, nothing written, a retry makes it durable.
    "sync": ("pread64", 0, None, """
db = with_a_deferred_commit()
os.getppid()
code = code_of(db.sync)
operation_ended()
assert code == "IO" and deferred_pending()
db.sync()
assert not deferred_pending()
"""),
    # close: the same fault; IO only when the commit was not made durable by it.
    "close": ("pread64", 0, None, """
db = with_a_deferred_commit()
os.getppid()
code = code_of(db.close)
operation_ended()
assert code is None and not deferred_pending() or code == "IO" and deferred_pending(), (code, deferred_pending())
"""),
    # close with nothing pending: the same fault gives IO; every commit is on the disk all the same.
    "close-nothing-pending": ("pread64", 0, None, """
db = _native.open(path, schema=SCHEMA)
txn = db.begin_write()
txn.insert("notes", NOTE, note("durable"))
txn.commit(False)
os.getppid()
code = code_of(db.close)
operation_ended()
assert code == "IO" and not db.is_open and not deferred_pending()
db = _native.open(path, schema=SCHEMA)
db.sync()
assert db.begin_read().count("notes", _native.parse_query(""), ()) == 1
"""),
    # open of a format-5 file: a read after the upgrade fails; the file is upgraded and sound.
    "upgrade": ("pread64", -1, """
db = _native.open(path, schema=SCHEMA, upgrade_format=False)
txn = db.begin_write()
txn.insert("notes", NOTE, note("old"))
txn.commit(False)
""", """
os.getppid()
code = code_of(lambda: _native.open(path, schema=SCHEMA))
operation_ended()
assert code == "IO"
db = _native.open(path, schema=SCHEMA, upgrade_format=False)
assert db.format_version == 6 and db.check()["ok"]
assert db.begin_read().count("notes", _native.parse_query(""), ()) == 1
"""),
    # upgrade_format: its last write, after the new version was synced, fails: IO, the file at
    # format 6 while the handle says 5; called again, it finishes the upgrade.
    "upgrade-method": ("pwrite64", -1, """
_native.open(path, schema=SCHEMA, upgrade_format=False)
""", """
db = _native.open(path, schema=SCHEMA, upgrade_format=False)
os.getppid()
code = code_of(db.upgrade_format)
operation_ended()
with open(path, "rb") as file:
    on_disk = file.read(12)[8]
assert code == "IO" and db.format_version == 5 and on_disk == 6, (code, db.format_version, on_disk)
assert db.upgrade_format() is True and db.format_version == 6 and db.check()["ok"]
db.close()
db = _native.open(path, schema=SCHEMA, upgrade_format=False)
assert db.format_version == 6 and db.check()["ok"]
"""),
    # check: a failed read of the header raises; a failed read of a page is a problem, named by the
    # page when the read was of that page alone, by the collection where the objects are checked.
    "check-header": ("pread64", 0, NOTES_3000, """
db = _native.open(path, schema=SCHEMA)
os.getppid()
code = code_of(db.check)
operation_ended()
assert code == "IO"
"""),
    "check-page": ("pread64", 1, NOTES_3000, """
db = _native.open(path, schema=SCHEMA)
os.getppid()
report = db.check()
operation_ended()
faults = [p for p in report["problems"] if p["message"].startswith(f"I/O error on `{path}`")]
assert not report["ok"] and len(faults) == 1 and isinstance(faults[0]["page"], int), report
assert faults[0]["tree"] is not None and report["pages_checked"] > 10, report
"""),
    "check-objects": ("pread64", -1, NOTES_3000, """
db = _native.open(path, schema=SCHEMA)
os.getppid()
report = db.check()
operation_ended()
faults = [p for p in report["problems"] if p["message"].startswith(f"I/O error on `{path}`")]
assert not report["ok"] and faults == [{"page": None, "tree": "notes", "message": faults[0]["message"]}], report
"""),
    # create, backup and salvage: the removal of the temporary name fails after publication.
    "create": ("unlink", -1, None, """
os.getppid()
db = _native.open(path, schema=SCHEMA)
operation_ended()
left_beside("db")
"""),
    "backup": ("unlink", -1, None, """
db = _native.open(path, schema=SCHEMA)
os.getppid()
db.backup(target)
operation_ended()
left_beside("copy")
assert _native.open(target, schema=SCHEMA, create=False).check()["ok"]
"""),
    # The same where the file system has neither hard links nor renameat2 (their calls fail): the
    # new file is copied to the target, and the temporary name left is a copy of its own.
    "backup-without-links": ("unlink", -1, None, """
db = _native.open(path, schema=SCHEMA)
os.getppid()
db.backup(target)
operation_ended()
left_beside("copy", linked=False)
assert _native.open(target, schema=SCHEMA, create=False).check()["ok"]
""", ["--inject=linkat:error=EPERM", "--inject=renameat2:error=ENOSYS"]),
    "salvage": ("unlink", -1, """
_native.open(path, schema=SCHEMA)
""", """
os.getppid()
assert _native.salvage(path, target)["whole"]
operation_ended()
left_beside("copy")
"""),
}


def traced(program, folder, strace_arguments, mode):
    return subprocess.run(
        ["strace", "-f", "-qq", *strace_arguments, sys.executable, "-c", program, str(folder), mode],
        capture_output=True, text=True, timeout=120, env=module_environment(),
    )


def fault_point(program, folder, syscall, pick, always):
    """strace's `when` of the call of syscall, between the marks, that pick chooses: counted, as strace
    counts, on the thread that makes it (with the faults `always` injected in every run)."""
    from test_fault_injection import marked_calls

    log = folder / "trace"
    run = traced(program, folder, ["-o", str(log), *always, "-e", f"trace={syscall},getppid"], "calibrate")
    assert run.returncode == 0, run.stderr
    between = [when for name, when in marked_calls(log.read_text()) if name == syscall]
    assert between, log.read_text()[-2000:]
    return between[pick]


@pytest.mark.parametrize("case", sorted(FAULTS))
def test_what_a_failed_call_leaves_after_a_disk_fault(case, tmp_path):
    from test_fault_injection import strace_problem

    problem = strace_problem()
    if problem:
        pytest.skip(problem)
    syscall, pick, start, operation, *rest = FAULTS[case]
    always = rest[0] if rest else []
    program = FAULT_SETUP + operation
    calibration, folder = tmp_path / "calibration", tmp_path / "run"
    for made in (calibration, folder):
        made.mkdir()
        if start:
            subprocess.run([sys.executable, "-c", FAULT_SETUP + start, str(made), "start"], check=True,
                           env=module_environment(), timeout=60)
    when = fault_point(program, calibration, syscall, pick, always)
    run = traced(program, folder, ["-o", os.devnull, *always, f"--inject={syscall}:error=EIO:when={when}"], "check")
    assert run.returncode == 0, f"{case}, {syscall} {when}:\n{run.stderr}"


# A rekey cut short (docs/maintenance.md): the process killed before each write and flush of
# set_password. Each time the data is whole and the old password, the new one or both open the
# file; the rekey run again completes the change.
REKEY = """
import json, os, sys
from tamsor import TamsorError, _native

SCHEMA = _native.NativeSchema(1, [("notes", [("title", "key", "string", None, False, False)])])

class Note:
    pass

NOTE = _native.Layout(Note, [("title", "title", "str")])
path, mode = sys.argv[1], sys.argv[2]
HASHING = (256, 1, 1)  # cheap: the file is opened many times

def opened(password):
    try:
        return _native.open(path, schema=SCHEMA, password=password, create=False)
    except TamsorError as error:
        assert error.code == "WRONG_KEY", error
        return None

def opens(password):
    db = opened(password)
    if db is not None:
        db.close()
    return db is not None

if mode == "start":
    db = _native.open(path, schema=SCHEMA, password="old", password_hashing=HASHING)
    txn = db.begin_write()
    for n in range(100):
        made = Note()
        made.title = f"note {n}"
        txn.insert("notes", NOTE, made)
    txn.commit(False)
    db.close()
elif mode == "rekey":
    db = _native.open(path, schema=SCHEMA, password="old")
    os.getppid()
    db.set_password("new")
    os.getppid()
else:
    found = {"old": opens("old"), "new": opens("new")}
    db = opened("old") or opened("new")
    read = db.begin_read()
    found["count"] = read.count("notes", _native.parse_query(""), ())
    read.end()
    found["ok"] = db.check()["ok"]
    db.set_password("new")
    db.close()
    found["after"] = {"old": opens("old"), "new": opens("new")}
    print(json.dumps(found))
"""


def test_a_rekey_cut_short_leaves_the_data_whole_and_either_password(tmp_path):
    from test_fault_injection import marked_calls, strace_problem

    problem = strace_problem()
    if problem:
        pytest.skip(problem)
    base = tmp_path / "base"
    subprocess.run([sys.executable, "-c", REKEY, str(base), "start"], check=True, env=module_environment(), timeout=60)
    log = tmp_path / "trace"
    calibration = tmp_path / "calibration"
    shutil.copyfile(base, calibration)
    run = subprocess.run(
        ["strace", "-f", "-qq", "-o", str(log), "-e", "trace=pwrite64,pwritev,fdatasync,getppid",
         sys.executable, "-c", REKEY, str(calibration), "rekey"],
        capture_output=True, text=True, timeout=60, env=module_environment())
    assert run.returncode == 0, run.stderr
    points = marked_calls(log.read_text())
    assert len([name for name, _ in points if name == "fdatasync"]) >= 3, points  # three commits at least
    outcomes = set()
    for name, when in points:
        path = tmp_path / f"{name}-{when}"
        shutil.copyfile(base, path)
        killed = subprocess.run(
            ["strace", "-f", "-qq", "-o", os.devnull, f"--inject={name}:signal=SIGKILL:when={when}",
             sys.executable, "-c", REKEY, str(path), "rekey"],
            capture_output=True, text=True, timeout=60, env=module_environment())
        assert killed.returncode != 0, f"{name} {when}: not killed"
        probe = subprocess.run([sys.executable, "-c", REKEY, str(path), "probe"], capture_output=True, text=True,
                               timeout=60, env=module_environment())
        assert probe.returncode == 0, f"{name} {when}:\n{probe.stderr}"
        found = json.loads(probe.stdout)
        assert found["count"] == 100 and found["ok"], (name, when, found)
        assert found["after"] == {"old": False, "new": True}, (name, when, found)
        outcomes.add((found["old"], found["new"]))
    # Each outcome the page names: the old password alone, both, the new one alone.
    assert outcomes == {(True, False), (True, True), (False, True)}, outcomes
