"""compact, salvage and backup under the conditions that can lose data."""

import os
import shutil
import subprocess

from tamsor import TamsorError, _native
from test_concurrency import QUERY_ALL, child
from test_objects import BOOK, SCHEMA, book

PADDING = "x" * 400  # bulky titles, so that deletes free many pages


def titles_and_years(txn):
    return sorted((b.title, b.year) for b in txn.find("books", BOOK, QUERY_ALL, ()))


def fill(db, first, count):
    txn = db.begin_write()
    txn.insert_many("books", BOOK, [book(f"{n:05}{PADDING}", n) for n in range(first, first + count)])
    txn.commit(False)


def test_compact_keeps_a_reader_snapshot_in_another_process_and_shrinks_after(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    fill(db, 0, 600)
    before = os.path.getsize(path)
    reader = child(
        f"""
        import sys
        from tamsor import _native
        from test_maintenance import titles_and_years
        from test_concurrency import QUERY_ALL
        from test_objects import SCHEMA
        db = _native.open({path!r}, schema=SCHEMA)
        txn = db.begin_read()
        first = titles_and_years(txn)
        print(len(first), flush=True)
        sys.stdin.readline()  # the other process deletes and compacts meanwhile
        print(titles_and_years(txn) == first, db.check()["ok"], flush=True)
        txn.end()
        db.close()
        """,
        stdin=subprocess.PIPE,
    )
    try:
        assert reader.stdout.readline().strip() == "600", reader.stderr.read()
        txn = db.begin_write()
        for key in range(1, 591):
            assert txn.delete("books", key)
        txn.commit(False)
        db.compact()
        reader.stdin.write("go\n")
        reader.stdin.flush()
        out, err = reader.communicate(timeout=60)
        assert out.strip() == "True True", err
        assert reader.returncode == 0, err
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()

    report = db.compact()
    assert report["bytes_after"] == os.path.getsize(path) < before / 2
    assert db.check()["ok"]
    read = db.begin_read()
    assert [year for _, year in titles_and_years(read)] == list(range(590, 600))
    read.end()
    db.close()


def test_salvage_of_a_damaged_copy_keeps_only_committed_objects(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    fill(db, 0, 300)
    fill(db, 300, 300)
    txn = db.begin_write()  # never committed: none of these may come back
    txn.insert_many("books", BOOK, [book(f"ghost{n}", -n) for n in range(200)])
    txn.end()
    committed = dict(titles_and_years(read := db.begin_read()))
    read.end()
    page_size = db.page_size
    db.close()

    damaged = tmp_path / "damaged"
    shutil.copyfile(path, damaged)
    size = os.path.getsize(damaged)
    pages = size // page_size
    with open(damaged, "r+b") as f:  # every fourth page of the middle half turns to noise
        for page in range(pages // 4, 3 * pages // 4, 4):
            f.seek(page * page_size + 64)
            f.write(os.urandom(page_size // 2))

    report = _native.salvage(str(damaged), str(tmp_path / "saved"))
    assert report["pages_damaged"] >= 1 and report["whole"] is False, report
    saved = _native.open(str(tmp_path / "saved"), schema=SCHEMA, create=False)
    assert saved.check()["ok"]
    read = saved.begin_read()
    salvaged = titles_and_years(read)
    read.end()
    saved.close()
    assert salvaged, "nothing was salvaged"
    assert len(salvaged) < len(committed)
    for title, year in salvaged:
        assert committed.get(title) == year


def test_backup_failing_in_the_middle_of_the_copy_leaves_no_file(tmp_path):
    path = str(tmp_path / "db")
    db = _native.open(path, schema=SCHEMA)
    fill(db, 0, 300)
    db.close()
    assert os.path.getsize(path) > 64 * 1024
    target = tmp_path / "copies"
    target.mkdir()
    # A limit on the size of files that this process may write makes the copy
    # fail once it has written part of the file, as a full disk would.
    proc = child(
        f"""
        import resource, signal
        from tamsor import TamsorError, _native
        from test_objects import SCHEMA
        db = _native.open({path!r}, schema=SCHEMA, create=False)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (32 * 1024, resource.RLIM_INFINITY))
        try:
            db.backup({str(target / "copy")!r})
        except TamsorError as e:
            print(e.args[0])
        """
    )
    out, err = proc.communicate(timeout=60)
    assert out.strip() == "IO", err
    assert os.listdir(target) == []

    # Without the limit the same backup succeeds.
    db = _native.open(path, schema=SCHEMA, create=False)
    db.backup(str(target / "copy"))
    db.close()
    copy = _native.open(str(target / "copy"), schema=SCHEMA, create=False)
    assert copy.check()["ok"]
    copy.close()
