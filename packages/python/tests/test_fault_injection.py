"""Real disk faults through the module: strace makes one system call of a commit, of the sync or close that
makes a deferred commit durable, a backup, a salvage, a rekey or a check fail with EIO, at every point of
the operation in turn. What the call reports must be what happened: a call that reports failure has
changed nothing a caller can see, or its error says what it did change. After each point a fresh process
opens the file and checks it."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from unittest.mock import ANY

import pytest

PACKAGE_DIR = Path(__file__).resolve().parent.parent
EIO = "Input/output error (os error 5)"
HASHING = (256, 1, 1)  # cheap derivations: the files are opened many times
BASE = 40  # notes in every file before the operation
NEW = 30  # notes the commit adds
NOTE = (
    "; the new password is already in force, and the old password opens the file only until later commits "
    "replace the older commit records"
)

COMMON = textwrap.dedent(
    f"""
    import json, os, sys, time
    sys.path.insert(0, {str(PACKAGE_DIR)!r})
    from tamsor import TamsorError, _native

    class Note:
        pass

    SCHEMA = _native.NativeSchema(
        1, [("notes", [("title", "required", "string", None, True, True), ("year", "required", "int", None, True, False)])]
    )
    LAYOUT = _native.Layout(Note, [("id", "id", "int"), ("title", "title", "str"), ("year", "year", "int")])
    QUERY_ALL = _native.parse_query("")
    HASHING = {HASHING!r}

    def note(title, year):
        obj = Note.__new__(Note)
        obj.__dict__.update(id=None, title=title, year=year)
        return obj

    def failure(error):
        return {{"code": error.args[0], "message": error.args[1]}}
    """
)

# Runs one operation between two getppid calls, which mark where it starts and ends in a trace, and prints
# what it reported. It ends with os._exit: no teardown after the operation, as after a crash.
OPERATION = COMMON + textwrap.dedent(
    """
    scenario, folder = sys.argv[1], sys.argv[2]
    path, target = os.path.join(folder, "db"), os.path.join(folder, "copy")
    out = {}
    db = None
    if scenario == "commit":
        db = _native.open(path, schema=SCHEMA)
        txn = db.begin_write()
        txn.insert_many("notes", LAYOUT, [note(f"new {n}", n) for n in range(30)])
    elif scenario == "rekey":
        db = _native.open(path, password="old", password_hashing=HASHING)
    elif scenario in ("backup", "check"):
        db = _native.open(path, schema=SCHEMA)
    elif scenario == "upgrade":
        db = _native.open(path, schema=SCHEMA, upgrade_format=False)
    elif scenario in ("sync", "close"):
        db = _native.open(path, schema=SCHEMA)
        txn = db.begin_write()
        txn.insert_many("notes", LAYOUT, [note(f"new {n}", n) for n in range(30)])
        txn.commit(True)  # published, not yet durable
    # The keeper lets the open's own snapshot go about 20 ms after it ends; a snapshot that the operation
    # begins before that joins it and reads the head once less. The pause keeps the calls alike in most runs.
    time.sleep(0.2)
    os.getppid()
    try:
        if scenario == "commit":
            txn.commit(False)
        elif scenario == "sync":
            db.sync()
        elif scenario == "close":
            db.close()
        elif scenario == "backup":
            out["report"] = db.backup(target)
        elif scenario == "salvage":
            out["report"] = _native.salvage(path, target)
        elif scenario == "rekey":
            db.set_password("new")
        elif scenario == "check":
            out["report"] = db.check()
        elif scenario == "upgrade":
            out["report"] = db.upgrade_format()
    except TamsorError as e:
        out["error"] = failure(e)
    os.getppid()
    def selector():
        # The byte that names the published commit; bit 2 is set while that commit is not durable.
        with open(path, "rb") as f:
            return f.read(65)[64]
    if scenario in ("sync", "close"):
        out["selector"] = selector()
    if scenario == "sync":
        # What the instance says after its sync failed, or went through.
        try:
            db.begin_write().end()
            out["after"] = None
        except TamsorError as e:
            out["after"] = failure(e)
        if out.get("error", {}).get("code") == "IO":
            # Nothing was written: a retry makes the commit durable.
            try:
                db.sync()
                out["retry"] = None
            except TamsorError as e:
                out["retry"] = failure(e)
            out["selector_after_retry"] = selector()
    def commit_after():
        # A commit of one more note: None, or what it raised.
        try:
            txn = db.begin_write()
            txn.insert("notes", LAYOUT, note("after", 1))
            txn.commit(False)
            return None
        except TamsorError as e:
            return failure(e)
    if scenario == "upgrade":
        out["version"] = db.format_version
        out["after"] = commit_after()
    if scenario == "backup":
        # The source goes on working after a failed backup.
        after = commit_after()
        out["source_usable"] = True if after is None else after
    sys.stdout.write(json.dumps(out))
    sys.stdout.flush()
    os._exit(0)
    """
)

# What a fresh process finds in each folder: the files, and for each database file whether it opens
# (under which password), how many notes it holds and whether its check is clean.
INSPECTION = COMMON + textwrap.dedent(
    """
    def inspect(path, password):
        try:
            if password is None:
                db = _native.open(path, create=False, schema=SCHEMA)
            else:
                db = _native.open(path, create=False, schema=SCHEMA, password=password, password_hashing=HASHING)
        except TamsorError as e:
            return failure(e)
        txn = db.begin_read()
        notes = txn.count("notes", QUERY_ALL, ())
        txn.end()
        report = db.check()
        db.close()
        return {"notes": notes, "check_ok": report["ok"], "problems": report["problems"]}

    results = {}
    for folder in sys.argv[2:]:
        found = {"files": sorted(os.listdir(folder))}
        for name in found["files"]:
            if sys.argv[1] == "rekey":
                found[name] = {pw: inspect(os.path.join(folder, name), pw) for pw in ("old", "new")}
            else:
                found[name] = inspect(os.path.join(folder, name), None)
        results[folder] = found
    print(json.dumps(results))
    """
)

# Closes one handle from two threads at once while the flush of its deferred commits runs, and prints what
# each close reported and the selector byte as it returned. The first close runs between the two getppid
# markers on the main thread; the second one starts once the first has taken the handle.
TWO_CLOSERS = COMMON + textwrap.dedent(
    """
    import threading, time
    path = os.path.join(sys.argv[1], "db")
    db = _native.open(path, schema=SCHEMA)
    txn = db.begin_write()
    txn.insert_many("notes", LAYOUT, [note(f"new {n}", n) for n in range(30)])
    txn.commit(True)  # published, not yet durable; a single deferred commit syncs nothing
    outcomes = [None, None]
    returned = [None, None]  # when each close returned, after the first began

    def close(i):
        try:
            db.close()
            outcome = {}
        except TamsorError as e:
            outcome = {"error": failure(e)}
        returned[i] = time.monotonic() - began
        with open(path, "rb") as f:
            outcome["selector"] = f.read(65)[64]
        outcomes[i] = outcome

    def second():
        while db.is_open:  # until the first close has taken the handle: its flush is under way
            time.sleep(0.001)
        close(1)

    other = threading.Thread(target=second)
    other.start()
    os.getppid()
    began = time.monotonic()
    close(0)
    os.getppid()
    other.join()
    sys.stdout.write(json.dumps({"outcomes": outcomes, "returned": returned}))
    """
)

SYSCALLS = {
    "commit": ["pwrite64", "pwritev", "fdatasync", "ftruncate"],
    "sync": ["pread64", "pwrite64", "fdatasync"],
    "close": ["pread64", "pwrite64", "fdatasync"],
    "backup": ["pread64", "pwrite64", "pwritev", "fdatasync", "fsync", "linkat"],
    "salvage": ["pread64", "pwrite64", "pwritev", "fdatasync", "fsync", "linkat"],
    "rekey": ["pwrite64", "pwritev", "fdatasync"],
    "check": ["pread64"],
    "upgrade": ["pread64", "pwrite64", "fdatasync"],
}


def strace_problem():
    """Why strace cannot inject faults here, or None when it can."""
    strace = shutil.which("strace")
    if strace is None:
        return "strace is not installed"
    probe = "import os, tempfile\nfd = os.open(tempfile.gettempdir(), os.O_RDONLY)\ntry:\n os.fsync(fd)\nexcept OSError as e:\n print(e.errno)"
    run = subprocess.run(
        [strace, "-f", "-qq", "-o", os.devnull, "--inject=fsync:error=EIO:when=1", sys.executable, "-c", probe],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if run.returncode != 0 or run.stdout.strip() != "5":
        return f"strace cannot inject a fault here (exit {run.returncode}): {run.stderr.strip()[:300]}"
    return None


def environment():
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_operation(scenario, folder, strace_arguments):
    command = ["strace", "-f", "-qq", *strace_arguments, sys.executable, "-c", OPERATION, scenario, str(folder)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=60, env=environment())
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def marked_calls(trace):
    """The calls of a trace (strace -f) made between its two getppid markers on the thread that made them,
    each as (system call, its number as strace's `when` counts it on that thread)."""
    line_re = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(\w+)[( ]")
    counts = {}
    main = None
    phase = 0
    points = []
    for line in trace.splitlines():
        m = line_re.match(line)
        if not m or "resumed>" in line:
            continue
        pid, name = m.group(1), m.group(2)
        if name == "getppid":
            main = pid
            phase += 1
            continue
        if main is not None and pid != main:
            continue
        key = (pid, name)
        counts[key] = counts.get(key, 0) + 1
        if phase == 1:
            points.append((name, counts[key]))
    assert phase == 2, trace[-2000:]
    return points


def injected_call(trace, name):
    """What a trace (strace -f) of `name` and getppid shows of an injected failure: the number of the failed
    call among its thread's calls of `name` (None when none failed), how many of them the thread that made the
    first getppid marker made before it (None when there is no marker), and whether the failed call came
    before that thread's second marker."""
    line_re = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(\w+)[( ]")
    calls = {}
    marker = ahead = None
    markers = 0
    struck = {}
    for line in trace.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        pid, call = m.group(1), m.group(2)
        if "resumed>" not in line:
            if call == "getppid" and marker in (None, pid):
                if marker is None:
                    marker, ahead = pid, calls.get(pid, 0)
                markers += 1
            elif call == name:
                calls[pid] = calls.get(pid, 0) + 1
        # A thread has one call in flight: the injected one is its last, whether its line was split.
        if "(INJECTED)" in line and pid not in struck:
            struck[pid] = (calls[pid], markers < 2)
    if marker is None:
        return next(iter(struck.values()), (None, False))[0], None, False
    number, before_the_end = struck.get(marker, (None, False))
    return number, ahead, before_the_end


def calibrate(scenario, folder, log):
    """The points of the operation: for each system call, the numbers of its calls between the markers."""
    calls = SYSCALLS[scenario]
    run_operation(scenario, folder, ["-o", str(log), "-e", "trace=" + ",".join([*calls, "getppid"])])
    return marked_calls(log.read_text())


def make_base(folder, scenario):
    folder.mkdir()
    path = str(folder / "db")
    script = COMMON + textwrap.dedent(
        f"""
        password = {"'old'" if scenario == "rekey" else None}
        db = _native.open({path!r}, schema=SCHEMA, password=password, password_hashing=HASHING if password else None,
                          upgrade_format={False if scenario == "upgrade" else None})
        for round in range(3):  # every commit-record slot in use
            txn = db.begin_write()
            txn.insert_many("notes", LAYOUT, [note(f"base {{round}} {{n}}", n) for n in range(round * 20, min({BASE}, round * 20 + 20))])
            txn.commit(False)
        db.close()
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True, env=environment(), timeout=60)


def inspect_folders(scenario, folders):
    """What a fresh process finds in each folder (INSPECTION), by the folder's name."""
    inspection = subprocess.run(
        [sys.executable, "-c", INSPECTION, scenario, *map(str, folders)],
        capture_output=True,
        text=True,
        timeout=120,
        env=environment(),
    )
    assert inspection.returncode == 0, inspection.stderr
    return json.loads(inspection.stdout)


def fail_each_point(tmp_path, prefix, base, points, command):
    """For each point of a calibration, a fresh copy of `base` and a run of `command(folder)` under strace with
    that point's call failing (EIO), four at a time: the folders and the runs (subprocess.CompletedProcess), in
    the points' order. A point is the nth call of its system call after the first marker. How many come before
    the marker can differ between runs: the keeper lets an ended snapshot go a moment after it ends, and a
    snapshot or write that begins after that reads the file's head once more, which a busy machine decides. So
    each run's own trace shows which call failed, and a run whose failure struck another one is aimed again
    from what its trace counted, on a fresh copy. (The scripts pause before their first marker, so that the
    count is as a rule the calibration's.)"""
    first = {}
    for name, when in points:
        first[name] = min(first.get(name, when), when)

    def strike(i):
        name, when = points[i]
        nth = when - first[name] + 1
        folder = tmp_path / f"{prefix}{i}"
        log = tmp_path / f"{prefix}{i}.trace"
        aims = []
        for _ in range(10):
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(base, folder)
            strace = ["strace", "-f", "-qq", "-o", str(log), "-e", f"trace={name},getppid",
                      f"--inject={name}:error=EIO:when={when}"]
            done = subprocess.run([*strace, *command(folder)], capture_output=True, text=True, timeout=60,
                                  env=environment())
            struck, ahead, before_the_end = injected_call(log.read_text(), name)
            aims.append((when, struck, ahead))
            if ahead is None:  # struck before the marker: at least `when` calls come before it
                when += nth
            elif struck == ahead + nth and before_the_end:
                return folder, done
            else:  # aimed from this run's count; a run that made fewer calls than nth is run again
                when = ahead + nth
        raise AssertionError(f"{name} {nth} after the marker never struck (aimed, struck, ahead: {aims}): "
                             f"{done.stderr[-2000:]}")

    with ThreadPoolExecutor(max_workers=4) as pool:
        folders, runs = zip(*pool.map(strike, range(len(points))))
    return list(folders), list(runs)


def outputs(runs):
    """What each run printed, each having ended well."""
    for done in runs:
        assert done.returncode == 0, done.stderr
    return [json.loads(done.stdout) for done in runs]


def run_points(tmp_path, scenario):
    base = tmp_path / f"{scenario}-base"
    make_base(base, scenario)
    calibration = tmp_path / f"{scenario}-calibration"
    shutil.copytree(base, calibration)
    points = calibrate(scenario, calibration, tmp_path / f"{scenario}.trace")
    assert points, f"no fault point found for {scenario}"

    folders, runs = fail_each_point(
        tmp_path, f"{scenario}-", base, points, lambda folder: [sys.executable, "-c", OPERATION, scenario, str(folder)]
    )
    outcomes = outputs(runs)
    found = inspect_folders(scenario, folders)
    return [(point, str(folder), outcome, found[str(folder)]) for point, folder, outcome in zip(points, folders, outcomes)]


def io_text(path):
    return f"I/O error on `{path}`: {EIO}"


def sync_failed_text(path):
    return f"a sync of `{path}` failed, so the last commit's outcome is unknown; open the database again: {EIO}"


def clean(db):
    assert db.get("check_ok") is True, db
    return db["notes"]


SKIP = strace_problem()
pytestmark = pytest.mark.skipif(SKIP is not None, reason=SKIP or "")


def test_a_commit_reports_io_only_when_nothing_was_committed(tmp_path):
    codes = set()
    for point, folder, outcome, found in run_points(tmp_path, "commit"):
        where = f"{point}: {outcome}, {found}"
        path = os.path.join(folder, "db")
        notes = clean(found["db"])
        error = outcome.get("error")
        if error is None:
            assert notes == BASE + NEW, where
        elif error["code"] == "IO":
            assert error["message"] == io_text(path), where
            assert notes == BASE, where
        else:
            assert error == {"code": "SYNC_FAILED", "message": sync_failed_text(path)}, where
            assert notes in (BASE, BASE + NEW), where
        codes.add(error and error["code"])
    # The selector's write and the syncs answer SYNC_FAILED, the page writes IO.
    assert {"IO", "SYNC_FAILED"} <= codes


NOT_DURABLE = 4  # the selector's bit for a published commit that is not durable yet


@pytest.mark.parametrize("scenario", ["sync", "close"])
def test_a_failed_flush_of_a_deferred_commit_is_an_unknown_outcome_and_the_commit_stays(tmp_path, scenario):
    """A flush that fails once it began to write is an unknown outcome. A read that fails before it
    writes changed nothing: sync says IO and a retry goes through; close goes on to release the file,
    whose flush then makes the commit durable, so close returns normally, as it may only then."""
    failures = 0
    reads = 0
    for point, folder, outcome, found in run_points(tmp_path, scenario):
        where = f"{point}: {outcome}, {found}"
        path = os.path.join(folder, "db")
        # The commit was published before the flush began: whatever the flush gives, the file holds it.
        assert clean(found["db"]) == BASE + NEW, where
        error = outcome.get("error")
        reads += point[0] == "pread64"
        if error is None:
            assert outcome.get("after") is None, where
            assert not outcome["selector"] & NOT_DURABLE, where
            continue
        if error["code"] == "IO":
            assert scenario == "sync" and point[0] == "pread64", where
            assert error["message"] == io_text(path), where
            assert outcome["selector"] & NOT_DURABLE, where
            assert outcome["after"] is None and outcome["retry"] is None, where
            assert not outcome["selector_after_retry"] & NOT_DURABLE, where
            continue
        failures += 1
        # Not IO, whose remedy is a retry: the instance is failed for good, as every later call says.
        assert error == {"code": "SYNC_FAILED", "message": sync_failed_text(path)}, where
        if scenario == "sync":
            assert outcome["after"]["code"] == "SYNC_FAILED", where
    assert failures >= 2, "the data's sync and the selector's write"
    assert reads >= 2, "the header, then the commit records under the writer"


@pytest.mark.parametrize("scenario", ["backup", "salvage"])
def test_a_failed_backup_or_salvage_leaves_nothing_at_its_target_and_says_so(tmp_path, scenario):
    failures = 0
    for point, folder, outcome, found in run_points(tmp_path, scenario):
        where = f"{point}: {outcome}, {found}"
        target = os.path.join(folder, "copy")
        # A read of the source names the source; everything else is about the target as given (never the
        # temporary file, which is gone by the time the message is read).
        named = (target, os.path.join(folder, "db")) if point[0] == "pread64" else (target,)
        error = outcome.get("error")
        after = BASE + (1 if scenario == "backup" else 0)
        if scenario == "backup":
            assert outcome["source_usable"] is True, where
        assert clean(found["db"]) == after, where
        if error is None:
            assert found["files"] == ["copy", "db"], where
            assert clean(found["copy"]) == BASE, where
            assert outcome["report"]["bytes"] == os.path.getsize(target), where
        else:
            failures += 1
            assert error["code"] == "IO" and error["message"] in map(io_text, named), where
            assert found["files"] == ["db"], where
    assert failures > 0


def test_a_rekey_that_fails_once_the_new_password_is_in_force_says_so(tmp_path):
    in_force = 0
    for point, folder, outcome, found in run_points(tmp_path, "rekey"):
        where = f"{point}: {outcome}, {found}"
        path = os.path.join(folder, "db")
        opens = {pw: "notes" in found["db"][pw] for pw in ("old", "new")}
        for pw, db in found["db"].items():
            if opens[pw]:
                assert clean(db) == BASE, where
            else:
                assert db["code"] == "WRONG_KEY", where
        error = outcome.get("error")
        if error is None:
            assert opens == {"old": False, "new": True}, where
            continue
        message = error["message"]
        noted = message.endswith(NOTE)
        base_text = message[: -len(NOTE)] if noted else message
        if error["code"] == "IO":
            assert base_text == io_text(path), where
            # IO without the note: nothing of the rekey is in force.
            assert opens == ({"old": True, "new": True} if noted else {"old": True, "new": False}), where
        else:
            assert error["code"] == "SYNC_FAILED", where
            assert base_text == sync_failed_text(path), where
            if noted:
                assert opens["new"], where
            else:
                assert opens["old"] or opens["new"], where
        in_force += noted
    assert in_force >= 4


def test_a_read_error_during_a_check_is_always_reported_and_nothing_else_is(tmp_path):
    reported = 0
    for point, folder, outcome, found in run_points(tmp_path, "check"):
        where = f"{point}: {outcome}, {found}"
        path = os.path.join(folder, "db")
        assert clean(found["db"]) == BASE, where
        if "error" in outcome:
            assert outcome["error"] == {"code": "IO", "message": io_text(path)}, where
            continue
        report = outcome["report"]
        assert report["ok"] is False, where
        assert report["problems"], where
        # "its schema: " leads the error when the stored schema could not be read.
        assert all(p["message"] in (io_text(path), "its schema: " + io_text(path)) for p in report["problems"]), where
        reported += 1
    assert reported > 0


def test_a_failed_sync_during_a_format_upgrade_fails_every_commit_that_follows(tmp_path):
    """upgrade_format() writes the header's copy, its version and its checksum, each followed by a sync. A
    failed read or write is IO: the handle stays at format 5 and goes on committing. A failed sync leaves
    the writes before it of unknown outcome: SYNC_FAILED, and the instance is failed, so the commit that
    follows raises SYNC_FAILED too; one that returned would claim a durability no sync gave it. Every file
    opens afresh sound, with every commit that returned."""
    syncs = 0
    for point, folder, outcome, found in run_points(tmp_path, "upgrade"):
        where = f"{point}: {outcome}, {found}"
        path = os.path.join(folder, "db")
        error = outcome.get("error")
        if error is None:
            assert (outcome["report"], outcome["version"], outcome["after"]) == (True, 6, None), where
            assert clean(found["db"]) == BASE + 1, where
        elif error["code"] == "IO":
            assert error["message"] == io_text(path), where
            assert (outcome["version"], outcome["after"]) == (5, None), where
            assert clean(found["db"]) == BASE + 1, where
        else:
            syncs += 1
            assert point[0] == "fdatasync", where
            assert error == {"code": "SYNC_FAILED", "message": sync_failed_text(path)}, where
            # (without the system's error: the commit's own calls made none)
            later = sync_failed_text(path).removesuffix(f": {EIO}")
            assert outcome["after"] == {"code": "SYNC_FAILED", "message": later}, where
            assert clean(found["db"]) == BASE, where
    assert syncs == 3, "the syncs after the copy, the version and the checksum"


@pytest.mark.parametrize("sync_fails", [True, False], ids=["sync fails", "sync works"])
def test_two_closes_of_one_handle_report_one_outcome(tmp_path, sync_fails):
    """A close that finds another close of its handle running waits for it and reports what it reports:
    neither returns before the deferred commits are durable, and they never disagree. strace holds up every
    data sync of the process for two seconds, and makes it fail or not. As a rule the first close's flush
    makes that sync, and the second close comes while it runs even on a slow machine. On a machine busy
    enough that the sync thread's flush came first, the closes report what it gave."""

    def run(folder, strace_arguments):
        command = ["strace", "-f", "-qq", *strace_arguments, sys.executable, "-c", TWO_CLOSERS, str(folder)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=environment())
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    folder = tmp_path / "db"
    make_base(folder, "close")
    trace = tmp_path / "closes.trace"
    inject = "fdatasync:delay_enter=2000000" + (":error=EIO" if sync_fails else "")
    ran = run(folder, ["-o", str(trace), "-e", "trace=fdatasync,getppid", f"--inject={inject}"])
    # The fault is every sync's: none may come from the main thread before the closes (the commit's own).
    lines = trace.read_text().splitlines()
    mark = next(i for i, line in enumerate(lines) if "getppid" in line)
    main = lines[mark].split()[0]
    assert not [line for line in lines[:mark] if line.startswith(f"{main} fdatasync")], lines[:mark]
    first, second = ran["outcomes"]
    assert first == second
    by_the_first_close = marked_calls(trace.read_text())
    assert by_the_first_close in ([], [("fdatasync", ANY)]), by_the_first_close
    if by_the_first_close:
        # The first close's flush took two seconds at least: the second, which came meanwhile, returned
        # only after it, whether it failed or not.
        assert min(ran["returned"]) >= 2.0, ran["returned"]
    path = str(folder / "db")
    if sync_fails:
        # The sync's own error when the close made it; a close that found the instance failed by the sync
        # thread's flush names no system error (it made none).
        failed = sync_failed_text(path) if by_the_first_close else sync_failed_text(path).removesuffix(f": {EIO}")
        assert first["error"] == {"code": "SYNC_FAILED", "message": failed}
    else:
        assert "error" not in first
        assert not first["selector"] & NOT_DURABLE
    # Published before the flush began: the file holds the commits whatever the flush gave.
    assert clean(inspect_folders("close", [folder])[str(folder)]["db"]) == BASE + NEW


# ---- A read that fails during an object write ------------------------------------------------------------

# A collection with a unique and a list index, read with no node cache, so that every node an object write
# reads comes from the file.
PEOPLE = textwrap.dedent(
    f"""
    import json, os, sys, time
    sys.path.insert(0, {str(PACKAGE_DIR)!r})
    from tamsor import TamsorError, _native

    class Person:
        pass

    SCHEMA = _native.NativeSchema(1, [("people", [
        ("name", "key", "string", None, False, False),
        ("email", "required", "string", None, True, True),
        ("tags", "default", ("list", "string"), [], True, False),
        ("n", "required", "int", None, False, False),
    ])])
    LAYOUT = _native.Layout(Person, [
        ("name", "name", "str"), ("email", "email", "str"), ("tags", "tags", ("list", "str")), ("n", "n", "int"),
    ])

    def name(i):
        return f"person {{i:04}} " + "p" * 60

    def person(i, email, tags):
        obj = Person.__new__(Person)
        obj.__dict__.update(name=name(i), email=email, tags=tags, n=i)
        return obj

    def failure(error):
        return {{"code": error.args[0], "message": error.args[1]}}
    """
)
PEOPLE_BASE = 3000  # three levels in the record tree

# One write of a route between the two getppid markers, then the commit: what each reported.
PEOPLE_WRITE = PEOPLE + textwrap.dedent(
    """
    route, path = sys.argv[1], os.path.join(sys.argv[2], "db")
    db = _native.open(path, schema=SCHEMA, cache_size=0)
    # The keeper lets an ended snapshot go about 20 ms after it ends: a snapshot or write that begins before
    # that joins it, one that begins after reads the file's head once more. The pauses keep the number of
    # reads before the marker alike in most runs; the test aims again where a busy machine made it differ.
    time.sleep(0.2)
    # A walk of every record, after which the cache, which keeps a few nodes even at no size, holds none
    # of those the write reads (the catalog's and the stored schema's included).
    scan = db.begin_read()
    scan.count("people", _native.parse_query("n >= 0"), ())
    scan.end()
    time.sleep(0.2)
    txn = db.begin_write()
    out = {"error": None, "commit": None}
    os.getppid()
    try:
        if route == "update":
            txn.update("people", LAYOUT, name(7), {"email": "changed@example.org", "tags": ["changed", "tag 3"]})
        elif route == "put":
            txn.put("people", LAYOUT, person(7, "put@example.org", ["put", "tag 1"]))
        elif route == "insert":
            txn.insert("people", LAYOUT, person(9999, "new@example.org", ["new", "tag 2"]))
        elif route == "delete":
            txn.delete("people", name(7))
    except TamsorError as e:
        out["error"] = failure(e)
    os.getppid()
    if out["error"] is not None:
        # Later writes of the transaction still run and answer.
        out["later"] = {"key": txn.insert("people", LAYOUT, person(5000, "later@example.org", []))}
        try:
            txn.insert("people", LAYOUT, person(5001, "person0@example.org", []))
        except TamsorError as e:
            out["later"]["taken"] = e.args[0]
    try:
        txn.commit(False)
    except TamsorError as e:
        out["commit"] = failure(e)
    sys.stdout.write(json.dumps(out))
    sys.stdout.flush()
    os._exit(0)
    """
)

# What a fresh process finds in each folder: whether the file checks sound, and what the route wrote.
PEOPLE_INSPECTION = PEOPLE + textwrap.dedent(
    """
    results = {}
    for folder in sys.argv[1:]:
        db = _native.open(os.path.join(folder, "db"), create=False, schema=SCHEMA)
        report = db.check()
        read = db.begin_read()
        seven = read.get("people", LAYOUT, name(7))
        results[folder] = {
            "problems": report["problems"],
            "count": read.count("people", _native.parse_query(""), ()),
            "seven": None if seven is None else [seven.email, seven.tags],
        }
        read.end()
        db.close()
    print(json.dumps(results))
    """
)

ABORTED = {
    "code": "INVALID_ARGUMENT",
    "message": "an operation in this write transaction failed, so it can only be aborted",
}
SEVEN = ["person7@example.org", ["tag 0", "tag 7"]]  # person 7 as the base file holds it
WRITTEN = {  # what each route leaves: the count, and person 7
    "update": (PEOPLE_BASE, ["changed@example.org", ["changed", "tag 3"]]),
    "put": (PEOPLE_BASE, ["put@example.org", ["put", "tag 1"]]),
    "insert": (PEOPLE_BASE + 1, SEVEN),
    "delete": (PEOPLE_BASE - 1, None),
}


@pytest.mark.parametrize("route", list(WRITTEN))
def test_a_read_that_fails_during_an_object_write_leaves_a_commit_that_refuses(tmp_path, route):
    """The Nth read of an update, put, insert or delete fails, for each N in turn (its lookup of the
    collection, the record's descent, the unique check, the index entries' writes). A write that raises has
    failed, not refused (IO): later writes of the transaction still run and answer, an insert with its key
    and one of a taken unique value with DUPLICATE_KEY, but the commit refuses, and the file is as it was
    and checks sound. A write that returns commits all of itself."""
    base = tmp_path / "base"
    base.mkdir()
    build = PEOPLE + textwrap.dedent(
        f"""
        db = _native.open({str(base / "db")!r}, schema=SCHEMA)
        txn = db.begin_write()
        txn.insert_many("people", LAYOUT, [person(i, f"person{{i}}@example.org", ["tag 0", f"tag {{i % 10}}"])
                                           for i in range({PEOPLE_BASE})])
        txn.commit(False)
        db.close()
        """
    )
    subprocess.run([sys.executable, "-c", build], check=True, env=environment(), timeout=60)

    def write(folder):
        return [sys.executable, "-c", PEOPLE_WRITE, route, str(folder)]

    calibration = tmp_path / "calibration"
    shutil.copytree(base, calibration)
    trace = tmp_path / "calibration.trace"
    done = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=pread64,getppid", *write(calibration)],
                          capture_output=True, text=True, timeout=60, env=environment())
    assert outputs([done]) == [{"error": None, "commit": None}]
    points = marked_calls(trace.read_text())
    assert len(points) >= 10, points  # the lookup and the three trees, each read from the file
    folders, runs = fail_each_point(tmp_path, "point-", base, points, write)
    outcomes = outputs(runs)
    inspection = subprocess.run(
        [sys.executable, "-c", PEOPLE_INSPECTION, *map(str, folders)],
        capture_output=True,
        text=True,
        timeout=300,
        env=environment(),
    )
    assert inspection.returncode == 0, inspection.stderr
    found = json.loads(inspection.stdout)

    failed = 0
    for point, folder, outcome in zip(points, folders, outcomes):
        now = found[str(folder)]
        where = f"{point}: {outcome}, {now}"
        assert now["problems"] == [], where
        if outcome["error"] is None:
            assert outcome["commit"] is None, where
            assert (now["count"], now["seven"]) == WRITTEN[route], where
            continue
        failed += 1
        assert outcome["error"] == {"code": "IO", "message": io_text(str(folder / "db"))}, where
        assert outcome["later"] == {"key": "person 5000 " + "p" * 60, "taken": "DUPLICATE_KEY"}, where
        assert outcome["commit"] == ABORTED, where
        assert (now["count"], now["seven"]) == (PEOPLE_BASE, SEVEN), where
    assert failed == len(points)  # every read of the write is one it cannot do without
