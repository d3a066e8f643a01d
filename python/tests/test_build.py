"""pip install without the SDK: the wheel backend's first line names the package to
install, and no traceback follows to bury it."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1]


COMPILER = shutil.which(os.environ.get("CXX", "c++"))


@pytest.mark.skipif(not shutil.which("cmake") or not COMPILER, reason="the backend builds with CMake and g++")
def test_without_the_sdk_the_build_says_what_to_install_first(tmp_path):
    nowhere = tmp_path / "empty-prefix"
    nowhere.mkdir()
    # Only the empty prefix is searched, whatever this machine has installed; the tools
    # named, since PATH is not searched either.
    args = (f"-DCMAKE_PREFIX_PATH={nowhere} -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF "
            "-DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "
            f"-DCMAKE_CXX_COMPILER={COMPILER} -DCMAKE_MAKE_PROGRAM={shutil.which('make') or shutil.which('ninja')}")
    # Nor is a sanitizer the suite may preload: CMake and the compiler would crawl under it.
    env = {k: v for k, v in os.environ.items()
           if k not in ("CMAKE_PREFIX_PATH", "ultraSound_SDK_DIR", "LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")}
    code = ("import sys, ultrasound_build\n"
            "ultrasound_build.build_wheel(sys.argv[1], {'cmake-args': sys.argv[2]})")
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path), args], cwd=PACKAGE / "_build", env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 1
    first, *rest = done.stderr.splitlines()
    assert first == ("the ultraSound SDK was not found: install libultrasound-sdk-dev "
                     "(or set CMAKE_PREFIX_PATH to where it is installed)")
    assert "Traceback" not in done.stderr
    assert rest[-1] == "ultrasound_build: the CMake configure failed (exit status 1)"
    assert not list(tmp_path.glob("*.whl"))
