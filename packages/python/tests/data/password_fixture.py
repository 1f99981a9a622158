"""The committed file password_default_hashing.tamsor: a database made under a
password with the default password hashing (19,456 KiB, 2 iterations, 1 lane)
and pages of 4096 bytes, holding the objects below. test_database.py opens a
copy of it with the password and reads them back, so that a build whose key
derivation differs from the one that made the file (parameters swapped,
another Argon2 variant) is caught: it would refuse the file as WRONG_KEY.

The file was made once, by the build of the commit that added it:

    tools/dev tools/build-module
    tools/dev env PYTHONPATH=packages/python python3 packages/python/tests/data/password_fixture.py

Run again, this script refuses to replace the file: the point of the fixture is
that it comes from an earlier build. To make a new one, remove the old one
first, and say why in the commit.
"""

import pathlib
import sys

from tamsor import _native

FILE = pathlib.Path(__file__).with_name("password_default_hashing.tamsor")
PASSWORD = "fixture pässword"
PAGE_SIZE = 4096


def field(name, mode="required", type_="int", default=None, indexed=False, unique=False):
    return (name, mode, type_, default, indexed, unique)


SCHEMA = _native.NativeSchema(
    1,
    [
        (
            "notes",
            [
                field("slug", "key", "string"),
                field("rank", "required", "int", indexed=True),
                field("weight", "optional", "float"),
                field("tags", "default", ("list", "string"), []),
                field("body", "optional", "bytes"),
            ],
        )
    ],
)


class Note:
    pass


LAYOUT = _native.Layout(
    Note,
    [
        ("slug", "slug", "str"),
        ("rank", "rank", "int"),
        ("weight", "weight", "float"),
        ("tags", "tags", ("list", "str")),
        ("body", "body", "bytes"),
    ],
)

# The objects the file holds, by primary key.
NOTES = {
    "alpha": {"slug": "alpha", "rank": 1, "weight": 0.5, "tags": ["a", "é"], "body": b"\x00\x01"},
    "beta": {"slug": "beta", "rank": -7, "weight": None, "tags": [], "body": None},
    "gamma": {"slug": "gamma", "rank": 2**62, "weight": -1e300, "tags": ["x", "y", "z"], "body": b"gamma"},
}


def note(values):
    obj = object.__new__(Note)
    obj.__dict__.update(values)
    return obj


def make(path):
    if path.exists():
        sys.exit(f"{path} exists; remove it first to make a new one")
    db = _native.open(str(path), password=PASSWORD, page_size=PAGE_SIZE, schema=SCHEMA)
    txn = db.begin_write()
    txn.insert_many("notes", LAYOUT, [note(values) for values in NOTES.values()])
    txn.commit(False)
    db.close()


if __name__ == "__main__":
    make(FILE)
