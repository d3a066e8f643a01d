"""Wall and CPU time of the Python calls against ultrasound-sim, beside the C++
figures of scripts/bench.sh. From the build tree:

    PYTHONPATH=build/default/python ULTRASOUND_SIM=build/default/sim/ultrasound-sim \\
        /usr/bin/python3 python/benchmarks/bench.py
"""

import itertools
import statistics
import time

import ultrasound
import ultrasound.sim

CALLS = 200


def timed(call, n):
    wall = []
    cpu = time.process_time()
    for _ in range(n):
        start = time.perf_counter()
        call()
        wall.append(time.perf_counter() - start)
    return statistics.median(wall), max(wall), (time.process_time() - cpu) / n


def main():
    positions = list(ultrasound.positions())
    with ultrasound.sim.Simulator(chips=1) as sim:
        start = time.monotonic()
        with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
            up = time.monotonic() - start
            median, worst, cpu = timed(s.measure, CALLS)
        print(f"Sensor.connect        {up:8.3f} s")
        print(f"Sensor.measure        median {median * 1e3:7.2f} ms  worst {worst * 1e3:7.2f} ms  CPU {cpu * 1e6:5.0f} us")
    for n in (4, 8):
        with ultrasound.sim.Simulator(chips=n) as sim:
            start = time.monotonic()
            # The positions with settings are fewer than the sensors: they are used again.
            with ultrasound.Group.connect(list(zip(itertools.cycle(positions), sim.devices)), timeout=3.0) as g:
                up = time.monotonic() - start
                median, worst, cpu = timed(g.measure, CALLS // 4)
            print(f"Group.connect of {n}    {up:8.3f} s")
            print(f"Group.measure of {n}    median {median * 1e3:7.2f} ms  worst {worst * 1e3:7.2f} ms  CPU {cpu * 1e6:5.0f} us")


if __name__ == "__main__":
    main()
