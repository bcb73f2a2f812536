"""Type checkers see the module through its stub: a user's script type-checks with the module's real types, wrong
uses are reported, and stubtest finds stub and module in agreement.

mypy finds the stub as the stub-only package _tanvor_core-stubs on the interpreter's sys.path. The wheel installs
it into site-packages beside the module; the build tree holds it beside the module as well, so with the build
tree on PYTHONPATH, as `make test` and `make test-asan` run the tests, mypy and stubtest find it the same way.
They run in a subprocess with this process's environment and the directory of the module under test first on
PYTHONPATH, from a directory of their own, so that nothing of the checkout stands in for the stub."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import _tanvor_core as tc
from readme_code import readme_example

# A line on which mypy must report errors ends in "# E: " and their codes in column order, comma-separated; a
# reveal_type line ends in "# R: " and the type. mypy must report nothing else.
WRONG_USES = """\
import numpy as np
import _tanvor_core as tc

X = np.zeros((4, 2))
y = np.array([0, 1, 0, 1])
flags = np.zeros(2, dtype=np.uint8)
td = tc.prepare_transactions(X, y, -1, ["a", "b"], flags, flags, None)
patterns = tc.mine_patterns(td, y, 2, 5, 2, 0.0)
reveal_type(patterns)  # R: list[_tanvor_core.PatternEntry]
reveal_type(patterns[0].items)  # R: list[int]
fit = tc.prepare_and_mine_l1(X, y, 4, None, flags, flags, None)
reveal_type(fit.adaptive_cols)  # R: list[_tanvor_core.ColAdaptResult]
tc.mine_patterns(td, y, 2, "5", 2, 0.0)  # E: arg-type
tc.build_train_matrix(patterns, td)  # E: arg-type, arg-type
label: int = td.item_map[1]  # E: assignment
patterns[0].items = [1]  # E: misc
tc.PatternEntry(1.0, [1], 0.5)  # E: arg-type, arg-type, arg-type
tc.mine_patterns_l2(td, y, 2, 5, 0.0, timeout=1.0)  # E: call-arg
"""

MYPY_LINE = re.compile(r"^[^:]+:(\d+):\d+: (error|note): (.*?)(?:  \[([\w-]+)\])?$")


@pytest.fixture(scope="module")
def run_tool(tmp_path_factory):
    """Runs `python -m <args>` in a directory of its own; mypy's cache is shared by the runs of this module."""
    work = tmp_path_factory.mktemp("type_check")
    module_dir = str(pathlib.Path(tc.__file__).resolve().parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))

    def run(*args):
        return subprocess.run(
            [sys.executable, "-m", *args], cwd=work, env=env, capture_output=True, text=True, timeout=600
        )

    def mypy(name, source):
        (work / name).write_text(source, encoding="utf-8")
        flags = ["--strict", "--show-column-numbers", "--no-error-summary", "--no-pretty", "--cache-dir", "cache"]
        return run("mypy", *flags, name)

    run.mypy = mypy
    return run


def mypy_findings(output):
    """(line, "E", code) per error and (line, "R", type) per revealed type; other notes are dropped."""
    findings = []
    for text in output.splitlines():
        match = MYPY_LINE.match(text)
        assert match, f"unexpected mypy output: {text}"
        line, kind, message, code = int(match[1]), match[2], match[3], match[4]
        if kind == "error":
            findings.append((line, "E", code))
        elif message.startswith("Revealed type is "):
            findings.append((line, "R", message.removeprefix("Revealed type is ").strip('"')))
    return findings


def marked_findings(source):
    findings = []
    for number, text in enumerate(source.splitlines(), start=1):
        mark = re.search(r"# ([ER]): (.+)$", text)
        if mark:
            values = mark[2].split(", ") if mark[1] == "E" else [mark[2]]
            findings += [(number, mark[1], value) for value in values]
    return findings


def test_readme_example_type_checks_strictly(run_tool):
    result = run_tool.mypy("readme_example.py", readme_example())
    assert result.returncode == 0, result.stdout + result.stderr


def test_wrong_uses_are_reported_with_real_types(run_tool):
    # Without the stub every name would be Any: no error, and "Any" revealed.
    result = run_tool.mypy("wrong_uses.py", WRONG_USES)
    assert result.returncode == 1, result.stdout + result.stderr
    assert mypy_findings(result.stdout) == marked_findings(WRONG_USES), result.stdout


def test_stubtest_finds_stub_and_module_in_agreement(run_tool):
    result = run_tool("mypy.stubtest", "_tanvor_core")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout
