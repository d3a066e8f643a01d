#!/usr/bin/env bash
# Builds the Debian packages into build/packages/. Usage: scripts/package.sh [amd64|arm64]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-amd64}
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DULTRASOUND_BUILD_TESTS=OFF -DULTRASOUND_BUILD_BENCH=OFF)
case "$arch" in
    amd64) scripts/deps.sh ros
        args+=(-DULTRASOUND_ROS=ON) ;;  # ros-ultrasound beside the others
    arm64) scripts/deps.sh arm64
        args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_INSTALL_LIBDIR=lib/aarch64-linux-gnu) ;;
    *) echo "package.sh: amd64 or arm64" >&2; exit 2 ;;
esac
cmake -S . -B "build/pkg-$arch" "${args[@]}" >/dev/null
cmake --build "build/pkg-$arch" -j "$(nproc)"
(cd "build/pkg-$arch" && cpack -B "$PWD/../packages" >/dev/null)
rm -rf build/packages/_CPack_Packages
ls build/packages/*_"$arch".deb
