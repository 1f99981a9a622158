"""Every python block of the README and of docs/ runs against the module, so
the documents cannot drift from what the module does."""

import os
import subprocess
import sys

import pytest

from doc_blocks import PACKAGE_DIR, blocks, documents, script


@pytest.mark.parametrize("document", documents(), ids=lambda p: p.name)
def test_document_runs(document, tmp_path):
    assert any(language == "python" for language, _, _ in blocks(document)), "no python block"
    program = tmp_path / f"{document.stem}.py"
    program.write_text(script(document))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    # In a directory of its own, so that files the examples make go nowhere else;
    # in a process of its own, so that an example that forks or leaves threads
    # touches no other test.
    workdir = tmp_path / "run"
    workdir.mkdir()
    result = subprocess.run(
        [sys.executable, str(program)], cwd=workdir, env=env, capture_output=True, text=True, timeout=300
    )
    # The traceback names the program's lines, which are the document's.
    assert result.returncode == 0, f"{document.name}:\n{result.stdout}\n{result.stderr}"


def test_every_fence_names_its_language():
    for document in documents():
        for language, first, _ in blocks(document):
            assert language, f"{document.name}:{first - 1}"
