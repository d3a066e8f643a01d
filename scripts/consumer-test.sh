#!/usr/bin/env bash
# Installs the SDK into a scratch prefix (or uses PREFIX, e.g. /usr after installing
# the .deb packages), then builds the example against it once through CMake and once
# through pkg-config, and runs both against a simulated chip.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
sim_pid=
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

prefix=${PREFIX:-}
if [ -z "$prefix" ]; then
    prefix=$work/prefix
    cmake --build --preset default -j "$(nproc)" >/dev/null
    cmake --install build/default --prefix "$prefix" >/dev/null
fi
libdir=$(dirname "$(find "$prefix" -name 'libultraSound_SDK.so' -path '*/lib*' | head -n 1)")
sim=$(command -v ultrasound-sim || true)
[ -x "$prefix/bin/ultrasound-sim" ] && sim=$prefix/bin/ultrasound-sim

echo "consumer: CMake find_package against $prefix"
cmake -S tests/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null

echo "consumer: pkg-config against $prefix"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -o "$work/distance-pc" examples/distance.cpp $(pkg-config --cflags --libs ultraSound_SDK) -Wl,-rpath,"$libdir"

coproc SIM { exec "$sim"; }
sim_pid=$SIM_PID
read -r line <&"${SIM[0]}"
tty=${line#*: }
for exe in "$work/cmake/distance" "$work/distance-pc"; do
    out=$(LD_LIBRARY_PATH=$libdir "$exe" "$tty")
    readings=$(grep -c '^distance: 1\.000 m$' <<<"$out" || true)
    if [ "$readings" -ne 5 ]; then
        echo "consumer: $exe printed:" >&2
        echo "$out" >&2
        exit 1
    fi
    echo "consumer: $(basename "$exe") measured 5 x 1.000 m on $tty"
done
