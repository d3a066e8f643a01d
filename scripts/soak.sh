#!/usr/bin/env bash
# The soak run: a group of 4 sensors on 4 simulated chips with random line faults.
# Usage: scripts/soak.sh [MINUTES|SECONDSs] [ultrasound-soak options...]
#   scripts/soak.sh          5 minutes
#   scripts/soak.sh 0.5      30 seconds, as is scripts/soak.sh 30s
#   scripts/soak.sh 5 --seed 7
# Exits 0 when every check passed; 1 when one failed, the program crashed or hung.
set -euo pipefail
cd "$(dirname "$0")/.."

length=${1:-5}
[ $# -gt 0 ] && shift
if [[ $length =~ ^([0-9]+([.][0-9]+)?)s$ ]]; then
    seconds=${BASH_REMATCH[1]}
elif [[ $length =~ ^[0-9]+([.][0-9]+)?$ ]]; then
    seconds=$(awk -v m="$length" 'BEGIN { print m * 60 }')
else
    echo "soak.sh: '$length' is neither minutes (5, 0.5) nor seconds (30s)" >&2
    exit 2
fi

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ultrasound-soak ultrasound-sim -j "$(nproc)" >/dev/null

# The program ends by itself; a lost sensor may take up to 15 s more to come back.
# Anything far beyond that is a hang.
limit=$(awk -v s="$seconds" 'BEGIN { printf "%d", s + 120 }')
set +e
timeout --kill-after=10 "$limit" build/default/bench/ultrasound-soak --seconds "$seconds" "$@"
status=$?
set -e
case $status in
    0) echo "soak: no crash, no hang" ;;
    1) echo "soak: a check failed (see above)" >&2 ;;
    2) echo "soak: could not run" >&2 ;;
    124) echo "soak: HANG: still running after ${limit} s, stopped" >&2; status=1 ;;
    137) echo "soak: HANG or out of memory: killed after ${limit} s" >&2; status=1 ;;
    *)
        if [ "$status" -gt 128 ]; then
            echo "soak: CRASH: ended by signal $((status - 128)) ($(kill -l $((status - 128))))" >&2
        else
            echo "soak: CRASH: abnormal exit status $status" >&2
        fi
        status=1
        ;;
esac
exit "$status"
