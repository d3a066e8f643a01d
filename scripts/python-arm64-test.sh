#!/usr/bin/env bash
# The arm64 Python module under emulation: Debian's arm64 interpreter, unpacked from its
# packages into a sysroot under build/ (kept for the next run), runs under qemu-aarch64,
# imports the module of the arm64 build and runs the README's Python example against
# the arm64 simulator (under qemu-aarch64 too: binfmt may not be registered).
# Usage: scripts/python-arm64-test.sh [BUILD_DIR]     (default build/arm64: scripts/test.sh arm64)
#        scripts/python-arm64-test.sh --deb [DIR]     (the arm64 .debs of DIR, default build/packages,
#                                                      unpacked into the sysroot instead)
# Downloading the packages needs no root once the arm64 architecture is known to dpkg
# (scripts/deps.sh py-arm64 adds it as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh py-arm64

from_deb=
if [ "${1:-}" = --deb ]; then
    from_deb=${2:-build/packages}
    build=
else
    build=${1:-build/arm64}
    if [ ! -e "$build/python/ultrasound/__init__.py" ] || ! compgen -G "$build/python/ultrasound/_ultrasound.*aarch64*.so" >/dev/null; then
        echo "python-arm64-test: no arm64 Python module in $build: run scripts/test.sh arm64 first" >&2
        exit 1
    fi
fi

# The interpreter, its standard library and what they and the module load. The
# standard library's own extensions that need more (sqlite3, curses, ...) are not used.
packages=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libc6 libgcc-s1 libstdc++6
          zlib1g libexpat1 libffi8 libbz2-1.0 liblzma5 libuuid1 libcrypt1 libssl3)
cache=$root/build/arm64-python
sysroot=$cache/sysroot
stamp="${packages[*]}"
if [ ! -x "$sysroot/usr/bin/python3.11" ] || [ "$(cat "$cache/packages" 2>/dev/null)" != "$stamp" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "python-arm64-test: dpkg does not know arm64: run as root 'dpkg --add-architecture arm64 && apt-get update'" >&2
        exit 1
    fi
    rm -rf "$cache"
    mkdir -p "$cache/debs" "$sysroot"
    (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "${packages[@]/%/:arm64}" >/dev/null)
    for deb in "$cache"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    echo "$stamp" >"$cache/packages"
    echo "sysroot: $sysroot, from ${#packages[@]} packages"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ultrasound-arm64.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -n "$from_deb" ]; then
    # The packages as the board installs them: the module in dist-packages, the library on
    # the loader's path, the simulator of ultrasound-tools; a copy of the sysroot each time.
    debs=()
    for name in libultrasound-sdk1 ultrasound-tools python3-ultrasound; do
        deb=$(ls "$from_deb"/${name}_*_arm64.deb 2>/dev/null | tail -n 1)
        [ -n "$deb" ] || { echo "python-arm64-test: no ${name}_*_arm64.deb in $from_deb: run scripts/package.sh arm64" >&2; exit 1; }
        debs+=("$deb")
    done
    cp -a "$sysroot" "$work/sysroot"
    sysroot=$work/sysroot
    for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$sysroot"; done
    pythonpath=
    sim=$sysroot/usr/bin/ultrasound-sim
    echo "module: from ${debs[*]}"
else
    pythonpath=$root/$build/python
    sim=$root/$build/sim/ultrasound-sim
    echo "module: from $build"
fi
file -L "$sim" | grep -q 'ARM aarch64'

# ultrasound.sim starts the simulator with execve: an arm64 program needs qemu by name.
cat >"$work/ultrasound-sim" <<EOF
#!/bin/sh
exec qemu-aarch64 -L "$sysroot" "$sim" "\$@"
EOF
chmod +x "$work/ultrasound-sim"

python=(env -u PYTHONPATH -u LD_LIBRARY_PATH ${pythonpath:+PYTHONPATH="$pythonpath"} PYTHONNOUSERSITE=1
        PYTHONDONTWRITEBYTECODE=1 ULTRASOUND_SIM="$work/ultrasound-sim"
        qemu-aarch64 -L "$sysroot" "$sysroot/usr/bin/python3.11")
run() { (cd / && "${python[@]}" "$@"); }

version=$(sed -n 's/^#define ULTRASOUND_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/ultrasound/version.h | paste -sd.)
run -c '
import platform, sys, ultrasound
assert platform.machine() == "aarch64", platform.machine()
assert ultrasound.__version__ == sys.argv[1], (ultrasound.__version__, sys.argv[1])
print(platform.machine(), sys.version.split()[0], ultrasound._ultrasound.__file__, ultrasound.__version__)' "$version"

example=$work/readme_example.py
scripts/readme-python-example.sh >"$example"
run "$example" | tee "$work/example.out"
grep -q "'1.000 m'" "$work/example.out"
echo "python-arm64-test: passed"
