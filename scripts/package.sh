#!/usr/bin/env bash
# Builds the Debian packages into build/packages/: libultrasound-sdk1, libultrasound-sdk-dev,
# ultrasound-tools, python3-ultrasound and ros-ultrasound (the last two where they are built).
# Usage: scripts/package.sh [amd64|arm64]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-amd64}
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DULTRASOUND_BUILD_TESTS=OFF -DULTRASOUND_BUILD_BENCH=OFF)
case "$arch" in
    amd64) scripts/deps.sh ros pkg
        args+=(-DULTRASOUND_ROS=ON) ;;  # ros-ultrasound beside the others
    arm64) scripts/deps.sh arm64 pkg
        args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_INSTALL_LIBDIR=lib/aarch64-linux-gnu) ;;
    *) echo "package.sh: amd64 or arm64" >&2; exit 2 ;;
esac
# Debian's build flags for the target (hardening: stack protector, fortify, relro, bindnow).
flag() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
args+=("-DCMAKE_CXX_FLAGS=$(flag CPPFLAGS) $(flag CXXFLAGS)")
for kind in EXE SHARED MODULE; do args+=("-DCMAKE_${kind}_LINKER_FLAGS=$(flag LDFLAGS)"); done
cmake -S . -B "build/pkg-$arch" "${args[@]}" >/dev/null
cmake --build "build/pkg-$arch" -j "$(nproc)"
mkdir -p build/packages
rm -f build/packages/*_"$arch".deb  # a package that is no longer built must not linger
(cd "build/pkg-$arch" && cpack -B "$PWD/../packages" >/dev/null)
rm -rf build/packages/_CPack_Packages
ls build/packages/*_"$arch".deb
