"""Every example in the README runs as written, one block after another, in
one empty folder, as a newcomer would run them.

Fenced blocks are taken in order: ``python`` blocks run with this
interpreter, ``sh`` blocks with bash (stopping at the first failing line),
``toml`` and ``c`` blocks are saved under the name their first line gives
(``# scene.toml``, ``/* capture.c ...``) for the blocks after them. A block
preceded by ``<!-- skip-example -->`` is shown, not run: it needs root, an
extra that the tests do not install, or a server. Other fences (json, text)
are not examples.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from kestrix.wfm.synth.example import EXAMPLE

ROOT = Path(__file__).resolve().parents[2]
FENCE = re.compile(r"(<!-- skip-example -->[ \t]*\n)?^```(\w*)[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)
NAMED = {"toml": re.compile(r"#\s*([\w.-]+\.toml)"), "c": re.compile(r"/\*\s*([\w.-]+\.c)\b")}


def blocks(text):
    """(line, language, body, skipped) for every fenced block."""
    for m in FENCE.finditer(text):
        yield text.count("\n", 0, m.start(2)) + 1, m.group(2), m.group(3), bool(m.group(1))


def env():
    pkg = Path(__import__("kestrix.wfm").wfm.__file__).resolve().parents[2]
    bin_dir = str(Path(sys.executable).parent)
    return dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                PYTHONPATH=os.pathsep.join([str(pkg), os.environ.get("PYTHONPATH", "")]))


def run_block(line, lang, body, folder):
    if lang in NAMED:
        m = NAMED[lang].match(body)
        assert m, f"README.md:{line}: a {lang} block names its file in its first line"
        (folder / m.group(1)).write_text(body)
        return
    if lang == "python":
        cmd = [sys.executable, "-c", body]
    elif lang == "sh":
        cmd = ["bash", "-e", "-o", "pipefail", "-c", body]
    else:
        return
    p = subprocess.run(cmd, cwd=folder, env=env(), capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, f"README.md:{line} ({lang}) failed:\n{p.stdout}{p.stderr}"


def test_readme_examples_run_in_order(tmp_path):
    pytest.importorskip("sigmf")  # the README shows other tools reading the files
    text = (ROOT / "README.md").read_text()
    ran = 0
    for line, lang, body, skipped in blocks(text):
        if not skipped:
            run_block(line, lang, body, tmp_path)
            ran += lang in ("python", "sh")
    assert ran >= 6


def test_readme_plan_is_the_example_plan_and_every_extra_is_named_one_way():
    text = (ROOT / "README.md").read_text()
    plans = [body for _, lang, body, _ in blocks(text) if lang == "toml"]
    assert plans == [EXAMPLE]
    extras = re.findall(r"^(\w+) = \[", (ROOT / "pyproject.toml").read_text().split("[project.optional-dependencies]")[1]
                        .split("\n[")[0], re.M)
    assert extras and all(f"pip install 'kestrix-wfm[{e}]'" in text for e in extras)
    hints = set(re.findall(r"pip install '?([\w.-]+\[\w+\])", text))
    assert all(h.startswith(("kestrix-wfm[", ".[")) for h in hints)


def test_skip_marks_and_names_are_read_as_documented():
    text = ("<!-- skip-example -->\n```sh\nfalse\n```\n\n```toml\n# a.toml: x\nk = 1\n```\n"
            "```json\n{}\n```\n")
    assert [(lang, skipped) for _, lang, _, skipped in blocks(text)] == [("sh", True), ("toml", False),
                                                                          ("json", False)]
