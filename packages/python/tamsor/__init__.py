"""Tamsor: an embedded document database for Python programs."""

from tamsor._errors import TamsorError
from tamsor._native import FORMAT_VERSION, engine_version

__all__ = ["FORMAT_VERSION", "TamsorError", "engine_version"]
