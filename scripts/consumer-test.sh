#!/usr/bin/env bash
# Installs the SDK into a scratch prefix (or uses PREFIX, e.g. /usr after installing
# the .deb packages), then builds programs of a user's own against it, at C++17, once
# through CMake and once through pkg-config: the examples, a program with the header
# alone, and a ROS 1 node where ROS is installed. Runs them against a simulated chip.
# BUILD_DIR=DIR builds the SDK there instead of in the default preset's directory;
# ULTRASOUND_ROS=ON fails instead of skipping the ROS node when ROS is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
sim_pid=
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "consumer: FAILED: $*" >&2; exit 1; }

prefix=${PREFIX:-}
if [ -z "$prefix" ]; then
    prefix=$work/prefix
    if [ -n "${BUILD_DIR:-}" ]; then
        cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        build=$BUILD_DIR
    else
        cmake --preset default >/dev/null
        build=build/default
    fi
    cmake --build "$build" -j "$(nproc)" >/dev/null
    cmake --install "$build" --prefix "$prefix" >/dev/null
fi
libdir=$(dirname "$(find "$prefix" -name 'libultraSound_SDK.so' -path '*/lib*' | head -n 1)")
sim=$(command -v ultrasound-sim || true)
[ -x "$prefix/bin/ultrasound-sim" ] && sim=$prefix/bin/ultrasound-sim
export PKG_CONFIG_PATH=$libdir/pkgconfig

# The ROS node needs Debian's ROS 1 (scripts/deps.sh ros); without it, it is skipped.
ros=OFF
if pkg-config --exists roscpp sensor_msgs; then
    ros=ON
elif [ "${ULTRASOUND_ROS:-}" = ON ]; then
    fail "ULTRASOUND_ROS=ON but roscpp and sensor_msgs are not installed (scripts/deps.sh ros)"
else
    echo "consumer: ROS node SKIPPED: roscpp and sensor_msgs not found (scripts/deps.sh ros installs them)"
fi

echo "consumer: CMake find_package against $prefix, CMAKE_CXX_STANDARD 17, ROS node $ros"
cmake -S tests/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DULTRASOUND_CONSUMER_ROS=$ros >/dev/null ||
    fail "configuring tests/consumer"
cmake --build "$work/cmake" >/dev/null || fail "building tests/consumer with CMake at C++17"

echo "consumer: pkg-config against $prefix, -std=c++17"
cxx=(g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror)
# Programs of before, on UltraSound.h's extensions: deprecated, so they warn and build.
legacy=("${cxx[@]}" -Wno-error=deprecated-declarations)
# The user's flags come first, the packages' after: a -std in a .pc file would win.
# shellcheck disable=SC2046
"${legacy[@]}" -o "$work/distance-pc" examples/distance.cpp \
    $(pkg-config --cflags --libs ultraSound_SDK) -Wl,-rpath,"$libdir" || fail "distance through pkg-config"
# shellcheck disable=SC2046
"${legacy[@]}" -DULTRASOUND_EXPECT_CPLUSPLUS=201703L -o "$work/header_only-pc" tests/consumer/header_only.cpp \
    $(pkg-config --cflags --libs ultraSound_SDK) -Wl,-rpath,"$libdir" || fail "header_only through pkg-config"
# shellcheck disable=SC2046
"${cxx[@]}" -DULTRASOUND_EXPECT_CPLUSPLUS=201703L -o "$work/api_distance-pc" tests/consumer/api_distance.cpp \
    $(pkg-config --cflags --libs ultraSound_SDK) -Wl,-rpath,"$libdir" || fail "api_distance through pkg-config"
if [ "$ros" = ON ]; then
    # shellcheck disable=SC2046
    "${legacy[@]}" -o "$work/ros_range-pc" tests/consumer/ros_range.cpp \
        $(pkg-config --cflags --libs ultraSound_SDK roscpp sensor_msgs) -Wl,-rpath,"$libdir" ||
        fail "the ROS node through pkg-config ultraSound_SDK roscpp sensor_msgs"
fi

for exe in "$work/cmake/header_only" "$work/header_only-pc"; do
    LD_LIBRARY_PATH=$libdir "$exe" || fail "$exe"
    echo "consumer: $(basename "$exe") ran"
done

# 1 m for both presets: beyond preset 1's 0.70 m, so preset 2 reads it, as 1.000 m whatever the jitter.
coproc SIM { exec "$sim" --distance 1.0; }
# shellcheck disable=SC2153  # SIM_PID is set by coproc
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
# The library's own API says nothing of its own: five readings and no other line.
want=$(printf 'distance: 1.000 m\n%.0s' 1 2 3 4 5)
for exe in "$work/cmake/api_distance" "$work/api_distance-pc"; do
    out=$(LD_LIBRARY_PATH=$libdir "$exe" "$tty" 2>&1) || fail "$exe: $out"
    if [ "$out" != "$want" ]; then
        echo "consumer: $exe printed:" >&2
        echo "$out" >&2
        exit 1
    fi
    echo "consumer: $(basename "$exe") measured 5 x 1.000 m on $tty, and printed nothing else"
done
if [ "$ros" = ON ]; then
    for exe in "$work/cmake/ros_range" "$work/ros_range-pc"; do
        out=$(LD_LIBRARY_PATH=$libdir "$exe" "$tty" --print)
        if ! grep -q '^range: 1\.000 m$' <<<"$out"; then
            echo "consumer: $exe printed:" >&2
            echo "$out" >&2
            exit 1
        fi
        echo "consumer: $(basename "$exe") put 1.000 m in a sensor_msgs/Range from $tty"
    done
fi
