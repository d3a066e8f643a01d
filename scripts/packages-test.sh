#!/usr/bin/env bash
# Checks the Debian packages in build/packages/ (after scripts/package.sh amd64 and arm64).
# Every .deb: its files, lintian with no error or warning, the libc6 it declares against the
# GLIBC_ versions its binaries use. Then, on this machine (root): the upgrade from the old
# combined libultrasound-sdk 1.0.0 and ultrasound-tools 1.0.0 with one apt-get install of the
# five amd64 packages; man pages, completion, versions, the ROS node and the Python module as
# installed; then the library and dev packages alone under a consumer's build. Removes them all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pkgs=$root/build/packages
[ "$(id -u)" -eq 0 ] || { echo "packages-test: run as root (it installs packages)" >&2; exit 1; }
scripts/deps.sh pkg
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
ours=(libultrasound-sdk1 libultrasound-sdk-dev ultrasound-tools python3-ultrasound ros-ultrasound
      libultrasound-sdk)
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
old=("$pkgs"/libultrasound-sdk_*.deb)
((${#old[@]} == 0)) || fail "the old combined package is still built: ${old[*]}"
amd64=()
for p in libultrasound-sdk1 libultrasound-sdk-dev ultrasound-tools python3-ultrasound ros-ultrasound; do
    deb=("$pkgs/${p}"_*_amd64.deb)
    ((${#deb[@]} == 1)) || fail "want one ${p} amd64 package, found ${#deb[@]}"
    amd64+=("${deb[0]}")
done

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
    if [ -n "$need" ]; then
        [ "$declared" = "$need" ] || fail "$deb: its binaries need GLIBC_$need, it declares libc6 (>= ${declared:-nothing})"
        echo "glibc: needs $need, declares libc6 (>= $declared)"
    fi
done

step "lintian on every package: no error or warning"
lintian --fail-on error,warning --display-info "${debs[@]}"

step "the old combined libultrasound-sdk 1.0.0 and ultrasound-tools 1.0.0"
remove_ours
# The old packages held the same paths: the library and its dev files in one, the programs
# in the other, which depended on exactly that library version.
mkdir -p "$work/old-lib" "$work/old-tools/usr/bin"
dpkg-deb -x "${amd64[0]}" "$work/old-lib"
dpkg-deb -x "${amd64[1]}" "$work/old-lib"
dpkg-deb -x "${amd64[2]}" "$work/tools"
cp -a "$work/tools/usr/bin/." "$work/old-tools/usr/bin/"
rm -rf "$work/old-lib/usr/share/doc" "$work/old-lib/usr/share/lintian"
control() {
    cat <<EOF
Package: $1
Version: 1.0.0
Architecture: amd64
Maintainer: ultraSound SDK developers <sdk@ultrasound.invalid>
Section: $2
Priority: optional
Depends: $3
Description: $4
EOF
}
mkdir -p "$work/old-lib/DEBIAN" "$work/old-tools/DEBIAN"
control libultrasound-sdk libdevel "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)" \
    "ultraSound SDK: driver library for ultrasonic distance sensors, with its header" >"$work/old-lib/DEBIAN/control"
control ultrasound-tools electronics "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libultrasound-sdk (= 1.0.0)" \
    "ultrasound command-line tool and ultrasound-sim chip simulator" >"$work/old-tools/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/old-lib" "$work/libultrasound-sdk_1.0.0_amd64.deb" >/dev/null
dpkg-deb --root-owner-group --build "$work/old-tools" "$work/ultrasound-tools_1.0.0_amd64.deb" >/dev/null
apt-get install -y -q "$work/libultrasound-sdk_1.0.0_amd64.deb" "$work/ultrasound-tools_1.0.0_amd64.deb" >/dev/null
installed libultrasound-sdk && installed ultrasound-tools || fail "the old packages did not install"

step "upgrade: apt-get install ./build/packages/*_amd64.deb"
(cd "$root" && apt-get install -y -q ./build/packages/*_amd64.deb)
! installed libultrasound-sdk || fail "the old libultrasound-sdk is still installed"
release=$(sed -n 's/^#define ULTRASOUND_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/ultrasound/version.h | paste -sd.)-1
for p in libultrasound-sdk1 libultrasound-sdk-dev ultrasound-tools python3-ultrasound ros-ultrasound; do
    v=$(dpkg-query -W -f='${Version}' "$p")
    [ "$v" = "$release" ] || fail "$p is at '$v', not $release"
done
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
/usr/bin/python3 -c "import roslib.packages as p; n = p.find_node('ultrasound', 'ultrasound_node'); assert n, n; print(n[0])"
(cd / && env -u PYTHONPATH -u ULTRASOUND_SIM /usr/bin/python3 -c \
    "import ultrasound, ultrasound.sim; assert ultrasound.__file__.startswith('/usr/lib/python3/dist-packages/'); print(ultrasound.__file__)")

step "the library and dev packages alone: a consumer's build"
remove_ours
(cd "$root" && apt-get install -y -q ./build/packages/libultrasound-sdk1_*_amd64.deb ./build/packages/libultrasound-sdk-dev_*_amd64.deb) >/dev/null
installed ultrasound-tools && fail "ultrasound-tools came along"
# The consumer's runs need a simulated chip: the build's simulator, not a package.
mkdir -p "$work/bin"
ln -s "$root/build/pkg-amd64/sim/ultrasound-sim" "$work/bin/ultrasound-sim"
PATH=$work/bin:$PATH PREFIX=/usr scripts/consumer-test.sh

step "removing them all"
remove_ours
for p in "${ours[@]}"; do ! installed "$p" || fail "$p is still installed"; done
echo "packages-test: ok"
