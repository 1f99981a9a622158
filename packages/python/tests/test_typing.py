"""The type stubs under a type checker: the examples of the README and docs/
pass mypy --strict, and a file of mistakes is refused line by line."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import PACKAGE_DIR, documents, script

MISTAKES = Path(__file__).with_name("typecheck") / "mistakes.py"
MARK = re.compile(r"#\s*rejected:\s*([\w-]+)")
REPORT = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+):(?:\d+:)? error: .*\[(?P<code>[\w-]+)\]$")

pytest.importorskip("mypy")


def mypy(files, tmp_path):
    env = dict(os.environ, MYPYPATH=str(PACKAGE_DIR))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-color-output", "--no-error-summary",
         "--cache-dir", str(tmp_path / "mypy-cache"), *map(str, files)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    errors = {}
    for line in result.stdout.splitlines():
        found = REPORT.match(line)
        if found:
            errors.setdefault((Path(found["file"]).name, int(found["line"])), set()).add(found["code"])
    return result, errors


def test_documents_pass_the_type_checker(tmp_path):
    files = []
    for document in documents():
        program = tmp_path / f"doc_{document.stem.lower()}.py"
        program.write_text(script(document))
        files.append(program)
    result, errors = mypy(files, tmp_path)
    # Line numbers are the documents' own (doc_readme.py:12 is README.md:12).
    assert not errors and result.returncode == 0, result.stdout + result.stderr


def test_mistakes_are_refused(tmp_path):
    expected = {}
    for number, line in enumerate(MISTAKES.read_text().splitlines(), 1):
        mark = MARK.search(line)
        if mark:
            expected[(MISTAKES.name, number)] = mark.group(1)
    assert len(expected) >= 15
    result, errors = mypy([MISTAKES], tmp_path)
    missed = sorted(line for key, line in ((k, k[1]) for k in expected) if key not in errors)
    extra = sorted(key[1] for key in errors if key not in expected)
    wrong_code = sorted(key[1] for key, code in expected.items() if key in errors and code not in errors[key])
    assert not missed, f"mistakes mypy let through, lines {missed}\n{result.stdout}"
    assert not extra, f"lines refused that hold no mistake: {extra}\n{result.stdout}"
    assert not wrong_code, f"refused for another reason, lines {wrong_code}\n{result.stdout}"
