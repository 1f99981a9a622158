"""Tamsor's main job from Python, step by step.

Creates an encrypted database of authors and books, fills it in batches,
queries it with query text and with filter tuples, migrates it to a second
schema version, checks, compacts and backs it up under a new password, and
salvages a deliberately damaged copy.
"""

import os
import random
import tempfile
import time

import tamsor
from tamsor import _native


class Author:
    def __init__(self, email, name, born=None):
        self.email, self.name, self.born = email, name, born


class Book:
    def __init__(self, title, year, tags, author, id=None):
        self.id, self.title, self.year, self.tags, self.author = id, title, year, tags, author


class BookV2:
    """The same books once the migration has renamed `year` to `published`."""


def field(name, mode="required", type_="int", default=None, indexed=False, unique=False):
    return (name, mode, type_, default, indexed, unique)


def schema(version, year_field):
    return _native.NativeSchema(
        version,
        [
            (
                "authors",
                [
                    field("email", "key", "string"),
                    field("name", "required", "string", indexed=True),
                    field("born", "optional", "int"),
                ],
            ),
            (
                "books",
                [
                    field("title", "required", "string", unique=True, indexed=True),
                    field(year_field, "required", "int", indexed=True),
                    field("tags", "default", ("list", "string"), [], indexed=True),
                    field("author", "required", ("link", "authors")),
                ],
            ),
        ],
    )


AUTHOR = _native.Layout(Author, [("email", "email", "str"), ("name", "name", "str"), ("born", "born", "int")])
BOOK = _native.Layout(
    Book,
    [("id", "id", "int"), ("title", "title", "str"), ("year", "year", "int"), ("tags", "tags", ("list", "str")),
     ("author", "author", "key")],
)
BOOK_V2 = _native.Layout(
    BookV2,
    [("id", "id", "int"), ("title", "title", "str"), ("published", "published", "int"),
     ("tags", "tags", ("list", "str")), ("author", "author", "key")],
)
PASSWORD = "correct horse battery staple"
TAGS = ["poetry", "history", "science", "travel", "crime", "children"]


def step(title):
    print(f"\n== {title}")


def size_of(path):
    return f"{os.path.getsize(path) / 1024:.0f} KiB"


def main():
    rng = random.Random(2026)
    workdir = tempfile.mkdtemp(prefix="tamsor-demo-")
    path = os.path.join(workdir, "library.tamsor")
    print(f"Tamsor engine {tamsor.engine_version()}, file format {tamsor.FORMAT_VERSION}; working in {workdir}")

    step("create an encrypted database with a schema of two collections")
    started = time.perf_counter()
    db = _native.open(path, password=PASSWORD, schema=schema(1, "year"))
    print(f"opened {os.path.basename(path)}: encrypted={db.is_encrypted}, page size {db.page_size}, "
          f"format {db.format_version} ({time.perf_counter() - started:.2f} s with the password hashing)")

    step("insert authors and a few thousand books in batches")
    authors = [Author(f"author{i}@example.org", f"Author {i}", 1900 + rng.randrange(100)) for i in range(50)]
    started = time.perf_counter()
    txn = db.begin_write()
    txn.insert_many("authors", AUTHOR, authors)
    txn.commit(False)
    total = 0
    for batch in range(5):
        books = [
            Book(f"Book {batch * 1000 + i}", rng.randrange(1950, 2025), rng.sample(TAGS, rng.randrange(0, 3)),
                 rng.choice(authors).email)
            for i in range(1000)
        ]
        txn = db.begin_write()
        keys = txn.insert_many("books", BOOK, books)
        txn.commit(False)
        total += len(keys)
    elapsed = time.perf_counter() - started
    print(f"{len(authors)} authors and {total} books in {elapsed:.2f} s; the file is {size_of(path)}")

    step("query with text, with filter tuples and with parameters")
    read = db.begin_read()
    recent = _native.parse_query("year >= $0 AND tags == $1 SORT BY year DESC, title LIMIT 3")
    for found in read.find("books", BOOK, recent, (2020, "poetry")):
        print(f"  {found.title!r} ({found.year}), tags {found.tags}, by {found.author}")
    print(f"poetry since 2020: {read.count('books', recent, (2020, 'poetry'))} shown of "
          f"{read.count('books', _native.parse_query('year >= $0 AND tags == $1'), (2020, 'poetry'))}")
    # (0, 9, path, values) is a test with opcode 9, 4 + the operator >= (5), here on year with one parameter.
    by_tuple = _native.compile_query("books", (0, 9, ("year",), (_native.Param(0),)), [(("title",), False)], 0, 2)
    print("first titles from 2024 on:", [b.title for b in read.find("books", BOOK, by_tuple, (2024,))])
    one = read.get("authors", AUTHOR, "author7@example.org")
    print(f"author by key: {one.name}, born {one.born}")
    read.end()

    step("migrate to schema version 2 (books.year becomes books.published)")
    db.close()
    migration = _native.open(path, password=PASSWORD, schema=schema(2, "published"),
                             migrations=[(2, [], [("books", "year", "published")], [], [])])
    print(f"open returned a migration from version {migration.previous_version} to {migration.version}")
    first_key = migration.previous_keys("books")[0]
    print(f"book {first_key} as version 1 stored it: {migration.previous('books', first_key)}")
    db = migration.finish()
    read = db.begin_read()
    newest = read.find_one("books", BOOK_V2, _native.parse_query("SORT BY published DESC"), ())
    print(f"after the migration: the newest book is {newest.title!r}, published {newest.published}")
    read.end()

    step("check, delete a third of the books, compact")
    report = db.check()
    print(f"check: ok={report['ok']}, {report['pages_checked']} pages and {report['objects_checked']} objects checked")
    txn = db.begin_write()
    removed = sum(txn.delete("books", key) for key in range(1, total + 1, 3))
    txn.commit(False)
    compacted = db.compact()
    print(f"deleted {removed} books; compact: {compacted['bytes_before'] // 1024} KiB -> "
          f"{compacted['bytes_after'] // 1024} KiB, {compacted['pages_moved']} pages moved")
    print(f"check after compact: ok={db.check()['ok']}")

    step("back up under a new password")
    backup_path = os.path.join(workdir, "library-backup.tamsor")
    backup = db.backup(backup_path, password="a new password")
    print(f"backup of commit {backup['commit_id']}: {backup['trees']} trees, {backup['entries']} entries, "
          f"{backup['bytes'] // 1024} KiB")
    copy = _native.open(backup_path, password="a new password", schema=schema(2, "published"), create=False)
    read = copy.begin_read()
    print(f"the backup opens with the new password and holds {read.count('books', _native.parse_query(''), ())} books")
    read.end()
    copy.close()
    db.close()

    step("salvage a deliberately damaged copy")
    damaged = os.path.join(workdir, "damaged.tamsor")
    with open(backup_path, "rb") as source:
        data = bytearray(source.read())
    pages = len(data) // 4096
    for page in rng.sample(range(2, pages), 3):
        data[page * 4096 + 100 : page * 4096 + 140] = os.urandom(40)
    with open(damaged, "wb") as target:
        target.write(data)
    rescued = os.path.join(workdir, "rescued.tamsor")
    report = _native.salvage(damaged, rescued, password="a new password")
    print(f"salvage: whole={report['whole']}, {report['pages_damaged']} damaged pages of {report['pages_scanned']}, "
          f"{report['objects_dropped']} objects dropped, {report['entries']} entries kept")
    saved = _native.open(rescued, password="a new password", schema=schema(2, "published"), create=False)
    read = saved.begin_read()
    print(f"the rescued file checks ok={saved.check()['ok']} and holds "
          f"{read.count('books', _native.parse_query(''), ())} books")
    read.end()
    saved.close()


if __name__ == "__main__":
    main()
