"""ultrasound.__version__ is the loaded library's version, which is the header's."""

import os
import re
from pathlib import Path

import ultrasound
import ultrasound._ultrasound

HEADER = Path(os.environ.get("ULTRASOUND_HEADER", Path(__file__).resolve().parents[2] / "include" / "ultrasound" / "version.h"))


def test_version_is_the_headers():
    parts = dict(re.findall(r"^#define ULTRASOUND_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", HEADER.read_text(), re.M))
    assert ultrasound.__version__ == f"{parts['MAJOR']}.{parts['MINOR']}.{parts['PATCH']}"
    # Asked of the library at import, not written into the package.
    assert ultrasound.__version__ == ultrasound._ultrasound.__version__
    assert ultrasound.__version__ not in Path(ultrasound.__file__).read_text()
