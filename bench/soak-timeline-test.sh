#!/usr/bin/env bash
# The soak's --timeline against its own summary: a row per reading (4 a cycle, in time order),
# a loss and a return per absence, each return after its loss by the time away it gives (a
# return is timed at the start of the cycle that took the sensor back, written after it).
# Usage: soak-timeline-test.sh ULTRASOUND-SOAK
set -euo pipefail
soak=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every chip unplugged once, 3 s in: four absences, each about a second long.
"$soak" --seconds 5 --fault 'unplug:0.5,after=3' --timeline "$work/t.csv" >"$work/summary.txt"
total() { awk -v row="$1" 'index($0, row) == 1 { print $NF }' "$work/summary.txt"; }
cycles=$(awk '/^cycles: / { print $2 }' "$work/summary.txt")
absences=$(total "absences (line lost, reconnecting)")
returns=$(total "returns")

head -n 1 "$work/t.csv" | grep -qx 'time_s,sensor,event,seconds_away' || { echo "no header"; exit 1; }
awk -F, -v cycles="$cycles" -v absences="$absences" -v returns="$returns" '
    NR == 1 { next }
    $3 == "lost" { ++lost; since[$2] = $1 + 0; next }
    $3 == "back" {
        ++back
        if (!($2 in since)) { print "a return without a loss: sensor " $2; bad = 1 }
        else if ($4 + 0 < 0.5 || ($1 - since[$2]) - $4 > 0.001 || $4 - ($1 - since[$2]) > 0.001) {
            print "sensor " $2 " back after " $4 " s, " $1 - since[$2] " s after its loss"; bad = 1
        }
        delete since[$2]; next
    }
    $3 ~ /^(good|out_of_range|no_reply|bad_reply|line_lost)$/ {
        if ($1 + 0 < last) { print "readings out of time order at line " NR; bad = 1 }
        last = $1 + 0; ++readings; next
    }
    { print "unknown event: " $0; bad = 1 }
    END {
        if (readings != 4 * cycles) { print readings " readings for " cycles " cycles"; bad = 1 }
        if (lost != absences || back != returns) {
            print lost " losses and " back " returns against the summary'"'"'s " absences " and " returns; bad = 1
        }
        if (absences < 4) { print "only " absences " absences"; bad = 1 }
        exit bad
    }' "$work/t.csv"
echo "timeline: $cycles cycles, $absences absences and $returns returns, as the summary"
