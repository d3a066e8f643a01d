#!/usr/bin/env python3
"""Joins `ultrasound measure --format csv` rows with the simulator's --verbose log, for the
sweep plot: each reading gets the preset of the trigger it answered (the tool does not print
it, the simulator logs every trigger frame) and is placed at that trigger's time, where the
simulator sampled its scene.

Usage: sweep.py READINGS.csv SIM.log OFFSET NEAR:FAR:PERIOD:OFFSET2 OUTDIR
  OFFSET: CLOCK_REALTIME minus CLOCK_MONOTONIC, seconds (the tool stamps wall time, the
  simulator monotonic time).
Writes OUTDIR/readings.dat (t, distance, preset, status) and OUTDIR/truth.dat (t, preset 1,
preset 2), t in seconds from the first reading's trigger; prints the figures the plot shows.
"""
import csv
import datetime
import re
import sys

# The trigger frames: sync 0x55, code 0 (preset 1) or 1 (preset 2), one object.
TRIGGER = re.compile(r"^chip \d+: (\d+)us rx 55 0([01]) ")
SECONDS = 12.0


def scene(sweep, preset, t):
    """sceneDistance() of sim/Scene.h: a triangle wave of the CLOCK_MONOTONIC time, phase 0
    (the near end) at t = 0, preset 2 OFFSET2 farther."""
    near, far, period, offset2 = sweep
    phase = (t / period) % 1.0
    tri = phase * 2 if phase < 0.5 else 2 - phase * 2
    return near + (far - near) * tri + (offset2 if preset == 2 else 0.0)


def main():
    readings_csv, sim_log, offset, sweep_text, outdir = sys.argv[1:6]
    offset = float(offset)
    sweep = [float(x) for x in sweep_text.split(":")]
    near, far, period, offset2 = sweep

    triggers = []  # (monotonic s, preset)
    with open(sim_log) as f:
        for line in f:
            m = TRIGGER.match(line)
            if m:
                triggers.append((int(m.group(1)) * 1e-6, int(m.group(2)) + 1))

    rows = []
    with open(readings_csv) as f:
        for r in csv.DictReader(f):
            wall = datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
            mono = wall - offset
            # The last trigger before the row: the row is printed after its reply, >= 15 ms on.
            before = [tr for tr in triggers if tr[0] < mono]
            if not before or mono - before[-1][0] > 0.1:
                continue
            t, preset = before[-1]
            d = float(r["distance_m"]) if r["distance_m"] else float("nan")
            rows.append((t, d, preset, r["status"].replace(" ", "_")))
    if not rows:
        sys.exit("sweep.py: no reading matched a trigger in the simulator's log")
    t0 = rows[0][0]
    rows = [r for r in rows if r[0] - t0 <= SECONDS]

    with open(f"{outdir}/readings.dat", "w") as out:
        out.write("# t_s distance_m preset status\n")
        for t, d, preset, status in rows:
            out.write(f"{t - t0:.4f} {d:.6f} {preset} {status}\n")

    # The wave is straight between its ends: its corners are all a line needs.
    with open(f"{outdir}/truth.dat", "w") as out:
        out.write("# t_s preset1_m preset2_m\n")
        ts = {0.0, SECONDS}
        k = int(t0 / (period / 2))
        while (k * period / 2) - t0 <= SECONDS:
            if k * period / 2 >= t0:
                ts.add(k * period / 2 - t0)
            k += 1
        for t in sorted(ts):
            out.write(f"{t:.4f} {scene(sweep, 1, t + t0):.6f} {scene(sweep, 2, t + t0):.6f}\n")

    counts = {}
    worst = 0.0
    for t, d, preset, status in rows:
        counts[(status, preset)] = counts.get((status, preset), 0) + 1
        if status == "ok":
            worst = max(worst, abs(d - scene(sweep, preset, t)))
    print(f"sweep: {len(rows)} readings in {rows[-1][0] - t0:.1f} s; worst good reading "
          f"{worst * 1000:.1f} mm from its preset's scene at its trigger")
    for (status, preset), n in sorted(counts.items()):
        print(f"  {status:14s} preset {preset}: {n}")


if __name__ == "__main__":
    main()
