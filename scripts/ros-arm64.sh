#!/usr/bin/env bash
# The ROS node for arm64 boards: builds it as a catkin package natively, under qemu, in an arm64
# Debian root holding the SDK's arm64 packages, makes build/packages/ros-ultrasound-driver_<version>_arm64.deb
# of it, and checks in the root that the node publishes a simulated chip's range, run as a user
# runs it after catkin_make (devel space) and from that .deb.
# Run after scripts/package.sh arm64. The root (Debian's packages from this machine's archive) is
# kept as a tarball in $ROS_ARM64_CACHE (build/arm64-root), keyed on its package list and the
# sources; each run unpacks a fresh copy.
# Usage: scripts/ros-arm64.sh (root: it registers qemu with binfmt_misc, mounts and chroots)
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "ros-arm64.sh: run as root (it mounts and chroots into an arm64 root)" >&2; exit 1; }
cd "$(dirname "$0")/.."
top=$PWD
# arm64 programs in the root run through qemu: binfmt_misc (mounted before qemu-user-static's
# install registers it there) with the F flag, so the kernel holds the interpreter open and
# the chroot needs no copy of it.
mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
scripts/deps.sh ros-arm64
start=$SECONDS
say() { echo "ros-arm64: $* ($((SECONDS - start)) s)" >&2; }

debs=()
for p in libultrasound-sdk1 libultrasound-sdk-dev ultrasound-tools; do
    found=(build/packages/"$p"_*_arm64.deb)
    [ -e "${found[0]}" ] || { echo "ros-arm64.sh: no build/packages/${p}_*_arm64.deb: run scripts/package.sh arm64" >&2; exit 1; }
    debs+=("${found[@]}")
done
version=$(dpkg-deb -f "${debs[0]}" Version)
pkg=$(sed -n 's:.*<name>\(.*\)</name>.*:\1:p' ros/package.xml | head -n 1)
deb=ros-ultrasound-driver
out=build/packages/${deb}_${version}_arm64.deb

entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
if [ ! -e "$entry" ]; then
    update-binfmts --enable qemu-aarch64
elif grep -qx disabled "$entry"; then
    echo 1 >"$entry"  # update-binfmts takes a disabled entry for an enabled one
fi
grep -q '^flags:.*F' "$entry" || { echo "ros-arm64.sh: qemu-aarch64 is registered without the F flag" >&2; exit 1; }

sources=${ROS_ARM64_SOURCES:-/etc/apt/sources.list.d/debian.sources}
cache=${ROS_ARM64_CACHE:-build/arm64-root}
packages=$(grep -v '^#' scripts/ros-arm64/packages | paste -sd, -)
key=$( { echo "$packages"; grep -v '^#' "$sources"; mmdebstrap --version; } | sha256sum | cut -c1-16)
tarball=$cache/root-$key.tar
if [ ! -e "$tarball" ]; then
    say "making the arm64 root $tarball"
    mkdir -p "$cache"
    rm -rf "$cache/part.tar"
    mmdebstrap --mode=root --format=tar --architectures=arm64 --variant=apt --include="$packages" \
        bookworm "$cache/part.tar" "$sources" >"$cache/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$cache/mmdebstrap.log" >&2; echo "ros-arm64.sh: mmdebstrap failed" >&2; exit 1; }
    find "$cache" -maxdepth 1 -name 'root-*.tar' -delete  # an older key's root
    mv "$cache/part.tar" "$tarball"
fi

work=$(mktemp -d /tmp/ros-arm64.XXXXXX)
root=$work/root
mounts=()
cleanup() {
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" || umount -l "${mounts[i]}" || true; done
    # Nothing of the host's may stay mounted in what is removed.
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
        echo "ros-arm64.sh: still mounted under $root; left in place" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" -xf "$tarball"
say "unpacked a fresh root"
for d in proc dev/pts; do mkdir -p "$root/$d"; done
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
# A pty of its own for the simulator: a new devpts instance, its ptmx as /dev/ptmx.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts" && mounts+=("$root/dev/pts")
rm -f "$root/dev/ptmx" && ln -s pts/ptmx "$root/dev/ptmx"
for n in null zero random urandom tty; do
    [ -c "$root/dev/$n" ] || { rm -f "$root/dev/$n"; touch "$root/dev/$n"; mount --bind "/dev/$n" "$root/dev/$n"; mounts+=("$root/dev/$n"); }
done

mkdir -p "$root/work/debs" "$root/work/out"
cp "${debs[@]}" "$root/work/debs/"
cp -a ros "$root/work/src"
cp scripts/ros-arm64/in-root.sh "$root/work/"
inroot() { chroot "$root" /bin/bash /work/in-root.sh "$@"; }
inroot build "$pkg" || { tail -n 30 "$root/work/out/build.log" >&2; exit 1; }
say "built $pkg with catkin_make"

stage=$root/work/stage
doc=$stage/usr/share/doc/$deb
mkdir -p "$doc"
# The source package's copyright and changelog (debian/, or cmake/debian/ where CPack made the packages).
cp debian/copyright "$doc/"
gzip -9nc debian/changelog >"$doc/changelog.Debian.gz"
if [ -e "debian/$deb.lintian-overrides" ]; then
    install -D -m 644 "debian/$deb.lintian-overrides" "$stage/usr/share/lintian/overrides/$deb"
fi
binaries=()
while IFS= read -r -d '' f; do
    file -b "$f" | grep -q '^ELF' && binaries+=("${f#"$root/work/"}")
done < <(find "$stage" -type f -print0)
[ ${#binaries[@]} -gt 0 ] || { echo "ros-arm64.sh: the install staged no node" >&2; exit 1; }
# The control fields come from debian/control, as the amd64 package's do (dh_gencontrol runs
# the same tool); only the shared libraries' part is computed, in the arm64 root.
shlibs=$(inroot depends "${binaries[@]}")
mkdir -p "$stage/DEBIAN"
DEB_HOST_ARCH=arm64 dpkg-gencontrol -p"$deb" -cdebian/control -ldebian/changelog -f"$work/files" -P"$stage" \
    -V"shlibs:Depends=$shlibs" -V"misc:Depends=" -V"misc:Pre-Depends="
rm -f build/packages/"$deb"_*_arm64.deb
# dh_md5sums' job: dpkg --verify and debsums check the installed files against it.
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$root/work/out/" >/dev/null
cp "$root"/work/out/"$deb"_*_arm64.deb build/packages/
# Its -dbgsym, as dh_gencontrol makes one for each package with binaries.
dbg=$root/work/dbgsym
mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
ln -s "$deb" "$dbg/usr/share/doc/$deb-dbgsym"
cat >"$dbg/DEBIAN/control" <<EOF
Package: $deb-dbgsym
Source: ultrasound-sdk
Version: $version
Auto-Built-Package: debug-symbols
Architecture: arm64
Maintainer: $(dpkg-deb -f build/packages/"$deb"_"$version"_arm64.deb Maintainer)
Installed-Size: $(du -sk --exclude=DEBIAN "$dbg" | cut -f1)
Depends: $deb (= $version)
Section: debug
Priority: optional
Description: debug symbols for $deb
Build-Ids: $(sort "$root/work/dbgsym.ids" | paste -sd ' ')
EOF
(cd "$dbg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$dbg/DEBIAN/md5sums"
rm -f build/packages/"$deb"-dbgsym_*_arm64.deb
dpkg-deb --root-owner-group -Zxz --build "$dbg" build/packages/ >/dev/null
say "made $out"
# The same files as the amd64 package, where that has been built.
amd64=(build/packages/"$deb"_"$version"_amd64.deb)
if [ -e "${amd64[0]}" ]; then
    list() { dpkg-deb -c "$1" | awk '{ print $NF }' | sort; }
    if ! diff <(list "${amd64[0]}") <(list "$out") >"$work/layout.diff"; then
        echo "ros-arm64.sh: $out holds other files than ${amd64[0]} (<: amd64 only, >: arm64 only):" >&2
        cat "$work/layout.diff" >&2
        exit 1
    fi
fi

# A port of its own for the master, free now on loopback.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
inroot run "$pkg" "$port" || { echo "ros-arm64.sh: the node did not publish in the arm64 root" >&2; exit 1; }
say "the arm64 node published a Range from the simulated chip"
ls "$top/$out"
