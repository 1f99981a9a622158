"""Every python block of the README and of docs/ runs against the module, so
the documents cannot drift from what the module does."""

import os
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

def left_beside(name):
    # The call succeeded, and its temporary name stayed: the same file again.
    names = sorted(os.listdir(folder))
    temporary = [n for n in names if re.fullmatch(re.escape(name) + r"\\.[0-9a-f]{16}\\.new", n)]
    assert len(temporary) == 1, names
    assert os.path.samefile(os.path.join(folder, temporary[0]), os.path.join(folder, name))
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


def fault_point(program, folder, syscall, pick):
    """strace's `when` of the call of syscall, between the marks, that pick chooses: counted, as strace
    counts, on the thread that makes it."""
    from test_fault_injection import marked_calls

    log = folder / "trace"
    run = traced(program, folder, ["-o", str(log), "-e", f"trace={syscall},getppid"], "calibrate")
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
    syscall, pick, start, operation = FAULTS[case]
    program = FAULT_SETUP + operation
    calibration, folder = tmp_path / "calibration", tmp_path / "run"
    for made in (calibration, folder):
        made.mkdir()
        if start:
            subprocess.run([sys.executable, "-c", FAULT_SETUP + start, str(made), "start"], check=True,
                           env=module_environment(), timeout=60)
    when = fault_point(program, calibration, syscall, pick)
    run = traced(program, folder, ["-o", os.devnull, f"--inject={syscall}:error=EIO:when={when}"], "check")
    assert run.returncode == 0, f"{case}, {syscall} {when}:\n{run.stderr}"
