"""Loading several builds of the extension module into one process, so that
a benchmark can run them side by side."""

from __future__ import annotations

import importlib.machinery
import importlib.util


def load_native(path: str, label: str):
    """The module in `path` (a build's _native file), loaded under a name of
    its own: builds loaded this way share nothing, not even their types."""
    name = f"tamsor_{len(label)}_{abs(hash((path, label)))}._native"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def parse_builds(arguments: list[str] | None) -> list[tuple[str, str]]:
    """LABEL=PATH arguments as (label, path) pairs."""
    builds = []
    for argument in arguments or []:
        label, sep, path = argument.partition("=")
        if not sep or not label or not path:
            raise SystemExit(f"--build takes LABEL=PATH, not {argument!r}")
        builds.append((label, path))
    return builds
