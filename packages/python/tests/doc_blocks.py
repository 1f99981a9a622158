"""The code blocks of the README and of docs/, as the tests run and type-check
them.

A block fenced as ```python runs; a block fenced with any other language (sh,
text, ...) is shown only; a fence without a language is refused, so that no
block is left out by accident. The python blocks of one document run in order,
as one program: a later block uses what an earlier one defined.
"""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
PACKAGE_DIR = ROOT / "packages" / "python"
FENCE = re.compile(r"^(`{3,})(.*)$")


def documents():
    """The README and every Markdown file of docs/, in a fixed order."""
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def blocks(path):
    """(language, first line number of the code, code lines) of every fenced
    block of a Markdown file; line numbers count from 1."""
    out = []
    lines = path.read_text().splitlines()
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        fence, language = opening.group(1), opening.group(2).strip()
        start = index + 1
        index = start
        while index < len(lines) and lines[index].rstrip() != fence:
            index += 1
        if index == len(lines):
            raise ValueError(f"{path}:{start}: a code block does not end")
        out.append((language, start + 1, lines[start:index]))
        index += 1
    return out


def script(path):
    """The python blocks of a document as one program whose line numbers are
    the document's: every other line is left blank."""
    lines = path.read_text().splitlines()
    program = [""] * len(lines)
    for language, first, code in blocks(path):
        if not language:
            raise ValueError(f"{path}:{first - 1}: a code block names no language")
        if language == "python":
            program[first - 1 : first - 1 + len(code)] = code
    return "\n".join(program) + "\n"
