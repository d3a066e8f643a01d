#!/usr/bin/env bash
# A screenshot of rviz showing the node's two range cones, with simulated chips, under Xvfb.
# Usage: scripts/plots/rviz.sh BUILD_DIR OUT.png
# Needs the node built in BUILD_DIR (ROS found), and Debian's rviz, xvfb, x11-apps (xwd) and
# netpbm (to PNG). A master of its own on a free port, so nothing else's ROS is touched.
set -euo pipefail
build=$1 png=$2
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://127.0.0.1:$port ROS_HOME=$work/ros PATH=/usr/bin:$PATH
# The package as built, its view in a window that fills the screen, the camera nearer.
mkdir -p "$work/pkg"
cp -r "$build/ros-packages/ultrasound" "$work/pkg/"
sed -i 's/^      Distance: 6$/      Distance: 4.5/' "$work/pkg/ultrasound/rviz/ultrasound.rviz"
printf 'Window Geometry:\n  Height: 700\n  Width: 1100\n  X: 0\n  Y: 0\n  Hide Left Dock: false\n' \
    >>"$work/pkg/ultrasound/rviz/ultrasound.rviz"
export ROS_PACKAGE_PATH=$work/pkg

# The front sensor sees an object moving 0.5-2 m, the rear one a wall 1.2 m away.
"$build/sim/ultrasound-sim" --link "$work/s0" --sweep 0.5:2.0:8 >"$work/sim0.out" 2>&1 &
pids+=($!)
"$build/sim/ultrasound-sim" --link "$work/s10" --distance 1.2 >"$work/sim10.out" 2>&1 &
pids+=($!)
roscore -p "$port" >"$work/roscore.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do rosnode list >/dev/null 2>&1 && break; sleep 0.1; done

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1100x700x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
sleep 1
# Front sensor 0.3 m ahead of base_link facing forward, the rear one 0.3 m behind facing back.
DISPLAY=$display roslaunch ultrasound ultrasound.launch device0:="$work/s0" device10:="$work/s10" rviz:=true \
    pose0:="0.3 0 0.1 0 0 0" pose10:="-0.3 0 0.1 3.14159 0 0" >"$work/launch.log" 2>&1 &
pids+=($!)
sleep "${RVIZ_WAIT:-12}"
DISPLAY=$display xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$png"
rostopic echo -n 1 /range/sonar_front 2>/dev/null | grep -E '^range' || true
