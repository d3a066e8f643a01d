"""The PEP 517 backend of the `ultrasound` package: pure Python, needing nothing a
fresh venv lacks. It builds the extension with CMake (python/CMakeLists.txt alone,
against the installed SDK) for the interpreter that runs it, and writes the wheel.

config_settings (pip -C): cmake-args="-DCMAKE_PREFIX_PATH=/opt/ultrasound ...".
CMAKE_PREFIX_PATH from the environment is honoured by CMake itself.
"""

import base64
import hashlib
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

try:
    import tomllib
except ImportError:  # before 3.11: the few keys read here by hand are not worth a parser
    tomllib = None

SOURCE = Path(__file__).resolve().parent.parent


def _project():
    if tomllib is None:
        return {"name": "ultrasound-sdk"}
    with open(SOURCE / "pyproject.toml", "rb") as f:
        return tomllib.load(f).get("project", {})


def _tag():
    """The one interpreter, ABI and platform the extension was built for."""
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}{sys.abiflags}-{platform}"


def _first_error(log):
    """The text of CMake's first error, its wrapped lines joined; None without one."""
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("CMake Error"):
            text = []
            for follow in lines[i + 1:]:
                if not follow.strip():
                    break
                text.append(follow.strip())
            return " ".join(text) or None
    return None


def _run(step, command, capture=False):
    """Runs a step, its output on stderr. A captured step that fails (the configure) shows
    CMake's reason first, where pip's short report of the failure starts; a failure ends
    the build without a traceback, which would only bury it."""
    shown = "+ " + shlex.join(str(c) for c in command)
    if not capture:
        print(shown, file=sys.stderr, flush=True)
        done = subprocess.run([str(c) for c in command], stdout=sys.stderr)
        log = ""
    else:
        done = subprocess.run([str(c) for c in command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace")
        log = done.stdout
        reason = _first_error(log) if done.returncode else None
        if reason:
            print(reason, file=sys.stderr)
        print(shown, file=sys.stderr)
        print(log, end="", file=sys.stderr, flush=True)
    if done.returncode:
        raise SystemExit(f"ultrasound_build: the CMake {step} failed (exit status {done.returncode})")


def _build(stage, config_settings):
    """Builds and installs the package's files into stage/ultrasound; gives the SDK's version."""
    cmake = shutil.which("cmake")
    if not cmake:
        raise RuntimeError("cmake not found: the module is built with CMake (Debian: cmake)")
    extra = shlex.split((config_settings or {}).get("cmake-args", ""))
    build = stage.parent / "cmake"
    _run("configure", [cmake, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
          f"-DPython_EXECUTABLE={sys.executable}", *extra], capture=True)
    _run("build", [cmake, "--build", build, "-j", str(os.cpu_count() or 1)])
    _run("install", [cmake, "--install", build, "--prefix", stage, "--component", "python"])
    return (build / "ultrasound-version.txt").read_text().strip()


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(path, stage, dist_info, metadata, wheel):
    records = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data, mode=0o644):
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
            records.append(f"{name},{_digest(data)},{len(data)}")

        for file in sorted(p for p in stage.rglob("*") if p.is_file()):
            # Executables (the simulator) keep their mode: pip installs them runnable.
            mode = 0o755 if os.access(file, os.X_OK) else 0o644
            add(file.relative_to(stage).as_posix(), file.read_bytes(), mode)
        add(f"{dist_info}/METADATA", metadata.encode())
        add(f"{dist_info}/WHEEL", wheel.encode())
        record = f"{dist_info}/RECORD"
        z.writestr(zipfile.ZipInfo(record, date_time=(2020, 1, 1, 0, 0, 0)),
                   "\n".join(records + [f"{record},,"]) + "\n")


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name = project.get("name", "ultrasound-sdk")
    # File and directory names carry the normalised name: a hyphen there would split the fields.
    stem = re.sub(r"[-_.]+", "_", name).lower()
    with tempfile.TemporaryDirectory(prefix="ultrasound-wheel-") as tmp:
        stage = Path(tmp) / "stage"
        version = _build(stage, config_settings)
        tag = _tag()
        dist_info = f"{stem}-{version}.dist-info"
        metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        if "description" in project:
            metadata += f"Summary: {project['description']}\n"
        if "text" in project.get("license", {}):
            metadata += f"License: {project['license']['text']}\n"
        wheel = ("Wheel-Version: 1.0\nGenerator: ultrasound_build\nRoot-Is-Purelib: false\n"
                 f"Tag: {tag}\n")
        filename = f"{stem}-{version}-{tag}.whl"
        _write_wheel(Path(wheel_directory) / filename, stage, dist_info, metadata, wheel)
    return filename
