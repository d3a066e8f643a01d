"""The README's Python example prints what the README shows, against the simulator."""

import os
import re
from pathlib import Path

from conftest import run_python

README = Path(os.environ.get("ULTRASOUND_README", Path(__file__).resolve().parents[2] / "README.md"))


def test_readme_example_prints_what_it_shows():
    section = README.read_text().split("## From Python", 1)[1]
    example, shown = re.search(r"```python\n(.*?)```.*?```\n(.*?)```", section, re.S).groups()
    done = run_python(example, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
