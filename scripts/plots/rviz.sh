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
# The package as built, with its own view (a 1280x800 window).
mkdir -p "$work/pkg"
cp -r "$build/ros-packages/ultrasound_driver" "$work/pkg/"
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
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
sleep 1
# The default parameter file's sensors and poses, on the simulated chips.
sed -e "s#/dev/ttyTHS1#$work/s0#" -e "s#/dev/ttyUSB0#$work/s10#" \
    "$work/pkg/ultrasound_driver/config/ultrasound.yaml" >"$work/rviz.yaml"
DISPLAY=$display roslaunch ultrasound_driver ultrasound.launch config:="$work/rviz.yaml" rviz:=true \
    >"$work/launch.log" 2>&1 &
pids+=($!)
sleep "${RVIZ_WAIT:-12}"
DISPLAY=$display xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$png"
rostopic echo -n 1 /range/sonar_front 2>/dev/null | grep -E '^range' || true
