#!/usr/bin/env bash
# Makes the docs' plots from runs against ultrasound-sim, with gnuplot:
#   sweep.svg    what a sensor sees: `ultrasound measure` of a moving object against the scene
#   cycles.svg   group cycle time against the number of sensors (`ultrasound-bench cycles`)
#   soak.svg     the soak's timeline: readings per status, unplugs and returns (`ultrasound-soak`)
#   bringup.svg  bring-up time per case (`ultrasound-bench bringup`)
#   firing.svg   update period and ghosts per firing schedule on a ring (`ultrasound-bench firing`)
#   rviz.png     the ROS node's range cones in rviz, under Xvfb (full runs, where ROS, rviz,
#                xvfb, x11-apps and netpbm are installed; skipped otherwise)
# Usage: scripts/plots.sh [--quick] [--out DIR] [--replot]
#   Full runs (about 10 minutes) write docs/img/; --quick (about a minute) runs each
#   shortly and writes build/default/plots/quick/ unless --out says otherwise.
#   The runs' own data and output stay in OUT/data (for docs/img: build/default/plots/data);
#   --replot draws the pictures again from them, without running anything.
# ULTRASOUND_BUILD=DIR builds and runs from DIR instead of build/default.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false replot=false
out=
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=true ;;
        --out) out=${2:?--out wants a directory}; shift ;;
        --replot) replot=true ;;
        *) echo "usage: scripts/plots.sh [--quick] [--out DIR] [--replot]" >&2; exit 2 ;;
    esac
    shift
done

scripts/deps.sh plots
build=${ULTRASOUND_BUILD:-build/default}
if [ "$build" = build/default ]; then
    cmake --preset default >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target ultrasound ultrasound-sim ultrasound-bench ultrasound-soak -j "$(nproc)" >/dev/null

if [ -z "$out" ]; then
    if $quick; then out=$build/plots/quick; else out=docs/img; fi
fi
data=$out/data
[ "$out" = docs/img ] && data=$build/plots/data  # the committed directory holds pictures only
mkdir -p "$out" "$data"
plots=scripts/plots
sim=$build/sim/ultrasound-sim

if $quick; then
    sweep_seconds=5 soak_seconds=20 bin=2 bench=(--quick)
else
    sweep_seconds=14 soak_seconds=300 bin=5 bench=()
fi
benchname="ultrasound-bench${bench[*]:+ ${bench[*]}}"  # as the subtitles name it

simpid=
cleanup() { if [ -n "$simpid" ]; then kill "$simpid" 2>/dev/null || true; wait "$simpid" 2>/dev/null || true; fi; }
trap cleanup EXIT

# --- 1. what a sensor sees ---------------------------------------------------------
# An object sweeping 0.3-3 m every 6 s, preset 2 seeing it 0.4 m farther; results lost now and
# then (a lost preset 1 falls back to preset 2) and a bit of their time of flight corrupted.
sweep=0.3:3.0:6:0.4
faults=(--fault 'noreply,code=5,p=0.15' --fault 'corrupt:0x80@2,code=5,p=0.05')
if ! $replot; then
    echo "plots: sweep (${sweep_seconds} s of ultrasound measure against ultrasound-sim --sweep $sweep)" >&2
    "$sim" --sweep "$sweep" --verbose "${faults[@]}" >"$data/sweep-sim.out" 2>"$data/sweep-sim.log" &
    simpid=$!
    for _ in $(seq 100); do grep -q '^chip 0: ' "$data/sweep-sim.out" && break; sleep 0.05; done
    device=$(awk '/^chip 0: /{ print $3 }' "$data/sweep-sim.out")
    [ -n "$device" ] || { echo "plots: ultrasound-sim did not start" >&2; exit 1; }
    # The tool stamps wall time, the simulator CLOCK_MONOTONIC: their difference now.
    python3 -c 'import time; print(repr(time.time() - time.monotonic()))' >"$data/sweep-offset"
    status=0
    timeout -s INT "$sweep_seconds" "$build/tools/ultrasound" measure --device "$device" --follow --interval 30 \
        --format csv --quiet >"$data/sweep.csv" || status=$?
    [ "$status" -eq 124 ] || { echo "plots: ultrasound measure ended with status $status" >&2; exit 1; }
    cleanup
    simpid=
fi
python3 "$plots/sweep.py" "$data/sweep.csv" "$data/sweep-sim.log" "$(cat "$data/sweep-offset")" "$sweep" "$data" |
    tee "$data/sweep.txt"
gnuplot -e "dir='$data'; out='$out/sweep.svg'; subtitle='ultrasound measure --interval 30 against ultrasound-sim --sweep $sweep, results lost 15 %, corrupted 5 %'" \
    "$plots/sweep.gp"

# --- 2. cycle time against the number of sensors ----------------------------------
if ! $replot; then
    echo "plots: cycles ($benchname cycles)" >&2
    "$build/bench/ultrasound-bench" "${bench[@]}" cycles 2>/dev/null | tee "$data/cycles.txt"
fi
# n, median, worst, floor, bare-loop median: all valid, then (a second block) half falling back.
awk '/^getDistance n=/ {
        split($2, a, "="); row = sprintf("%d %s %s %s %s", a[2], $(NF-8), $(NF-7), $(NF-6), $(NF-4))
        if ($0 ~ /half fall back/) half = half row "\n"; else all = all row "\n"
     }
     END { printf "# n median_ms worst_ms floor_ms bare_ms, all valid\n%s\n\n# half fall back\n%s", all, half }' \
    "$data/cycles.txt" >"$data/cycles.dat"
gnuplot -e "data='$data/cycles.dat'; out='$out/cycles.svg'; subtitle='$benchname cycles: getDistance against ultrasound-sim, 115200 baud'" \
    "$plots/cycles.gp"

# --- 3. the soak's timeline ---------------------------------------------------------
if ! $replot; then
    echo "plots: soak (${soak_seconds} s of ultrasound-soak)" >&2
    status=0
    timeout --kill-after=10 $((soak_seconds + 120)) "$build/bench/ultrasound-soak" --seconds "$soak_seconds" \
        --timeline "$data/soak.csv" >"$data/soak.txt" || status=$?
    tail -n 30 "$data/soak.txt"
    [ "$status" -le 1 ] || { echo "plots: ultrasound-soak ended with status $status" >&2; exit 1; }
fi
# Readings a second per status in bins of $bin s; each absence from its loss to its return
# (to the end of the run, returned 0, if it never came back).
awk -F, -v w="$bin" 'NR > 1 && $3 != "lost" && $3 != "back" {
        b = int($1 / w); n[b, $3]++; if (b > last) last = b
     }
     END {
        for (b = 0; b <= last; b++)  # each bin at its start and its end: steps, one outline a layer
            for (e = 0; e <= 1; e++)
                printf "%g %g %g %g %g %g\n", (b + e) * w, n[b, "good"] / w, n[b, "out_of_range"] / w,
                       n[b, "no_reply"] / w, n[b, "bad_reply"] / w, n[b, "line_lost"] / w
     }' "$data/soak.csv" >"$data/soak-bins.dat"
awk -F, 'NR > 1 {
        if ($3 != "lost" && $3 != "back") end = $1
        if ($3 == "lost") since[$2] = $1
        if ($3 == "back") { print $2, since[$2], $1, 1; delete since[$2] }
     }
     END { for (s in since) print s, since[s], end, 0 }' "$data/soak.csv" >"$data/soak-away.dat"
gnuplot -e "bins='$data/soak-bins.dat'; away='$data/soak-away.dat'; width=$bin; seconds=$soak_seconds; out='$out/soak.svg'; subtitle='ultrasound-soak --seconds $soak_seconds (scripts/soak.sh), readings counted in $bin s bins'" \
    "$plots/soak.gp"

# --- 4. bring-up times ---------------------------------------------------------------
if ! $replot; then
    echo "plots: bring-up ($benchname bringup)" >&2
    "$build/bench/ultrasound-bench" "${bench[@]}" bringup 2>/dev/null | tee "$data/bringup.txt"
fi
# name, median, fastest, slowest, burned; the table's first 50 columns are the name.
awk 'BEGIN { OFS = "\t" }
     /^bring-up / { on = 1; next }
     on && /^$/ { on = 0 }
     on {
        name = substr($0, 1, 50); sub(/ +$/, "", name)
        sub(/^Sensor::connect, /, "connect, ", name); sub(/^Group::connect, /, "group connect, ", name)
        if (split(substr($0, 51), f, " ") >= 11) print name, f[2], f[3], f[5], f[10]  # not the notes of failures
     }' "$data/bringup.txt" >"$data/bringup.dat"
gnuplot -e "data='$data/bringup.dat'; out='$out/bringup.svg'; subtitle='$benchname bringup, simulated chips at 115200 baud'" \
    "$plots/bringup.gp"

# --- 5. firing schedules on a ring that hears itself ----------------------------------
if ! $replot; then
    echo "plots: firing ($benchname firing)" >&2
    "$build/bench/ultrasound-bench" "${bench[@]}" --data "$data/firing.dat" firing 2>/dev/null | tee "$data/firing.txt"
fi
gnuplot -e "data='$data/firing.dat'; out='$out/firing.svg'; subtitle='$benchname firing: simulated rings of 4, 8 and 12 with crosstalk; a bar at the top: never updated'" \
    "$plots/firing.gp"

# --- 6. the range cones in rviz ---------------------------------------------------------
if ! $quick && ! $replot; then
    if command -v rviz >/dev/null && command -v Xvfb >/dev/null && command -v xwd >/dev/null &&
        command -v pnmtopng >/dev/null && cmake --build "$build" --target ultrasound_node -j "$(nproc)" >/dev/null 2>&1; then
        echo "plots: rviz (the launch file with rviz:=true, under Xvfb)" >&2
        "$plots/rviz.sh" "$build" "$out/rviz.png"
    else
        echo "plots: rviz skipped (needs the ROS node built and rviz xvfb x11-apps netpbm installed)" >&2
    fi
fi

ls -l "$out"/*.svg "$out"/*.png 2>/dev/null || true
