#!/bin/bash
# Runs inside the arm64 root (under qemu), called by scripts/ros-arm64.sh with /work laid out:
# debs/ (the SDK's arm64 packages), src/ (ros/), out/ (the results).
#   in-root.sh build PACKAGE       catkin_make the node as a user does on the board, stage its files
#   in-root.sh depends BINARY...   strips them (debug files into dbgsym/, their build IDs into
#                                  dbgsym.ids) and prints their shared-library Depends (dpkg-shlibdeps)
#   in-root.sh run PACKAGE PORT    the node, from catkin's devel space and from the .deb, against
#                                  a master and a simulated chip
set -euo pipefail
export LC_ALL=C.UTF-8 HOME=/root
cd /work

case "$1" in
build)
    pkg=$2
    dpkg -i debs/*.deb >out/dpkg.log
    mkdir -p ws/src
    cp -a src "ws/src/$pkg"
    # Debian's hardening flags, as the other packages are built with.
    flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
    # Debian's ROS is under /usr: no setup.bash to source.
    catkin_make -C ws -j4 -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCATKIN_BUILD_BINARY_PACKAGE=ON \
        "-DCMAKE_CXX_FLAGS=$(flag CPPFLAGS) $(flag CXXFLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=$(flag LDFLAGS)" >out/build.log
    # Only the files the node's own install rules give (catkin's own are for building against it).
    DESTDIR=/work/stage cmake --install ws/build --component ros >>out/build.log
    ;;
depends)
    shift
    # As dh_strip does, with the root's own binutils: the debug information into
    # dbgsym/usr/lib/debug/.build-id/ (the -dbgsym package), the binary stripped and linked to it.
    for f in "$@"; do
        id=$(readelf -n "/work/$f" | sed -n 's/.*Build ID: //p')
        [ -n "$id" ] || { echo "in-root: /work/$f has no build ID" >&2; exit 1; }
        debug=dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        mkdir -p "${debug%/*}"
        objcopy --only-keep-debug --compress-debug-sections "/work/$f" "$debug"
        chmod 644 "$debug"
        strip --remove-section=.comment --remove-section=.note "/work/$f"
        objcopy --add-gnu-debuglink "$debug" "/work/$f"
        echo "$id" >>dbgsym.ids
    done
    mkdir -p shlibdeps/debian
    printf 'Source: ultrasound-sdk\n\nPackage: ros-ultrasound-driver\nArchitecture: arm64\n' >shlibdeps/debian/control
    (cd shlibdeps && dpkg-shlibdeps -O "${@/#//work/}" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
    ;;
run)
    pkg=$2 port=$3
    ROS_HOME=$(mktemp -d)
    export ROS_MASTER_URI=http://127.0.0.1:$port ROS_IP=127.0.0.1 ROS_HOME
    pids=()
    stop() {
        for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
        wait
        rm -rf "$ROS_HOME"
    }
    trap stop EXIT
    roscore -p "$port" >out/roscore.log 2>&1 &
    pids+=($!)
    ultrasound-sim >out/sim.log 2>&1 &
    pids+=($!)
    # The master and the simulator's line with its device; both are slow under emulation.
    for _ in $(seq 600); do
        device=$(sed -n 's/^chip 0: //p' out/sim.log)
        [ -n "$device" ] && rostopic list >/dev/null 2>&1 && break
        sleep 0.5
    done
    [ -n "$device" ] || { echo "in-root: the simulator gave no device:" >&2; cat out/sim.log >&2; exit 1; }
    # One node: started by the command given, it must publish the scene's range; then stopped.
    check_node() {
        local what=$1 node
        shift
        "$@" "_device:=$device" _frame_id:=sonar >"out/node-$what.log" 2>&1 &
        node=$!
        pids+=("$node")  # stopped with the rest should this check fail
        if ! timeout 300 rostopic echo -n 1 /range/sonar >"out/range-$what.txt" 2>out/echo.log; then
            echo "in-root: no Range on /range/sonar from the node in $what; it said:" >&2
            cat "out/node-$what.log" out/echo.log >&2
            exit 1
        fi
        kill -INT "$node"
        wait "$node" || true
        echo "The node in $what:"
        cat "out/range-$what.txt"
        range=$(sed -n 's/^range: //p' "out/range-$what.txt")
        # The simulator's default scene: an object at 0.5 m for preset 1.
        awk -v r="$range" 'BEGIN { exit !(r > 0.4 && r < 0.6) }' ||
            { echo "in-root: range $range from the node in $what, not the scene's 0.5 m" >&2; exit 1; }
    }
    # As a user runs it on the board after catkin_make, from the workspace's devel space,
    check_node devel bash -c 'source ws/devel/setup.bash && exec rosrun "$0" ultrasound_node "$@"' "$pkg"
    # and from the package.
    dpkg -i out/ros-ultrasound-driver_*_arm64.deb >>out/dpkg.log
    check_node package rosrun "$pkg" ultrasound_node
    ;;
*) echo "in-root.sh: build, depends or run" >&2; exit 2 ;;
esac
