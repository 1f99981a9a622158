"""Mistakes a user makes with the module, each of which the stubs let the type
checker refuse. Every line marked `# rejected: <mypy error code>` must be
refused, with that code, and no other line may be. Never run: it is only
type-checked (test_typing.py)."""

from tamsor import TamsorError, _native


class Book:
    def __init__(self, title: str, year: int) -> None:
        self.title = title
        self.year = year


class Author:
    def __init__(self, name: str) -> None:
        self.name = name


# Schema fields: (name, mode, type, default, indexed, unique).
_native.NativeSchema(1, [("books", [("title", "requried", "string", None, False, False)])])  # rejected: list-item
_native.NativeSchema(1, [("books", [("title", "required", "str", None, False, False)])])  # rejected: list-item
_native.NativeSchema(1, [("books", [("author", "required", ("key", "authors"), None, False, False)])])  # rejected: list-item
_native.NativeSchema(1, [("books", [("title", "required", "string", None, False)])])  # rejected: list-item
_native.NativeSchema(1, [("books", [("title", "required", "string", None, 0, 0)])])  # rejected: list-item

# Layout fields: (attribute, stored name, kind).
_native.Layout(Book, [("title", "title", "string")])  # rejected: list-item
_native.Layout(Book, [("author", "author", ("link", "authors"))])  # rejected: list-item
_native.Layout(Book, [("title", "str")])  # rejected: list-item
BOOK = _native.Layout(Book, [("title", "title", "str"), ("year", "year", "int")])

opened = _native.open("library.tamsor", key="not bytes")  # rejected: arg-type
opened.begin_read()  # rejected: union-attr
db = _native.open("library.tamsor", migrations=[(2, [], [], [])])  # rejected: list-item
_native.open("library.tamsor", migrations=[(2, [], [], "old", [])])  # rejected: list-item
_native.open("library.tamsor", password_hashing=[19456, 2, 1])  # rejected: arg-type
assert isinstance(db, _native.NativeDatabase)

txn = db.begin_write()
txn.insert("books", BOOK, Author("Ursula"))  # rejected: misc
txn.commit()  # rejected: call-arg
query = _native.parse_query("year >= $0")
txn.find("books", BOOK, "year >= $0", (1960,))  # rejected: arg-type
txn.find("books", BOOK, query, [1960])  # rejected: arg-type
txn.find("books", BOOK, query, ([1960, 1970],))  # rejected: arg-type
txn.count("books", query, ((1960, 1970),))  # rejected: arg-type
txn.count("books", query, 1960)  # rejected: arg-type
txn.get("books", BOOK, 1).title  # rejected: union-attr
first: Author | None = txn.find_one("books", BOOK, query, (1960,))  # rejected: assignment
txn.get("books", BOOK, 1.5)  # rejected: arg-type

# Filter tuples: (0, opcode, path, values), (1, children), (2, children), (3, child).
_native.compile_query("books", (0, 4, "year", (1960,)), [], 0, None)  # rejected: arg-type
_native.compile_query("books", (0, 3, ("year",), (1960,)), [], 0, None)  # rejected: arg-type
_native.compile_query("books", (0, 16, ("year",), (1960,)), [], 0, None)  # rejected: arg-type
_native.compile_query("books", (0, 4, ("year",), (None,)), [], 0, None)  # rejected: arg-type
_native.compile_query("books", (0, 4, ("year",), 1960), [], 0, None)  # rejected: arg-type
_native.compile_query("books", (1, [(0, 4, ("year",), (1960,))]), [], 0, None)  # rejected: arg-type
_native.compile_query("books", None, [("year", True)], 0, None)  # rejected: list-item
_native.compile_query("books", None, [(("year",), "DESC")], 0, None)  # rejected: list-item

# The report dicts.
report = db.check()
report["pages"]  # rejected: typeddict-item
compacted = db.compact()
compacted["bytes"]  # rejected: typeddict-item
rescued = _native.salvage("damaged.tamsor", "rescued.tamsor")
commit: int = rescued["commit_id"]  # rejected: assignment

# The exception's code and message are strs.
try:
    db.sync()
except TamsorError as error:
    code_number: int = error.code  # rejected: assignment
    error.message.decode()  # rejected: attr-defined
