#!/usr/bin/env bash
# Builds examples/robust.cpp against the native build and runs it on a simulated
# adapter that is unplugged after ten readings and back two seconds later on a new
# terminal behind the same link: it must measure before and after, and end by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cmake --build --preset default --target ultraSound_SDK ultrasound-sim -j "$(nproc)" >/dev/null
g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -Iinclude examples/robust.cpp \
    -L"$build" -lultraSound_SDK -Wl,-rpath,"$PWD/$build" -o "$work/robust"

"$build/sim/ultrasound-sim" --link "$work/sensor" --distance 0.5 --fault 'unplug:2,code=5,skip=11' >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -L "$work/sensor" ] && break; sleep 0.1; done

status=0
timeout 120 "$work/robust" "$work/sensor" 20 >"$work/robust.out" 2>&1 || status=$?
before=$(sed -n '/^line lost/q;p' "$work/robust.out" | grep -cE '^distance: 0\.(499|500|501) m$' || true)
after=$(sed -n '/^reconnected$/,$p' "$work/robust.out" | grep -cE '^distance: 0\.(499|500|501) m$' || true)
lost=$(grep -c '^line lost: reconnecting$' "$work/robust.out" || true)
if [ "$status" -ne 0 ] || [ "$before" -lt 1 ] || [ "$after" -lt 1 ] || [ "$lost" -ne 1 ] || [ $((before + after)) -ne 20 ]; then
    echo "robust example: exit $status, $before readings before the unplug, $after after, $lost line losses:" >&2
    cat "$work/robust.out" >&2
    echo "simulator:" >&2
    cat "$work/sim.out" >&2
    exit 1
fi
echo "robust example: $before readings, unplugged, reconnected, $after readings"
