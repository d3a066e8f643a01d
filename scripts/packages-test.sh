#!/usr/bin/env bash
# Checks the Debian packages in build/packages/ (after scripts/package.sh amd64 and arm64).
# Every .deb: its files, the libc6 it declares against the GLIBC_ versions its binaries use;
# each package with binaries has its -dbgsym with their debug files; python3-ultrasound uses
# ultrasound-tools' simulator; lintian with no error or warning on the source package and
# every .deb. Then, on this machine (root): the upgrade from the old combined libultrasound-sdk
# 1.0.0, ultrasound-tools 1.0.0 and ros-ultrasound 1.2.0 with one apt-get install of the five
# amd64 packages; man pages, completion, versions, the ROS node and the Python module as
# installed; then the library and dev packages alone under a consumer's build. Removes them all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pkgs=$root/build/packages
[ "$(id -u)" -eq 0 ] || { echo "packages-test: run as root (it installs packages)" >&2; exit 1; }
scripts/deps.sh pkg
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
main=(libultrasound-sdk1 libultrasound-sdk-dev ultrasound-tools python3-ultrasound ros-ultrasound-driver)
# The packages with binaries, which have a -dbgsym.
binaries=(libultrasound-sdk1 ultrasound-tools python3-ultrasound ros-ultrasound-driver)
ours=("${main[@]}" "${binaries[@]/%/-dbgsym}" libultrasound-sdk ros-ultrasound)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep "install ok installed" >/dev/null; }
remove_ours() {
    local p present=()
    for p in "${ours[@]}"; do installed "$p" && present+=("$p"); done
    if ((${#present[@]})); then apt-get purge -y -q "${present[@]}" >/dev/null; fi
}
cleanup() { remove_ours || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "packages-test: FAILED: $*" >&2; exit 1; }
step() { printf '\n--- packages-test: %s\n' "$*"; }

shopt -s nullglob
debs=("$pkgs"/*.deb)
((${#debs[@]})) || fail "no packages in $pkgs: run scripts/package.sh amd64 (and arm64) first"
old=("$pkgs"/libultrasound-sdk_*.deb "$pkgs"/ros-ultrasound_*.deb)
((${#old[@]} == 0)) || fail "an old package is still built: ${old[*]}"
amd64=()
for p in "${main[@]}"; do
    deb=("$pkgs/${p}"_*_amd64.deb)
    ((${#deb[@]} == 1)) || fail "want one ${p} amd64 package, found ${#deb[@]}"
    amd64+=("${deb[0]}")
done
dsc=("$pkgs"/ultrasound-sdk_*.dsc)
((${#dsc[@]} == 1)) || fail "want one source package (.dsc) in $pkgs, found ${#dsc[@]}"

for deb in "${debs[@]}"; do
    step "$(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Architecture Section Depends Breaks Replaces
    dpkg-deb -c "$deb"
    control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    grep -qx './md5sums' <<<"$control_files" || fail "$deb has no md5sums"
    # libc6 (>= X): X is the newest GLIBC_ symbol version any of its binaries needs.
    dpkg-deb -x "$deb" "$work/x"
    need=$(find "$work/x" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF" && objdump -T "$1"' _ {} \; |
           { grep -oE 'GLIBC_[0-9.]+' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n 1)
    rm -rf "$work/x"
    declared=$(dpkg-deb -f "$deb" Depends | sed -nE 's/(^|.*, )libc6 \(>= ([0-9.]+)\).*/\2/p')
    if [ -n "$need" ] && [ "$(dpkg-deb -f "$deb" Section)" != debug ]; then
        [ "$declared" = "$need" ] || fail "$deb: its binaries need GLIBC_$need, it declares libc6 (>= ${declared:-nothing})"
        echo "glibc: needs $need, declares libc6 (>= $declared)"
    fi
done

step "-dbgsym packages: the debug files of every binary"
for arch in amd64 arm64; do
    for p in "${binaries[@]}"; do
        deb=("$pkgs/${p}"_*_"$arch".deb)
        ((${#deb[@]})) || continue  # not built for this architecture (ROS on arm64)
        dbgsym=("$pkgs/${p}-dbgsym"_*_"$arch".deb)
        ((${#dbgsym[@]} == 1)) || fail "${p} $arch: want one ${p}-dbgsym package, found ${#dbgsym[@]}"
        want="$p (= $(dpkg-deb -f "${deb[0]}" Version))"
        [ "$(dpkg-deb -f "${dbgsym[0]}" Depends)" = "$want" ] || fail "${dbgsym[0]}: depends on '$(dpkg-deb -f "${dbgsym[0]}" Depends)', not '$want'"
        rm -rf "$work/x" && dpkg-deb -x "${deb[0]}" "$work/x"
        ids=$(find "$work/x" -type f -print0 |
              while IFS= read -r -d '' f; do if file -b "$f" | grep -q '^ELF'; then readelf -n "$f"; fi; done |
              sed -n 's/.*Build ID: //p' | sort)
        [ -n "$ids" ] || fail "${deb[0]}: no binary with a build ID"
        [ "$(dpkg-deb -f "${dbgsym[0]}" Build-Ids | tr ' ' '\n' | sort)" = "$ids" ] || fail "${dbgsym[0]}: its Build-Ids are not its package's"
        files=$(dpkg-deb -c "${dbgsym[0]}")
        for id in $ids; do
            grep -qF "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$files" || fail "${dbgsym[0]}: no debug file for build ID $id"
        done
        echo "$(basename "${dbgsym[0]}"): $(wc -w <<<"$ids") binaries' debug files"
    done
done
rm -rf "$work/x"

step "python3-ultrasound: ultrasound-tools' simulator, none of its own"
for deb in "$pkgs"/python3-ultrasound_*.deb; do
    ! dpkg-deb -c "$deb" | grep -F ultrasound-sim || fail "$deb carries a simulator"
    version=$(dpkg-deb -f "$deb" Version)
    dpkg-deb -f "$deb" Depends | sed 's/, /\n/g' | grep -qxF "ultrasound-tools (= $version)" ||
        fail "$deb does not depend on ultrasound-tools (= $version): $(dpkg-deb -f "$deb" Depends)"
    echo "$(basename "$deb"): no ultrasound-sim, depends on ultrasound-tools (= $version)"
done

step "lintian on the source package and every package: no error or warning"
lintian --fail-on error,warning --display-info "${dsc[0]}" "${debs[@]}"

step "the old combined libultrasound-sdk 1.0.0, ultrasound-tools 1.0.0 and ros-ultrasound 1.2.0"
remove_ours
# The old packages held the same paths: the library and its dev files in one, the programs
# in the other, which depended on exactly that library version.
mkdir -p "$work/old-lib" "$work/old-tools/usr/bin"
dpkg-deb -x "${amd64[0]}" "$work/old-lib"
dpkg-deb -x "${amd64[1]}" "$work/old-lib"
dpkg-deb -x "${amd64[2]}" "$work/tools"
cp -a "$work/tools/usr/bin/." "$work/old-tools/usr/bin/"
rm -rf "$work/old-lib/usr/share/doc" "$work/old-lib/usr/share/lintian"
# The ROS node's package before its rename, with the node's files.
dpkg-deb -x "${amd64[4]}" "$work/old-ros"
rm -rf "$work/old-ros/usr/share/doc" "$work/old-ros/usr/share/lintian"
control() {
    cat <<EOF
Package: $1
Version: ${5:-1.0.0}
Architecture: amd64
Maintainer: ultraSound SDK developers <sdk@ultrasound.invalid>
Section: $2
Priority: optional
Depends: $3
Description: $4
EOF
}
mkdir -p "$work/old-lib/DEBIAN" "$work/old-tools/DEBIAN" "$work/old-ros/DEBIAN"
control libultrasound-sdk libdevel "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)" \
    "ultraSound SDK: driver library for ultrasonic distance sensors, with its header" >"$work/old-lib/DEBIAN/control"
control ultrasound-tools electronics "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libultrasound-sdk (= 1.0.0)" \
    "ultrasound command-line tool and ultrasound-sim chip simulator" >"$work/old-tools/DEBIAN/control"
control ros-ultrasound misc "libc6 (>= 2.34)" "ROS 1 node for ultrasonic distance sensors" 1.2.0-1 \
    >"$work/old-ros/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/old-lib" "$work/libultrasound-sdk_1.0.0_amd64.deb" >/dev/null
dpkg-deb --root-owner-group --build "$work/old-tools" "$work/ultrasound-tools_1.0.0_amd64.deb" >/dev/null
dpkg-deb --root-owner-group --build "$work/old-ros" "$work/ros-ultrasound_1.2.0-1_amd64.deb" >/dev/null
apt-get install -y -q "$work/libultrasound-sdk_1.0.0_amd64.deb" "$work/ultrasound-tools_1.0.0_amd64.deb" \
    "$work/ros-ultrasound_1.2.0-1_amd64.deb" >/dev/null
installed libultrasound-sdk && installed ultrasound-tools && installed ros-ultrasound || fail "the old packages did not install"

step "upgrade: apt-get install of the five amd64 packages"
apt-get install -y -q "${amd64[@]}"
! installed libultrasound-sdk || fail "the old libultrasound-sdk is still installed"
! installed ros-ultrasound || fail "the old ros-ultrasound is still installed"
release=$(sed -n 's/^#define ULTRASOUND_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/ultrasound/version.h | paste -sd.)-1
for p in "${main[@]}"; do
    v=$(dpkg-query -W -f='${Version}' "$p")
    [ "$v" = "$release" ] || fail "$p is at '$v', not $release"
done
# Every file of theirs is there as packaged, none lost to the old packages' removal.
dpkg --verify "${main[@]}" || fail "dpkg --verify: files changed or missing after the upgrade"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The files the old package held are there, now owned by the new ones.
for f in "/usr/lib/$multiarch/libultraSound_SDK.so.1:libultrasound-sdk1" \
         "/usr/lib/$multiarch/libultraSound_SDK.so:libultrasound-sdk-dev" \
         "/usr/include/UltraSound.h:libultrasound-sdk-dev" \
         "/usr/include/ultrasound/ultrasound.h:libultrasound-sdk-dev" \
         "/usr/lib/$multiarch/pkgconfig/ultraSound_SDK.pc:libultrasound-sdk-dev" \
         "/usr/bin/ultrasound:ultrasound-tools"; do
    path=${f%%:*} owner=${f#*:}
    [ -e "$path" ] || fail "$path is gone after the upgrade"
    [ "$(dpkg-query -S "$path" | cut -d: -f1)" = "$owner" ] || fail "$path: owned by $(dpkg-query -S "$path"), not $owner"
done
ldconfig -p | grep 'libultraSound_SDK.so.1 ' >/dev/null || fail "the ldconfig trigger did not run: libultraSound_SDK.so.1 not in the cache"

step "man pages"
for page in ultrasound ultrasound-sim; do
    warnings=$(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page warns: $warnings"
    MANWIDTH=80 man "$page" 2>/dev/null | grep -x EXAMPLES >/dev/null || fail "man $page shows no EXAMPLES"
    echo "man $page: renders, with EXAMPLES"
done

step "bash completion, loaded as bash-completion loads it"
offer() {
    # shellcheck disable=SC2016  # expanded by the inner bash
    bash -c 'source /usr/share/bash-completion/bash_completion
        _completion_loader "$1"
        spec=$(complete -p "$1") || exit 1
        fn=${spec#*-F }; fn=${fn%% *}
        COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
        "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$@"
}
got=$(offer ultrasound "" | paste -sd ' ')
[ "$got" = "demo group info measure scan" ] || fail "ultrasound <TAB> offers '$got'"
echo "ultrasound <TAB>: $got"
offer ultrasound measure -- | grep -x -- --device >/dev/null || fail "ultrasound measure --<TAB> does not offer --device"
offer ultrasound-sim -- | grep -x -- --fault >/dev/null || fail "ultrasound-sim --<TAB> does not offer --fault"

step "versions: the programs' and the installed library's ultrasound::version()"
printf '#include <ultrasound/ultrasound.h>\n#include <cstdio>\nint main() { std::puts(ultrasound::version()); }\n' >"$work/version.cpp"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/version" "$work/version.cpp" $(pkg-config --cflags --libs ultraSound_SDK)
version=$("$work/version")
[ -n "$version" ] || fail "ultrasound::version() is empty"
for program in ultrasound ultrasound-sim; do
    out=$("$program" --version | head -n 1)
    grep -qFw -- "$version" <<<"$out" || fail "$program --version says '$out', the library $version"
    echo "$program --version: $out (library $version)"
done

step "the ROS node and the Python module"
/usr/bin/python3 -c "import roslib.packages as p; n = p.find_node('ultrasound_driver', 'ultrasound_node'); assert n, n; print(n[0])"
(cd / && env -u PYTHONPATH -u ULTRASOUND_SIM /usr/bin/python3 -c "
import ultrasound, ultrasound.sim
assert ultrasound.__file__.startswith('/usr/lib/python3/dist-packages/'), ultrasound.__file__
assert ultrasound.sim.find_simulator() == '/usr/bin/ultrasound-sim', ultrasound.sim.find_simulator()
print(ultrasound.__file__, 'simulator', ultrasound.sim.find_simulator())")

step "the library and dev packages alone: a consumer's build"
remove_ours
(cd "$root" && apt-get install -y -q ./build/packages/libultrasound-sdk1_*_amd64.deb ./build/packages/libultrasound-sdk-dev_*_amd64.deb) >/dev/null
installed ultrasound-tools && fail "ultrasound-tools came along"
# The consumer's runs need a simulated chip: ultrasound-tools' simulator, not installed.
mkdir -p "$work/bin"
ln -s "$work/tools/usr/bin/ultrasound-sim" "$work/bin/ultrasound-sim"
PATH=$work/bin:$PATH PREFIX=/usr scripts/consumer-test.sh

step "removing them all"
remove_ours
for p in "${ours[@]}"; do ! installed "$p" || fail "$p is still installed"; done
echo "packages-test: ok"
