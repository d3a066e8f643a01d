#!/usr/bin/env bash
# The Python package as pip builds it: in a fresh venv of Debian's python3 (no system
# site packages, no package index), `pip install --no-build-isolation ./python` against
# the installed SDK; then, from outside the tree, the import, __version__ and the
# README's Python example and python -m ultrasound.
# Usage: scripts/python-venv-test.sh [BUILD_DIR]
# The SDK is the one in /usr when installed (libultrasound-sdk-dev, and ultrasound-tools for
# the simulator on PATH); otherwise BUILD_DIR (default build/default, built by
# scripts/test.sh) is installed into a private prefix, found through CMAKE_PREFIX_PATH and
# its bin/ put on PATH, so no root is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh venv

work=$(mktemp -d "${TMPDIR:-/tmp}/ultrasound-venv.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Without PYTHONPATH and ULTRASOUND_SIM: what the user's shell has.
clean=(env -u PYTHONPATH -u ULTRASOUND_SIM -u LD_LIBRARY_PATH -u CMAKE_PREFIX_PATH)
if compgen -G "/usr/lib/*/cmake/ultraSound_SDK/ultraSound_SDKConfig.cmake" >/dev/null ||
   [ -e /usr/lib/cmake/ultraSound_SDK/ultraSound_SDKConfig.cmake ]; then
    echo "SDK: /usr"
    prefix=/usr
    build_env=("${clean[@]}")
else
    build=${1:-build/default}
    if [ ! -e "$build/cmake_install.cmake" ]; then
        echo "python-venv-test: no SDK in /usr and no build in $build: run scripts/test.sh first" >&2
        exit 1
    fi
    prefix=$work/sdk
    for component in library dev tools; do
        cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
    done
    echo "SDK: $build installed into $prefix"
    # The user's PATH has the tools' simulator, as from ultrasound-tools in /usr.
    clean+=(PATH="$prefix/bin:$PATH")
    build_env=("${clean[@]}" CMAKE_PREFIX_PATH="$prefix")
fi

venv=$work/venv
/usr/bin/python3 -m venv "$venv"
"$venv/bin/python" -c 'import sys; assert sys.prefix != sys.base_prefix' 
if "$venv/bin/python" -c 'import pybind11' 2>/dev/null || "$venv/bin/python" -c 'import pytest' 2>/dev/null; then
    echo "python-venv-test: the venv sees the system's site packages" >&2
    exit 1
fi
"${build_env[@]}" "$venv/bin/python" -m pip install --no-build-isolation --no-index --disable-pip-version-check \
    "$root/python" >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; exit 1; }
tail -n 1 "$work/pip.log"

version=$(sed -n 's/^#define ULTRASOUND_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/ultrasound/version.h | paste -sd.)
module=$(cd / && "${clean[@]}" "$venv/bin/python" -c '
import sys, ultrasound, ultrasound.sim
assert ultrasound.__file__.startswith(sys.prefix + "/"), ultrasound.__file__
assert ultrasound.__version__ == sys.argv[1], (ultrasound.__version__, sys.argv[1])
print(ultrasound._ultrasound.__file__)
print(ultrasound.sim.find_simulator())' "$version")
echo "module: ${module//$'\n'/, simulator: }, version $version"
# Outside /usr the module finds the library by its RUNPATH, not by the loader's path.
if [ "$prefix" != /usr ]; then
    readelf -d "$(head -n 1 <<<"$module")" | grep -E 'R(UN)?PATH' | grep -qF "$prefix/"
fi

example=$work/readme_example.py
scripts/readme-python-example.sh >"$example"
(cd / && "${clean[@]}" "$venv/bin/python" "$example") | tee "$work/example.out"
grep -q "'1.000 m'" "$work/example.out"

# python -m ultrasound came with the wheel (a glob that matches nothing: exit 1, one line).
status=0
ports=$(cd / && "${clean[@]}" "$venv/bin/python" -m ultrasound ports --ports "$work/none*" 2>&1) || status=$?
[ "$status" = 1 ] && [ "$ports" = "python -m ultrasound: no serial ports found (looked for $work/none*)" ] ||
    { echo "python-venv-test: python -m ultrasound ports gave $status: $ports" >&2; exit 1; }

# pip knows it by the distribution's own name, which no package on the registry has.
"$venv/bin/python" -m pip show --disable-pip-version-check ultrasound-sdk >"$work/show.log" 2>&1 || true
grep -x 'Name: ultrasound-sdk' "$work/show.log" >/dev/null ||
    { cat "$work/show.log" >&2; echo "python-venv-test: pip does not know the distribution as ultrasound-sdk" >&2; exit 1; }

# The wheel's RECORD lists every file it brought: pip takes them all away again.
"$venv/bin/python" -m pip uninstall -y -q ultrasound-sdk
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
left=$(cd "$site" && ls -d ultrasound* 2>/dev/null || true)
[ -z "$left" ] || { echo "python-venv-test: left after pip uninstall: $left" >&2; exit 1; }
echo "python-venv-test: passed"
