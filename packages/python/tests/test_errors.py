import os
import shutil
import tempfile

import pytest

from tamsor import TamsorError, _native
from test_module import run_python

CODES = [
    ("IO", "I/O error on `/data/x.db`: Input/output error (os error 5)"),
    ("NOT_FOUND", "no database exists at `/data/x.db`"),
    ("NOT_A_DATABASE", "`/data/x.db` is not a Tamsor database"),
    (
        "UNSUPPORTED_FORMAT_VERSION",
        "`/data/x.db` uses format version 9, which this build does not read; the newest it reads is 6",
    ),
    ("CORRUPTED", "`/data/x.db` is damaged: page 3: a bad tag"),
    ("INVALID_ARGUMENT", "a message"),
    ("CLOSED", "the database has been closed"),
    (
        "BUSY",
        "`/data/x.db` stayed busy for longer than the busy timeout: another write transaction held it, "
        "another process was recovering it, or salvage needed it alone",
    ),
    ("SYNC_FAILED", "a sync of `/data/x.db` failed, so the last commit's outcome is unknown; open the database again"),
    ("KEY_REQUIRED", "`/data/x.db` is encrypted; open it with its key or password"),
    ("WRONG_KEY", "the key or password does not open `/data/x.db`"),
    (
        "UNSUPPORTED_FILE_SYSTEM",
        "`/data/x.db` is on a network file system, or on one whose file locks do not work; "
        "a database has to be on a local disk",
    ),
    ("SCHEMA_MISMATCH", "a mismatch"),
    ("SCHEMA_TOO_NEW", "the file holds schema version 3, newer than the version 2 declared"),
    ("DUPLICATE_KEY", "a duplicate"),
    ("INVALID_QUERY", "invalid query: a query"),
    ("MIGRATION_FAILED", "migration failed: a step"),
    ("INTERNAL", "internal error, which is a bug in Tamsor: a bug"),
]


@pytest.mark.parametrize("position, code, message", [(i, c, m) for i, (c, m) in enumerate(CODES)])
def test_every_engine_error_is_a_tamsor_error_with_its_code_and_text(nt, position, code, message):
    with pytest.raises(TamsorError) as excinfo:
        nt.raise_engine_error(position)
    assert excinfo.value.args == (code, message)
    assert not hasattr(excinfo.value, "__notes__")


def test_a_stored_object_that_cannot_be_read_names_the_collection(nt):
    with pytest.raises(TamsorError) as excinfo:
        nt.raise_corrupted_object()
    assert excinfo.value.args == ("CORRUPTED", "`/data/x.db` is damaged: an object of `users`: a record ends early")


@pytest.mark.parametrize(
    "how, exception", [("invariant", BaseException), ("memory", MemoryError)], ids=["invariant", "memory"]
)
def test_a_cpp_exception_escaping_a_body(nt, how, exception):
    with pytest.raises(exception) as excinfo:
        nt.fail_inside(how)
    if how == "invariant":
        # Handlers of Exception must not swallow a broken invariant.
        assert not isinstance(excinfo.value, Exception)
        assert type(excinfo.value).__bases__ == (BaseException,)
        assert str(excinfo.value) == "a broken invariant"


LOOKUP = """
import tamsor._native as n
def failure():
    try:
        n.parse_query("a ==")
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
"""


def test_error_class_lookup_failures_are_raised_and_retried():
    out = run_python(
        LOOKUP
        + """
import types
sys.modules["tamsor._errors"] = None
print(failure())
fake = types.ModuleType("tamsor._errors")
fake.TamsorError = 5
sys.modules["tamsor._errors"] = fake
print(failure())
class NotAnException:
    pass
fake.TamsorError = NotAnException
print(failure())
del sys.modules["tamsor._errors"]
print(failure())
fake.TamsorError = ValueError
print(failure())
"""
    )
    assert out.splitlines() == [
        "ModuleNotFoundError: import of tamsor._errors halted; None in sys.modules",
        "TypeError: 'int' object is not an instance of 'type'",
        "TypeError: 'NotAnException' is not a subclass of 'BaseException'",
        "TamsorError: INVALID_QUERY: invalid query: at character 5: expected a value, found the end",
        # Once found, the class is kept for the life of the process.
        "TamsorError: INVALID_QUERY: invalid query: at character 5: expected a value, found the end",
    ]


# What the process itself lacks while hashing a password (the memory its parameters ask for, or the threads
# that a parallelism above 1 starts) says nothing of the file or the password: on every route that hashes it
# is an IO error with the system's reason, never CORRUPTED, WRONG_KEY or INTERNAL, and the file is left as it
# was. Each case runs in a fresh interpreter that takes the limit after its setup (take_limit below).
HASHING_LIMITS = {
    # limit: (parameters of the file and of the routes, the system's reason)
    "memory": ((262144, 1, 1), "Cannot allocate memory (os error 12)"),  # 256 MiB
    "threads": ((64, 1, 4), "Resource temporarily unavailable (os error 11)"),
}
TAKE_LIMIT = """
def take_limit(limit):
    if limit == "memory":  # 128 MiB above what the process has mapped
        size = os.sysconf("SC_PAGESIZE") * int(open("/proc/self/statm").read().split()[0]) + (128 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (size, size))
    else:  # no thread can start; root drops to `nobody` first, since root's own are never counted
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
"""
# route: (the setup before the limit, the call under it, the path its error names)
HASHING_ROUTES = {
    "open": ("", "_native.open(path, password='pw')", "path"),
    "second open": ("db = _native.open(path, password='pw')", "_native.open(path, password='pw')", "path"),
    "create": ("", "_native.open(other, password='pw', password_hashing=hashing)", "other"),
    "set_password": ("db = _native.open(path, password='pw', password_hashing=hashing)", "db.set_password('new')",
                     "path"),
    "backup": ("db = _native.open(path, password='pw')",
               "db.backup(other, password='new', password_hashing=hashing)", "other"),
}


@pytest.mark.parametrize("route", HASHING_ROUTES)
@pytest.mark.parametrize("limit", HASHING_LIMITS)
def test_password_hashing_without_the_process_resources_is_an_io_error(limit, route):
    if limit == "memory" and "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator reserves far more address space than the limit")
    hashing, reason = HASHING_LIMITS[limit]
    setup, call, named = HASHING_ROUTES[route]
    # Not below pytest's own temporary folder, which an unprivileged user cannot enter.
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o777)
        path, other = os.path.join(folder, "db"), os.path.join(folder, "other")
        _native.open(path, password="pw", password_hashing=hashing).close()
        os.chmod(path, 0o666)
        with open(path, "rb") as file:
            before = file.read()
        outcome = run_python(TAKE_LIMIT + f"""
import os, resource
from tamsor import TamsorError, _native
path, other, hashing = {path!r}, {other!r}, {hashing!r}
{setup}
take_limit({limit!r})
try:
    {call}
except TamsorError as error:
    print(error.args)
""")
        shown = path if named == "path" else other
        assert outcome == repr(("IO", f"I/O error on `{shown}`: {reason}"))
        with open(path, "rb") as file:
            assert file.read() == before
        assert sorted(os.listdir(folder)) == ["db"]
        # Where the process has what the hashing needs, the file opens as it is.
        _native.open(path, password="pw").close()
    finally:
        shutil.rmtree(folder)
