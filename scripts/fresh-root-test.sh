#!/usr/bin/env bash
# Installs the .debs of build/packages/ on a fresh Debian 12 root, with the install lines
# README.md (or --readme FILE) gives (its ```sh blocks after <!-- install: sdk|python|ros -->), each block in a
# root of its own, and runs there, as a user in the dialout group, the commands the docs show:
# the tool against the simulator, the C++ example through pkg-config and CMake, the Python
# module, the ROS node with roscore, rostopic and dynparam. What a user's apt does not bring
# (a missing Depends) or a wrong README line fails here, one line per failure.
#
# Usage: sudo scripts/fresh-root-test.sh [--readme FILE] [--packages DIR] [--no-doc-check] [--only sdk,python,ros]
#                                        [--drop-depends PKG:DEP]... [--variant apt|minbase] [--keep]
# The root (mmdebstrap, chroot mode) is cached as a tarball in $FRESH_ROOT_CACHE (build/fresh-root),
# keyed on this machine's apt sources and the variant; each run unpacks a new copy of it.
set -euo pipefail

# The names the packages and the ROS package go by: switch them here.
PKG_LIB=libultrasound-sdk1
PKG_DEV=libultrasound-sdk-dev
PKG_TOOLS=ultrasound-tools
PKG_PYTHON=python3-ultrasound
PKG_ROS=ros-ultrasound-driver
ROS_PKG=ultrasound_driver
ROS_LAUNCH=ultrasound.launch
ROS_NODE=/ultrasound              # the node's name, for dynparam
# Which packages each README block must leave installed.
declare -A BLOCK_PACKAGES=([sdk]="$PKG_LIB $PKG_DEV $PKG_TOOLS" [python]="$PKG_LIB $PKG_TOOLS $PKG_PYTHON"
                           [ros]="$PKG_LIB $PKG_TOOLS $PKG_ROS")
# dynparam as the docs run it. Either form (rosrun, or the script in /usr/lib) loads
# dynamic_reconfigure's package.xml, which only libdynamic-reconfigure-config-init-mutex-dev
# ships, and the client of python3-dynamic-reconfigure.
DYNPARAM="rosrun dynamic_reconfigure dynparam"
DYNPARAM_OTHER=/usr/lib/dynamic_reconfigure/dynparam

cd "$(dirname "$0")/.."
tree=$PWD
me=fresh-root
die() { echo "$me: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (it makes a chroot and installs packages in it)"

packages=$tree/build/packages readme=$tree/README.md doc_check=1 only=sdk,python,ros variant=apt keep=0 drops=()
while (($#)); do
    case "$1" in
        --readme) readme=$(realpath "$2"); shift ;;
        --packages) packages=$(realpath "$2"); shift ;;
        --no-doc-check) doc_check=0 ;;
        --only) only=$2; shift ;;
        --drop-depends) drops+=("$2"); shift ;;
        --variant) variant=$2; shift ;;
        --keep) keep=1 ;;
        -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "$me: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
case "$variant" in apt|minbase) ;; *) echo "$me: --variant takes apt or minbase" >&2; exit 2 ;; esac
[ -f "$readme" ] || die "no README at $readme"
IFS=, read -r -a blocks <<<"$only"
for b in "${blocks[@]}"; do [ -n "${BLOCK_PACKAGES[$b]:-}" ] || die "--only: no block '$b' (sdk, python, ros)"; done

cache=${FRESH_ROOT_CACHE:-$tree/build/fresh-root}
mkdir -p "$cache/archives" "$cache/logs"
cache=$(realpath "$cache")
logs=$cache/logs
rm -f "$logs"/*.log
shopt -s nullglob
# The root is of this machine's architecture: the board's packages beside them stay out.
arch=$(dpkg --print-architecture)
debs=("$packages"/*_"$arch".deb "$packages"/*_all.deb)
((${#debs[@]})) || die "no $arch packages in $packages: run scripts/package.sh $arch first"
scripts/deps.sh fresh

passed=0 failures=() ran=()
step_no=0
pass() { passed=$((passed + 1)); }
# One line: the step, the command, the last lines of what it printed (and of the logs in
# $context, the background programs the step relies on, such as roslaunch).
context=()
tail_of() { tail -n "$2" "$1" | sed 's/\x1b\[[0-9;]*[a-zA-Z]//g; s/\x1b\][^\x07]*\x07//g' | tr -s ' \t' ' ' | paste -sd '|' | sed 's/|/ | /g'; }
fail() {  # fail STEP COMMAND [LOG]
    local step=$1 cmd=$2 log=${3:-} text="" f
    [ -n "$log" ] && [ -s "$log" ] && text=": $(tail_of "$log" 4)"
    for f in "${context[@]}"; do
        [ -s "$f" ] && text+=" [${f##*/}: $(tail_of "$f" 2)]"
    done
    local line="$me: FAILED $step: \`$cmd\`$text"
    echo "$line"
    failures+=("$line")
}
note() { echo "$me: $*"; }

# --- The packages to install: copies, some perhaps with a dependency dropped. -----------------
work=$(mktemp -d "$cache/run.XXXXXX")
chmod 755 "$work"
roots=()
cleanup() {
    local r
    for r in "${roots[@]}"; do teardown "$r" || true; done
    [ "$keep" = 1 ] && { echo "$me: kept $work" >&2; return; }
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/debs"
cp "${debs[@]}" "$work/debs/"
chmod 644 "$work/debs"/*.deb
for drop in "${drops[@]}"; do
    pkg=${drop%%:*} dep=${drop#*:}
    if [ -z "$pkg" ] || [ -z "$dep" ] || [ "$pkg" = "$drop" ]; then die "--drop-depends takes PKG:DEP, got '$drop'"; fi
    deb=("$work/debs/${pkg}"_*.deb)
    ((${#deb[@]} == 1)) || die "--drop-depends: no single $pkg .deb in $packages"
    x=$work/repack
    rm -rf "$x"
    dpkg-deb -R "${deb[0]}" "$x"
    # Drops every comma-separated entry whose first alternative is DEP: from Depends, or else
    # from Recommends (which apt installs as well).
    dropped=
    for name in Depends Recommends; do
        field=$(sed -n "s/^$name: //p" "$x/DEBIAN/control")
        kept=$(tr ',' '\n' <<<"$field" | sed 's/^ *//' | awk -v d="$dep" '{ n = $1; sub(/:.*/, "", n) } n != d' | paste -sd, | sed 's/,/, /g')
        [ "$kept" != "$field" ] || continue
        if [ -n "$kept" ]; then
            sed -i "s/^$name: .*/$name: ${kept//\//\\/}/" "$x/DEBIAN/control"
        else
            sed -i "/^$name: /d" "$x/DEBIAN/control"
        fi
        dropped=$name
        break
    done
    [ -n "$dropped" ] || die "--drop-depends: neither $pkg's Depends nor its Recommends name $dep ($(dpkg-deb -f "${deb[0]}" Depends Recommends | paste -sd ' '))"
    dpkg-deb --root-owner-group -b "$x" "${deb[0]}" >/dev/null
    rm -rf "$x"
    note "dropped $dep from $pkg's $dropped: now $(dpkg-deb -f "${deb[0]}" "$dropped")"
done

# --- The root: made once per set of sources and variant, kept as a tarball. ------------------
# The sources are this machine's own (no other network is reachable), and so are the apt
# options that reach them (a snapshot's Release files are past their Valid-Until).
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && grep -qvE '^[[:space:]]*(#|$)' "$f" && sources+=("$f")
done
((${#sources[@]})) || die "no apt sources on this machine"
aptopts=$work/aptopts.conf
cat /etc/apt/apt.conf.d/* 2>/dev/null | grep -E '^[[:space:]]*Acquire::' >"$aptopts" || true
key=$( { echo "variant $variant"; mmdebstrap --version; cat "${sources[@]}" "$aptopts"; } 2>&1 | sha256sum | cut -c1-12)
tarball=$cache/bookworm-$variant-$key.tar
if [ ! -s "$tarball" ]; then
    note "making the $variant root (mmdebstrap) from ${sources[*]}: $tarball"
    rm -f "$cache"/bookworm-"$variant"-*.tar
    t0=$SECONDS
    mmdebstrap --mode=root --variant="$variant" --format=tar --quiet \
        --aptopt="$aptopts" bookworm "$tarball.part" "${sources[@]}" >"$logs/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$logs/mmdebstrap.log" >&2; die "mmdebstrap failed (log: $logs/mmdebstrap.log)"; }
    mv "$tarball.part" "$tarball"
    note "root made in $((SECONDS - t0)) s, $(du -h "$tarball" | cut -f1)"
else
    note "using the cached root $tarball"
fi

# --- A root of its own for each block. -------------------------------------------------------
root=
setup_root() {  # setup_root NAME: unpacks the tarball into $work/NAME and mounts what a system has
    root=$work/$1
    mkdir -m 755 "$root"
    roots+=("$root")
    tar --numeric-owner -xpf "$tarball" -C "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    # A /dev of its own: the usual nodes, and a devpts instance whose ptmx anyone may open,
    # so that the simulator's terminals are the root's alone.
    mount -t tmpfs -o mode=755,nosuid devtmp "$root/dev"
    local node major minor
    while read -r node major minor; do
        mknod -m 666 "$root/dev/$node" c "$major" "$minor"
    done <<<$'null 1 3\nzero 1 5\nfull 1 7\nrandom 1 8\nurandom 1 9\ntty 5 0'
    mkdir -m 755 "$root/dev/pts"
    mkdir -m 1777 "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    rm -f "$root/etc/resolv.conf"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    [ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    # The test answers apt's question as a user would, and keeps what apt downloaded for the
    # next run (a download cache: the root itself starts afresh each time).
    cat >"$root/etc/apt/apt.conf.d/90fresh-root-test" <<'EOF'
APT::Get::Assume-Yes "true";
Binary::apt::APT::Keep-Downloaded-Packages "true";
EOF
    local d
    for d in "$cache"/archives/*.deb; do ln "$d" "$root/var/cache/apt/archives/" 2>/dev/null || cp "$d" "$root/var/cache/apt/archives/"; done
    mkdir -m 755 "$root/debs"
    cp "$work"/debs/*.deb "$root/debs/"
    # The user: in dialout, as the serial devices want (the host's useradd, into the root).
    useradd --root "$root" --create-home --shell /bin/bash --groups dialout user
    uid=$(chroot "$root" id -u user) gid=$(chroot "$root" id -g user)
    groups=$(chroot "$root" id -G user | tr ' ' ,)
}
teardown() {  # teardown ROOT: ends what still runs in it, unmounts it, removes it
    local r=$1 p pids=() m
    [ -n "$r" ] && [ -d "$r" ] || return 0
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$r" ] && pids+=("${p#/proc/}")
    done
    if ((${#pids[@]})); then
        kill -TERM "${pids[@]}" 2>/dev/null || true
        sleep 1
        kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
    # Keep what apt downloaded, for the next run.
    for p in "$r"/var/cache/apt/archives/*.deb; do
        m=$cache/archives/${p##*/}
        if [ ! -e "$m" ]; then cp "$p" "$m.part" && mv "$m.part" "$m"; fi
    done
    for m in dev/pts dev sys proc; do
        mountpoint -q "$r/$m" && { umount "$r/$m" || umount -l "$r/$m"; }
    done
    if grep -qF " $r/" /proc/mounts; then
        echo "$me: still mounted under $r: not removing it" >&2
        return 1
    fi
    [ "$keep" = 1 ] || rm -rf --one-file-system "$r"
}

# The command lines that run COMMAND in the root: as root in /debs, or as the user in its home.
root_argv() {
    argv=(chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
          HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -c "cd /debs && $1")
}
user_env=()
user_argv() {
    argv=(chroot --userspec="$uid:$gid" --groups="$groups" "$root" /usr/bin/env -i
          PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/user USER=user LOGNAME=user LANG=C.UTF-8 "${user_env[@]}"
          /bin/bash -c "cd ~ && $1")
}
in_root() { local argv; root_argv "$1"; "${argv[@]}" </dev/null; }
as_user() { local argv; user_argv "$1"; "${argv[@]}" </dev/null; }
docs=()
doc() { docs+=("$1"); }  # a command the docs must show, as they show it
# run root|user STEP SECONDS COMMAND [REGEX]: passes when COMMAND exits 0 and, given REGEX, prints a matching line.
run() {
    local who=$1 step=$2 limit=$3 cmd=$4 want=${5:-}
    step_no=$((step_no + 1))
    local out
    out=$logs/$(printf %02d "$step_no")-${step//[^a-z0-9]/-}.log
    echo "+ [$step] $cmd"
    ran+=("[$step] $cmd")
    local rc=0 argv
    "${who}_argv" "$cmd"
    timeout "$limit" "${argv[@]}" </dev/null >"$out" 2>&1 || rc=$?
    if [ "$(wc -l <"$out")" -le 12 ]; then sed 's/^/    /' "$out"; else sed -n '1,4s/^/    /p' "$out"; echo "    …"; tail -n 6 "$out" | sed 's/^/    /'; fi
    if [ "$rc" -ne 0 ]; then
        [ "$rc" -eq 124 ] && echo "(timed out after $limit s)" >>"$out"
        fail "$step" "$cmd" "$out"
        return 1
    fi
    if [ -n "$want" ] && ! grep -Eq -- "$want" "$out"; then
        echo "(no line matching /$want/)" >>"$out"
        fail "$step" "$cmd" "$out"
        return 1
    fi
    pass
}
bg_pids=()
start() {  # start STEP LOG COMMAND REGEX SECONDS: the user's COMMAND in the background, until LOG matches REGEX
    local step=$1 log=$2 cmd=$3 want=$4 limit=$5
    echo "+ [$step] $cmd &"
    ran+=("[$step] $cmd &")
    as_user "$cmd" >"$log" 2>&1 &
    bg_pids+=($!)
    local end=$((SECONDS + limit))
    until grep -Eq -- "$want" "$log"; do
        if ((SECONDS >= end)) || ! kill -0 $! 2>/dev/null; then
            fail "$step" "$cmd" "$log"
            return 1
        fi
        sleep 0.2
    done
    sed 's/^/    /' "$log"
    pass
}

# The block's lines: after `<!-- install: NAME -->` comes a ```sh block at once.
readme_block() {
    awk -v name="$1" '
        state == 0 && $0 ~ ("^<!-- install: " name " -->[[:space:]]*$") { state = 1; next }
        state == 1 { if ($0 ~ /^```sh[[:space:]]*$/) { state = 2; next } bad = 1; exit }
        state == 2 { if ($0 ~ /^```[[:space:]]*$/) { found = 1; exit } print }
        END { if (bad || !found) exit 3 }' "$readme"
}
install_block() {  # install_block NAME: the README's install lines, run as root in the directory of the .debs
    local name=$1 text line f missing=()
    if ! text=$(readme_block "$name"); then
        fail "$name/install" "<!-- install: $name --> then a \`\`\`sh block, in $readme" ""
        return 1
    fi
    while read -r f; do
        [ -z "$f" ] || [ -f "$packages/${f#./}" ] || missing+=("${f#./}")
    done < <(grep -oE '\./[^[:space:]]+\.deb' <<<"$text" | sort -u)
    if ((${#missing[@]})); then
        fail "$name/install" "README's $name block names ${missing[*]}, not in $packages (it has: $(cd "$packages" && echo *.deb))" ""
        return 1
    fi
    run root "$name/apt-get update" 300 "apt-get update -q" || return 1
    # Lines joined at a trailing backslash; comments and blank lines skipped.
    while IFS= read -r line; do
        line=${line#"${line%%[![:space:]]*}"}
        [ -z "$line" ] || [ "${line:0:1}" = "#" ] && continue
        doc "$line"
        line=${line#sudo }
        run root "$name/install" 900 "$line" || return 1
    done < <(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' <<<"$text")
    local p
    for p in ${BLOCK_PACKAGES[$name]}; do
        in_root "dpkg-query -W -f='\${Status}' $p 2>/dev/null | grep -q 'install ok installed'" ||
            fail "$name/install" "README's $name block leaves $p uninstalled" ""
    done
    note "$name: installed $(in_root "dpkg-query -W -f='\${Status}\n' | grep -c 'install ok installed'") packages in all"
}

# The tool's own version, from its .deb: what `ultrasound --version` must say.
tools_deb=("$work/debs/${PKG_TOOLS}"_*.deb)
((${#tools_deb[@]} == 1)) || die "no single $PKG_TOOLS .deb in $packages"
upstream=$(dpkg-deb -f "${tools_deb[0]}" Version | sed 's/-[^-]*$//')

sim_device() { sed -n 's/^chip 0: //p' "$1" | head -n 1; }

block_sdk() {
    install_block sdk || return
    doc "ultrasound --version"
    run user sdk/version 30 "ultrasound --version" "\b${upstream//./\\.}\b"
    local simlog=$logs/sdk-sim.log dev
    doc "ultrasound-sim"
    start sdk/simulator "$simlog" "ultrasound-sim --distance 1.0" '^chip 0: /dev/pts/[0-9]+' 10 || return
    dev=$(sim_device "$simlog")
    doc "ultrasound scan --ports"
    run user sdk/scan 30 "ultrasound scan --ports $dev" "^${dev}[[:space:]]+chip"
    doc "ultrasound measure --device"
    run user sdk/measure 30 "ultrasound measure --device $dev --count 3" ' 1\.00[0-9]* m ok$'
    # The README's example, built as it says, both ways.
    install -o "$uid" -g "$gid" -m 644 examples/distance.cpp "$root/home/user/distance.cpp"
    # shellcheck disable=SC2016  # expanded in the root, as the README has it
    doc 'g++ distance.cpp $(pkg-config --cflags --libs ultraSound_SDK) -o distance'
    # shellcheck disable=SC2016
    run user sdk/g++ 120 'g++ distance.cpp $(pkg-config --cflags --libs ultraSound_SDK) -o distance' &&
        run user sdk/distance 30 "./distance $dev" '^distance: 1\.000 m$'
    mkdir -p "$root/home/user/app"
    cp examples/distance.cpp "$root/home/user/app/"
    doc "find_package(ultraSound_SDK REQUIRED)"
    doc "target_link_libraries(app PRIVATE ultraSound_SDK::ultraSound_SDK)"
    cat >"$root/home/user/app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(app CXX)
find_package(ultraSound_SDK REQUIRED)
add_executable(app distance.cpp)
target_link_libraries(app PRIVATE ultraSound_SDK::ultraSound_SDK)
EOF
    chown -R "$uid:$gid" "$root/home/user/app"
    run user sdk/cmake 180 "cd app && cmake -S . -B build && cmake --build build" &&
        run user sdk/cmake-app 30 "app/build/app $dev" '^distance: 1\.000 m$'
}

block_python() {
    install_block python || return
    doc 'python3 -c "import ultrasound, ultrasound.sim"'
    run user python/import 30 'python3 -c "import ultrasound, ultrasound.sim"' || return
    cat >"$root/home/user/measure.py" <<'EOF'
import ultrasound, ultrasound.sim

with ultrasound.sim.Simulator(chips=1, distances=[1.0]) as sim:
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=5.0) as sensor:
        for _ in range(3):
            print(f"{sensor.measure().distance:.3f} m")
EOF
    doc "ultrasound.sim.Simulator("
    run user python/simulator 60 "python3 measure.py" '^1\.000 m$'
    local simlog=$logs/python-sim.log dev
    start python/tool-simulator "$simlog" "ultrasound-sim --distance 0.5" '^chip 0: /dev/pts/[0-9]+' 10 || return
    dev=$(sim_device "$simlog")
    doc "python3 -m ultrasound measure"
    run user python/measure 30 "python3 -m ultrasound measure $dev --count 3" '^0\.500 m$'
}

# The launch line for the installed launch file: device arguments, or one config file of sensors.
ros_launch() {
    local launch=$root/usr/share/$ROS_PKG/launch/$ROS_LAUNCH
    [ -f "$launch" ] || { echo "false no launch file at /usr/share/$ROS_PKG/launch/$ROS_LAUNCH"; return; }
    if grep -q '<arg name="config"' "$launch"; then
        cat >"$root/home/user/sensors.yaml" <<'EOF'
sensors:
  - {position: 0, device: /tmp/s0, frame_id: sonar_front, pose: [0.3, 0.0, 0.2, 0.0, 0.0, 0.0]}
  - {position: 10, device: /tmp/s10, frame_id: sonar_rear, pose: [-0.3, 0.0, 0.2, 0.0, 0.0, 3.14159]}
EOF
        chown "$uid:$gid" "$root/home/user/sensors.yaml"
        echo "roslaunch $ROS_PKG $ROS_LAUNCH config:=sensors.yaml"
    else
        echo "roslaunch $ROS_PKG $ROS_LAUNCH device0:=/tmp/s0 device10:=/tmp/s10 pose0:='0.3 0 0.2 0 0 0' pose10:='-0.3 0 0.2 3.14159 0 0'"
    fi
}

block_ros() {
    install_block ros || return
    # The docs start simulated chips where no sensor is wired: the ROS block must bring them.
    if ! in_root "command -v ultrasound-sim" >/dev/null; then
        # A Recommends cannot bring it: apt finds a local .deb only when the line names it.
        fail ros/simulator "the ros block installs no ultrasound-sim, which the ROS docs start: its line needs ./${tools_deb[0]##*/}" ""
        run root ros/simulator-install 300 "apt-get install -q ./${tools_deb[0]##*/}" || return
    fi
    doc "ultrasound-sim --link /tmp/s0"
    start ros/simulator "$logs/ros-sim0.log" "ultrasound-sim --link /tmp/s0 --distance 1.0" '^chip 0: ' 10 || return
    start ros/simulator "$logs/ros-sim10.log" "ultrasound-sim --link /tmp/s10 --distance none" '^chip 0: ' 10 || return
    local port
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -m 700 "$root/tmp/ros-home"
    chown "$uid:$gid" "$root/tmp/ros-home"
    # Unbuffered: roscore's and roslaunch's output goes to files here, not to a terminal.
    user_env=(ROS_MASTER_URI="http://127.0.0.1:$port" ROS_IP=127.0.0.1 ROS_HOME=/tmp/ros-home PYTHONUNBUFFERED=1)
    doc "roscore"
    start ros/roscore "$logs/ros-roscore.log" "roscore -p $port" 'started core service' 30 || return
    local launch
    launch=$(ros_launch)
    doc "roslaunch $ROS_PKG $ROS_LAUNCH"
    start ros/roslaunch "$logs/ros-roslaunch.log" "$launch" 'process\[ultrasound' 30 || return
    context=("$logs/ros-roslaunch.log")
    doc "rostopic echo -n 1 /range/sonar_front"
    run user ros/range 30 "rostopic echo -n 1 /range/sonar_front" '^range: 1\.0' 
    doc "rostopic echo -n 1 /tf_static"
    run user ros/tf_static 30 "rostopic echo -n 1 /tf_static" 'child_frame_id: "sonar_(front|rear)"' 
    doc "dynparam set $ROS_NODE rate 5"
    run user ros/dynparam 60 "$DYNPARAM set $ROS_NODE rate 5" &&
        run user ros/dynparam-get 60 "$DYNPARAM get $ROS_NODE" "'rate': 5\.0"
    # Whether the other form works: told, not failed (the docs show one).
    if as_user "$DYNPARAM_OTHER get $ROS_NODE" >"$logs/ros-dynparam-other.log" 2>&1; then
        note "ros: \`$DYNPARAM_OTHER\` works too"
    else
        note "ros: \`$DYNPARAM_OTHER\` does not work here either: $(tail_of "$logs/ros-dynparam-other.log" 1)"
    fi
    user_env=() context=()
}

t_all=$SECONDS
for b in "${blocks[@]}"; do
    echo
    echo "=== $me: the $b block, in a fresh root"
    t0=$SECONDS
    setup_root "$b"
    bg_pids=()
    "block_$b" || true
    teardown "$root" || true
    roots=()
    note "$b: $((SECONDS - t0)) s"
done

echo
if [ "$doc_check" = 1 ]; then
    doc_files=("$tree/README.md" "$tree"/docs/*.md)  # the docs users read, whatever --readme gave the install lines
    for text in "${docs[@]}"; do
        if grep -qF -- "$text" "${doc_files[@]}"; then pass; else
            fail docs "$text" ""
            echo "    (not in ${doc_files[*]#"$tree/"})"
        fi
    done
fi
echo "$me: the commands run:"
printf '  %s\n' "${ran[@]}"
if ((${#failures[@]})); then
    echo "$me: failures:"
    printf '  %s\n' "${failures[@]}"
fi
echo "$me: $((SECONDS - t_all)) s; logs in $logs"
echo "$me: $passed passed, ${#failures[@]} failed"
((${#failures[@]} == 0))
