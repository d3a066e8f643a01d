#!/usr/bin/env bash
# Builds the Debian packages of debian/ with dpkg-buildpackage into build/packages/:
# libultrasound-sdk1, libultrasound-sdk-dev, ultrasound-tools, python3-ultrasound and
# ros-ultrasound-driver (amd64 only), the -dbgsym of each that has binaries, and their
# .buildinfo and .changes; amd64 also the source package (.dsc, .orig.tar.xz, .debian.tar.xz).
# Usage: scripts/package.sh [amd64|arm64]
# The build runs in a copy of the tree as it is (build/deb-ARCH/, kept for a look, its log
# beside it): dpkg-buildpackage writes into the tree and next to it.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-amd64}
case "$arch" in
    amd64) scripts/deps.sh ros pkg
        options=() env=() build_options=parallel=4 ;;
    # arm64 on this machine: binaries only, no ROS (the build machine's is no ROS for the
    # target), no tests (no arm64 machine to run them). -d: the arm64 build dependencies do
    # not all install beside amd64's; these sets install what the build needs.
    arm64) scripts/deps.sh arm64 pkg py-arm64 deb-arm64
        # shellcheck disable=SC2054  # -P takes the profiles as one comma-separated word
        options=(-aarm64 -Pcross,nocheck,noros -b -d)
        env=(CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++) build_options="parallel=4 nocheck" ;;
    *) echo "package.sh: amd64 or arm64" >&2; exit 2 ;;
esac

source=$(dpkg-parsechangelog -S Source)
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
stage=build/deb-$arch
tree=$stage/$source-$upstream
log=build/deb-$arch.log
rm -rf "$stage"
mkdir -p "$tree" build/packages

# The files of the tree as it is now, edits included: git's tracked and new files that
# still exist; outside a git checkout, all but build/.
files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi; done
    else
        find . -mindepth 1 \( -path ./build -o -path ./.git \) -prune -o ! -type d -printf '%P\0'
    fi
}
files | tar --null -T - -cf - | tar -C "$tree" -xf -

if [ "$arch" = amd64 ]; then
    # The upstream tarball: the tree without debian/, the same bytes for the same files.
    tar -C "$stage" --sort=name --mtime="@$(dpkg-parsechangelog -S Timestamp)" --owner=0 --group=0 \
        --numeric-owner --exclude="$source-$upstream/debian" -cf - "$source-$upstream" |
        xz -6 >"$stage/${source}_$upstream.orig.tar.xz"
fi

echo "package.sh: dpkg-buildpackage ${options[*]} in $tree (log: $log)"
export DEB_BUILD_OPTIONS="$build_options ${DEB_BUILD_OPTIONS:-}"
if ! (cd "$tree" && env "${env[@]}" dpkg-buildpackage -us -uc "${options[@]}") >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "package.sh: dpkg-buildpackage failed, the whole log is $log" >&2
    exit 1
fi

# A package that is no longer built must not linger.
rm -f build/packages/*_"$arch".deb build/packages/*_"$arch".buildinfo build/packages/*_"$arch".changes
results=("$stage"/*_"$arch".deb "$stage"/*_"$arch".buildinfo "$stage"/*_"$arch".changes)
if [ "$arch" = amd64 ]; then
    rm -f build/packages/"${source}"_*.dsc build/packages/"${source}"_*.tar.*
    results+=("$stage"/*.dsc "$stage"/*.tar.*)
fi
mv "${results[@]}" build/packages/
ls build/packages/*_"$arch".deb
