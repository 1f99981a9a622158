"""Small tools the tests share: exceptions, notes and the record encoding."""

import struct

from tamsor import TamsorError


class Boom(Exception):
    """Raised by test objects from inside a conversion."""


class FloatRaising(float):
    """A float whose conversion raises `raises` (by default Boom("float"))."""

    def __new__(cls, value=1.0, raises=None):
        self = super().__new__(cls, value)
        self.raises = raises if raises is not None else Boom("float")
        return self

    def __float__(self):
        raise self.raises


class ListRaising(list):
    """A list whose iteration raises Boom("iter")."""

    def __iter__(self):
        raise Boom("iter")


def make(cls, **attributes):
    """An instance of `cls` with the given attributes, made without running
    the class's __new__ or __init__ (as the module makes the ones it reads)."""
    obj = object.__new__(cls)
    obj.__dict__.update(attributes)
    return obj


def notes_of(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def field(name, mode="required", type_="int", default=None, indexed=False, unique=False):
    """One field of a NativeSchema collection, as the tuple it takes."""
    return (name, mode, type_, default, indexed, unique)


def assert_refused(excinfo, code, message):
    """The module's own refusal: a TamsorError without a note."""
    assert type(excinfo.value) is TamsorError
    assert excinfo.value.args == (code, message)
    assert notes_of(excinfo) == []


# ---- The record encoding, written independently of the engine -------------


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def zigzag(n):
    return ((n << 1) ^ (n >> 63)) & 0xFFFFFFFFFFFFFFFF


class Link:
    def __init__(self, key):
        self.key = key


class Raw:
    """Bytes written as they stand, in place of a tagged value."""

    def __init__(self, data):
        self.data = data


class Embedded:
    """An embedded record: (field id, value) pairs in the order given."""

    def __init__(self, fields):
        self.fields = fields


def tagged(value):
    """One tagged record value."""
    if isinstance(value, Raw):
        return value.data
    if value is True:
        return b"\x03"
    if value is False:
        return b"\x02"
    if isinstance(value, int):
        return b"\x04" + varint(zigzag(value))
    if isinstance(value, float):
        return b"\x05" + struct.pack("<d", value)
    if isinstance(value, str):
        data = value.encode()
        return b"\x06" + varint(len(data)) + data
    if isinstance(value, bytes):
        return b"\x07" + varint(len(value)) + value
    if isinstance(value, list):
        return b"\x08" + varint(len(value)) + b"".join(tagged(v) for v in value)
    if isinstance(value, Embedded):
        data = record(value.fields)
        return b"\x09" + varint(len(data)) + data
    if isinstance(value, Link):
        return b"\x0a" + tagged(value.key)
    raise TypeError(value)


def record(fields, count=None):
    """A record of (field id, value) pairs, in the order given; `count`
    overrides the field count written in front."""
    out = bytearray(varint(len(fields) if count is None else count))
    for field_id, value in fields:
        out += varint(field_id) + tagged(value)
    return bytes(out)
