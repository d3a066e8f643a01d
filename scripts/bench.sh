#!/usr/bin/env bash
# Builds and runs the benchmarks against ultrasound-sim and prints the table.
# Arguments go to ultrasound-bench: --quick (a few repetitions only, about half a
# minute), bringup (the bring-up table alone, about 20 s; with --quick about 10 s), away
# (the group's cycle with members away, about 10 s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ultrasound-bench ultrasound-sim -j "$(nproc)" >/dev/null
exec build/default/bench/ultrasound-bench "$@"
