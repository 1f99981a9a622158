"""Type stubs of the extension module tamsor._native.

Besides the module's twelve attributes, this file names the shapes its
arguments and results take: the field tuples of a schema and of a layout, the
filter tuples of `compile_query`, the migration tuple and the report dicts.
Those names exist for the type checker only (they are not attributes of the
module): import them under `typing.TYPE_CHECKING`. `Layout` is generic here
alone, so that `get` and `find` return instances of the layout's class:
`Layout[Book]` is an annotation for the type checker, not a runtime value.
"""

from collections.abc import Iterable, Sequence
from os import PathLike
from typing import Any, Final, Generic, Literal, TypeAlias, TypedDict, TypeVar, final, type_check_only

__all__ = [
    "engine_version",
    "FORMAT_VERSION",
    "Layout",
    "NativeSchema",
    "Param",
    "NativeQuery",
    "compile_query",
    "parse_query",
    "NativeDatabase",
    "open",
    "salvage",
    "NativeTransaction",
]

_T = TypeVar("_T")

# A list or a tuple; a str, although a sequence of str, is refused where
# names are expected, and this spelling lets the type checker refuse it too.
Names: TypeAlias = list[str] | tuple[str, ...]

Path: TypeAlias = str | PathLike[str]
BytesLike: TypeAlias = bytes | bytearray | memoryview
Password: TypeAlias = str | BytesLike
# (memory in KiB, iterations, parallelism); (19456, 2, 1) by default.
PasswordHashing: TypeAlias = tuple[int, int, int]
# A primary key as the module returns it; it accepts the same three kinds.
Key: TypeAlias = int | str | bytes

# One value, as a query compares with it: what a query parameter takes.
Scalar: TypeAlias = None | bool | int | float | str | BytesLike
# A value the module stores: a list or a tuple is a list value.
Value: TypeAlias = Scalar | list[Value] | tuple[Value, ...]

# The schema's field types: "string" and ("link", collection) here, where a
# layout says "str" and "key".
SchemaTypeName: TypeAlias = Literal["bool", "int", "float", "string", "bytes"]
SchemaType: TypeAlias = (
    SchemaTypeName
    | tuple[Literal["link"], str]
    | tuple[Literal["list"], SchemaType]
    | tuple[Literal["object"], Sequence[SchemaField]]
)
# The module takes every mode but "key", "required" and "optional" as a
# field with a default (item 3); "default" is the one spelling of that mode
# the type checker accepts, so that a misspelt mode is caught.
FieldMode: TypeAlias = Literal["key", "required", "optional", "default"]
# (name, mode, type, default, indexed, unique)
SchemaField: TypeAlias = tuple[str, FieldMode, SchemaType, Value, bool, bool]
# (name, fields)
SchemaCollection: TypeAlias = tuple[str, Sequence[SchemaField]]

LayoutKindName: TypeAlias = Literal["bool", "int", "float", "str", "bytes", "key"]
LayoutKind: TypeAlias = LayoutKindName | tuple[Literal["list"], LayoutKind] | Layout[Any]
# (attribute name, stored field name, kind)
LayoutField: TypeAlias = tuple[str, str, LayoutKind]

# One version step: (version, collections renamed (old, new), fields renamed
# (collection, old, new), collections deleted, fields replaced (collection, field)).
Migration: TypeAlias = tuple[
    int,
    list[tuple[str, str]] | tuple[tuple[str, str], ...],
    list[tuple[str, str, str]] | tuple[tuple[str, str, str], ...],
    Names,
    list[tuple[str, str]] | tuple[tuple[str, str], ...],
]

# The filter tuples of compile_query. A test's opcode is 4 + the operator's
# code: 4 ==, 5 !=, 6 <, 7 <=, 8 >, 9 >=, 10 BETWEEN, 11 IN, 12 CONTAINS,
# 13 STARTSWITH, 14 ENDSWITH, 15 IS NULL.
Opcode: TypeAlias = Literal[4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]
Operand: TypeAlias = Param | bool | int | float | str | BytesLike
TestFilter: TypeAlias = tuple[Literal[0], Opcode, Names, tuple[Operand, ...]]
AndFilter: TypeAlias = tuple[Literal[1], tuple[Filter, ...]]
OrFilter: TypeAlias = tuple[Literal[2], tuple[Filter, ...]]
NotFilter: TypeAlias = tuple[Literal[3], Filter]
Filter: TypeAlias = TestFilter | AndFilter | OrFilter | NotFilter
# (path, descending)
SortKey: TypeAlias = tuple[Names, bool]
# The values of $0, $1, ... in order: always a tuple, () when there are none.
# A list or a tuple among them is refused when the query compares with it.
Parameters: TypeAlias = tuple[Scalar, ...]

@type_check_only
class CheckProblem(TypedDict):
    page: int | None
    tree: str | None
    message: str

@type_check_only
class CheckReport(TypedDict):
    ok: bool
    commit_id: int
    page_count: int
    pages_checked: int
    objects_checked: int
    problems: list[CheckProblem]

@type_check_only
class CompactReport(TypedDict):
    bytes_before: int
    bytes_after: int
    pages_moved: int

@type_check_only
class BackupReport(TypedDict):
    commit_id: int
    trees: int
    entries: int
    bytes: int

@type_check_only
class SalvageReport(TypedDict):
    whole: bool
    commit_id: int | None
    pages_scanned: int
    pages_damaged: int
    pages_unread: int
    entries_recovered: int
    values_lost: int
    objects_dropped: int
    trees: int
    entries: int
    bytes: int

def engine_version() -> str: ...

FORMAT_VERSION: Final[int]

@final
class Layout(Generic[_T]):
    # The module also takes both by keyword, as `class` and `fields`; `class`
    # cannot be written as a keyword argument, so the stub takes them by position.
    def __new__(cls, class_: type[_T], fields: Sequence[LayoutField], /) -> Layout[_T]: ...

@final
class NativeSchema:
    def __new__(cls, version: int, collections: Sequence[SchemaCollection]) -> NativeSchema: ...

@final
class Param:
    def __new__(cls, index: int) -> Param: ...
    @property
    def index(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class NativeQuery: ...

def compile_query(
    collection: str, filter: Filter | None, sort: Sequence[SortKey], offset: int, limit: int | None
) -> NativeQuery: ...
def parse_query(text: str) -> NativeQuery: ...
@final
class NativeDatabase:
    @property
    def is_open(self) -> bool: ...
    @property
    def page_size(self) -> int: ...
    @property
    def format_version(self) -> int: ...
    @property
    def is_encrypted(self) -> bool: ...
    def begin_read(self) -> NativeTransaction: ...
    def begin_write(self) -> NativeTransaction: ...
    def sync(self) -> None: ...
    def check(self) -> CheckReport: ...
    def upgrade_format(self) -> bool: ...
    def compact(self) -> CompactReport: ...
    def backup(
        self,
        path: Path,
        key: BytesLike | None = None,
        password: Password | None = None,
        password_hashing: PasswordHashing | None = None,
    ) -> BackupReport: ...
    def set_key(self, key: BytesLike) -> None: ...
    def set_password(self, password: Password) -> None: ...
    def close(self) -> None: ...

def open(
    path: Path,
    *,
    create: bool | None = None,
    page_size: int | None = None,
    busy_timeout: float | None = None,
    cache_size: int | None = None,
    schema: NativeSchema | None = None,
    migrations: Sequence[Migration] = ...,
    key: BytesLike | None = None,
    password: Password | None = None,
    password_hashing: PasswordHashing | None = None,
    upgrade_format: bool | None = None,
) -> NativeDatabase | NativeTransaction: ...
def salvage(
    source: Path, target: Path, *, key: BytesLike | None = None, password: Password | None = None, busy_timeout: float | None = None
) -> SalvageReport: ...
@final
class NativeTransaction:
    @property
    def is_open(self) -> bool: ...
    def get(self, collection: str, layout: Layout[_T], key_value: Key) -> _T | None: ...
    def find(self, collection: str, layout: Layout[_T], query: NativeQuery, parameters: Parameters) -> list[_T]: ...
    def find_one(self, collection: str, layout: Layout[_T], query: NativeQuery, parameters: Parameters) -> _T | None: ...
    def count(self, collection: str, query: NativeQuery, parameters: Parameters) -> int: ...
    def insert(self, collection: str, layout: Layout[_T], object: _T) -> Key: ...
    def insert_many(self, collection: str, layout: Layout[_T], objects: Iterable[_T]) -> list[Key]: ...
    def put(self, collection: str, layout: Layout[_T], object: _T) -> Key: ...
    def put_many(self, collection: str, layout: Layout[_T], objects: Iterable[_T]) -> list[Key]: ...
    def update(self, collection: str, layout: Layout[Any], key_value: Key, changes: dict[str, Any]) -> bool: ...
    def delete(self, collection: str, key_value: Key) -> bool: ...
    def commit(self, deferred: bool) -> None: ...
    def end(self) -> None: ...
    @property
    def previous_version(self) -> int: ...
    @property
    def version(self) -> int: ...
    def next_step(self) -> int | None: ...
    def previous_keys(self, collection: str) -> list[Key]: ...
    def previous(self, collection: str, key_value: Key) -> dict[str, Any] | None: ...
    def finish(self) -> NativeDatabase: ...
