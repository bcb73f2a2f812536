"""The Python example of the README's usage section, as the tests run and type-check it."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def readme_example():
    """The first python code block after the heading "## Usage"."""
    usage = README.read_text(encoding="utf-8").split("\n## Usage\n", 1)[1]
    match = re.search(r"^```python\n(.*?)^```$", usage, flags=re.S | re.M)
    assert match, "README: no python block in the usage section"
    return match.group(1)


def readme_printed_lines():
    """The lines the README says the example prints, each between backticks after "It prints lines such as"."""
    usage = README.read_text(encoding="utf-8").split("\n## Usage\n", 1)[1]
    sentence = usage.split("It prints lines such as", 1)[1].split(".\n", 1)[0]
    return re.findall(r"`([^`]+)`", sentence)
