#!/usr/bin/env bash
# ros/ as a ROS user builds and runs it: linked into the src/ of a fresh catkin workspace, built
# by catkin_make and again by catkin build (catkin-tools) against the SDK installed from BUILD_DIR
# to a prefix of its own, then, with devel/setup.bash sourced and a master on a free loopback port:
# the SDK's Python module still imports (the generated settings module is not named `ultrasound`),
# rosrun with _device:= on a simulated chip, roslaunch with a 4-sensor parameter file (the
# package's config/four_sensors.yaml on 4 simulated chips) publishing 4 Range topics and the file's
# 4 poses on /tf_static, and dynparam and rosservice call set_parameters setting the rate.
# Usage: scripts/ros-workspace-test.sh [BUILD_DIR]   (default build/default; exit 77: skipped)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
skip() {
    echo "SKIP: ros-workspace-test: $*"
    exit 77
}
for tool in catkin_make roscore rosrun roslaunch rostopic rospack; do
    command -v "$tool" >/dev/null || skip "no $tool here (scripts/deps.sh ros installs it)"
done
dynparam=/usr/lib/dynamic_reconfigure/dynparam  # Debian's; `rosrun dynamic_reconfigure` needs a -dev package
[ -x "$dynparam" ] || skip "no $dynparam (python3-dynamic-reconfigure)"
sim=$build/sim/ultrasound-sim
[ -x "$sim" ] || { echo "ros-workspace-test: no $sim: build $build first" >&2; exit 1; }
# The workspace builds the node as any user would, without a sanitizer the SDK there may carry.
if grep -q -- '-fsanitize' "$build/CMakeCache.txt" 2>/dev/null; then skip "$build is a sanitizer build"; fi

started=$SECONDS
work=$(mktemp -d /tmp/ros-workspace-test.XXXXXX)
pids=()
stop() {  # PID: SIGINT, then what it left
    kill -INT "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    local status=$?
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        echo "ros-workspace-test: failed; logs in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Debian's ROS tools are the system interpreter's programs; nothing of another ROS set-up.
export PATH=/usr/bin:$PATH
unset ROS_PACKAGE_PATH ROS_ROOT ROS_DISTRO ROS_HOSTNAME CMAKE_PREFIX_PATH PYTHONHOME
stage=$work/stage
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 || fail "cmake --install: $(tail -5 "$work/install.log")"

# Four chips in one simulator, one link each.
links=()
for i in 0 1 2 3; do links+=(--link "$work/chip$i"); done
"$sim" -n 4 --distance 0.5 "${links[@]}" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ "$(grep -c '^chip [0-9]*: ' "$work/sim.log")" -ge 4 ] && break; sleep 0.1; done
[ "$(grep -c '^chip [0-9]*: ' "$work/sim.log")" -ge 4 ] || fail "ultrasound-sim -n 4: $(cat "$work/sim.log")"
# The package's ring example, on the simulated chips.
sed "s#/dev/ttyUSB\([0-3]\)#$work/chip\1#" "$root/ros/config/four_sensors.yaml" >"$work/four.yaml"
grep -q "$work/chip3" "$work/four.yaml" || fail "four_sensors.yaml names no /dev/ttyUSB0-3"
frames=(sonar_front sonar_left sonar_rear sonar_right)

cat >"$work/poses.py" <<'EOF'
import math, sys, yaml
poses = {s["frame_id"]: s["pose"] for s in yaml.safe_load(open(sys.argv[1]))["sensors"]}
got = {}
for t in yaml.safe_load(sys.stdin.read().split("\n---")[0])["transforms"]:
    assert t["header"]["frame_id"] == "base_link", t
    r, q = t["transform"]["translation"], t["transform"]["rotation"]
    got[t["child_frame_id"]] = [r["x"], r["y"], r["z"], q["x"], q["y"], q["z"], q["w"]]
want = {f: [x, y, z, 0, 0, math.sin(yaw / 2), math.cos(yaw / 2)] for f, (x, y, z, roll, pitch, yaw) in poses.items()}
assert got.keys() == want.keys(), (got, want)
for f in want:
    assert all(abs(a - b) < 1e-6 for a, b in zip(got[f], want[f])), (f, got[f], want[f])
EOF

# PORT LOG: a master of its own on PORT, up.
start_master() {
    roscore -p "$1" >"$2" 2>&1 &
    pids+=($!)
    for _ in $(seq 150); do rostopic list >/dev/null 2>&1 && return 0; sleep 0.1; done
    fail "roscore -p $1: $(tail -5 "$2")"
}

# TOPIC SECONDS: `rostopic echo -n 1 TOPIC`'s output.
echo_one() {
    timeout "$2" rostopic echo -n 1 "$1" || fail "rostopic echo -n 1 $1: nothing within $2 s"
}

# The workspace WS, built: source its setup and run everything against it.
# In a subshell of its own, which ends what it started.
run_in() {
    local ws=$1 name=$2 port
    pids=()
    trap 'for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done' EXIT
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    export ROS_MASTER_URI=http://127.0.0.1:$port ROS_IP=127.0.0.1 ROS_HOME=$work/$name-home
    export ROS_LOG_DIR=$ROS_HOME/log
    # The SDK's module as the SDK's tests find it; the workspace's setup puts its own paths before it.
    export PYTHONPATH=$build/python ULTRASOUND_SIM=$sim
    # shellcheck disable=SC1091
    set +u  # ROS's setup scripts read unset variables
    source "$ws/devel/setup.bash"
    set -u
    [ "$(rospack find ultrasound_driver)" = "$ws/src/ultrasound_driver" ] ||
        fail "$name: rospack finds $(rospack find ultrasound_driver), not the workspace's package"
    python3 -c '
import sys, ultrasound, ultrasound.sim
from ultrasound_driver.cfg import UltrasoundConfig
assert not ultrasound.__file__.startswith(sys.argv[1]), ultrasound.__file__  # the SDK, not generated code
assert "rate" in UltrasoundConfig.defaults
' "$ws/" || fail "$name: import ultrasound, ultrasound.sim and ultrasound_driver.cfg after sourcing devel/setup.bash"

    start_master "$port" "$work/$name-roscore.log"
    # One sensor from the command line.
    rosrun ultrasound_driver ultrasound_node _device:="$work/chip0" >"$work/$name-rosrun.log" 2>&1 &
    local node=$!
    pids+=("$node")
    out=$(echo_one /range/ultrasound 30)
    grep -q 'frame_id: "ultrasound"' <<<"$out" || fail "$name: rosrun: $out"
    grep -q '^range: 0\.' <<<"$out" || fail "$name: rosrun published no distance: $out"
    stop "$node"
    # The launch file with the ring, on the same master: the rosrun's ~device is still on it.
    [ "$(rosparam get /ultrasound/device)" = "$work/chip0" ] || fail "$name: the rosrun left no ~device"
    roslaunch ultrasound_driver ultrasound.launch config:="$work/four.yaml" >"$work/$name-roslaunch.log" 2>&1 &
    local launch=$!
    pids+=("$launch")
    for f in "${frames[@]}"; do
        out=$(echo_one "/range/$f" 40)
        grep -q "frame_id: \"$f\"" <<<"$out" || fail "$name: /range/$f: $out"
        grep -q '^range: 0\.' <<<"$out" || fail "$name: /range/$f has no distance: $out"
    done
    out=$(echo_one /tf_static 20)
    [ "$(grep -c 'child_frame_id:' <<<"$out")" -eq 4 ] || fail "$name: /tf_static has not 4 transforms: $out"
    # Each transform as the file places its sensor; the file's poses turn about z only.
    /usr/bin/python3 "$work/poses.py" "$work/four.yaml" <<<"$out" || fail "$name: /tf_static is not the file's poses: $out"
    [ "$(rosparam get /ultrasound/device 2>/dev/null)" != "$work/chip0" ] || fail "$name: the launch kept the rosrun's ~device"

    # dynparam: 10 cycles a second, then 5.
    rate_of() {
        /usr/bin/python3 - <<'EOF'
import time, rospy
from sensor_msgs.msg import Range
got = []
rospy.init_node("rate_check", anonymous=True, disable_signals=True)
rospy.Subscriber("/range/sonar_front", Range, lambda m: got.append(m.header.stamp.to_sec()), queue_size=100)
time.sleep(3.5)
print("%.2f" % ((len(got) - 1) / (got[-1] - got[0])))
EOF
    }
    before=$(rate_of)
    "$dynparam" set /ultrasound rate 5 >"$work/$name-dynparam.log" 2>&1 || fail "$name: dynparam set: $(cat "$work/$name-dynparam.log")"
    "$dynparam" get /ultrasound | grep -q "'rate': 5.0" || fail "$name: dynparam get: $("$dynparam" get /ultrasound)"
    sleep 0.5
    after=$(rate_of)
    python3 -c 'import sys; b, a = map(float, sys.argv[1:]); sys.exit(not (8.5 < b < 11 and 4.2 < a < 5.5))' "$before" "$after" ||
        fail "$name: the rate went from $before Hz to $after Hz, not about 10 to 5"
    # What works with the .deb's Depends alone (dynparam needs dynamic_reconfigure's -dev package).
    rosservice call /ultrasound/set_parameters "{config: {doubles: [{name: rate, value: 4.0}]}}" >"$work/$name-rosservice.log" 2>&1 ||
        fail "$name: rosservice call set_parameters: $(cat "$work/$name-rosservice.log")"
    sleep 0.5
    last=$(rate_of)
    python3 -c 'import sys; sys.exit(not 3.4 < float(sys.argv[1]) < 4.4)' "$last" ||
        fail "$name: rosservice call set_parameters rate 4: the rate is $last Hz"
    kill -0 "$launch" 2>/dev/null || fail "$name: roslaunch ended: $(tail -20 "$work/$name-roslaunch.log")"
    stop "$launch"
    echo "$name: rosrun, roslaunch of 4 sensors with their 4 poses on /tf_static, rate $before Hz," \
        "dynparam set rate 5: $after Hz, rosservice call set_parameters rate 4: $last Hz"
}

ws=$work/catkin_make_ws
mkdir -p "$ws/src"
ln -s "$root/ros" "$ws/src/ultrasound_driver"
t=$SECONDS
(cd "$ws" && CMAKE_PREFIX_PATH=$stage catkin_make -j4 >"$work/catkin_make.log" 2>&1) ||
    fail "catkin_make: $(tail -30 "$work/catkin_make.log")"
echo "catkin_make: built in $((SECONDS - t)) s"
(run_in "$ws" catkin_make)

if ! command -v catkin >/dev/null; then
    echo "SKIP: catkin build: no catkin here (catkin-tools; scripts/deps.sh ros installs it)"
    exit 77
fi
ws=$work/catkin_build_ws
mkdir -p "$ws/src"
ln -s "$root/ros" "$ws/src/ultrasound_driver"
t=$SECONDS
(cd "$ws" && export CMAKE_PREFIX_PATH=$stage && catkin init && catkin build -j4 --no-status --no-notify) \
    >"$work/catkin_build.log" 2>&1 || fail "catkin build: $(tail -30 "$work/catkin_build.log")"
echo "catkin build: built in $((SECONDS - t)) s"
(run_in "$ws" catkin_build)
echo "ros-workspace-test: passed in $((SECONDS - started)) s"
