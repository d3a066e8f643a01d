#!/usr/bin/env bash
# Builds and runs the benchmarks against ultrasound-sim and prints the tables; every
# table by default, the library's own API beside the older calls among them.
# Arguments go to ultrasound-bench: --quick (a few repetitions only, about half a
# minute), bringup (the bring-up table alone, about 20 s; with --quick about 10 s), away
# (the group's cycle with members away, about 10 s), cycles (the call rows alone),
# repeats (repeats confirmed), api (the library's own API beside the older calls alone,
# about 40 s; with --quick about 7 s; exits 1 if a way reported a wrong distance as good), firing (the
# firing schedules on a simulated ring of 4, 8 and 12 with crosstalk: ghosts and update periods;
# about 3 minutes, with --quick 20 s; --data FILE writes its rows for the plot).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ultrasound-bench ultrasound-sim -j "$(nproc)" >/dev/null
exec build/default/bench/ultrasound-bench "$@"
