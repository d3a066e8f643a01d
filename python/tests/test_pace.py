"""readings(): a fixed grid of deadlines that neither drifts nor bursts after a late
reading, fresh readings of a moving object, the GIL free while it waits, Ctrl-C,
and the rates and counts it refuses."""

import itertools
import math
import textwrap
import time

import pytest

import ultrasound
from conftest import Ticker, assert_distance, interrupt_python
from ultrasound._pace import Ticks

# How early a deadline may seem to pass: the clock's and the sleep's rounding.
EARLY = 0.003


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


# What the body between two waits costs, and the ticks (of 0.1 s) each wait is for.
SCHEDULES = {
    "on time": ([0.02, 0.02, 0.02], [1, 2, 3]),
    "one late by two ticks, then back on the grid": ([0.02, 0.25, 0.02, 0.02], [1, 4, 5, 6]),
    "late by exactly one tick": ([0.2, 0.02], [2, 3]),
    "always a little more than a tick": ([0.11, 0.11, 0.11, 0.11], [2, 4, 6, 8]),
}


@pytest.mark.parametrize("work, ticks", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_deadlines_skip_missed_ticks_and_never_go_negative(work, ticks):
    clock = FakeClock()
    pace = Ticks(10.0, clock)
    start = clock.now
    got = []
    for w in work:
        clock.now += w
        wait = pace.wait()
        assert wait >= 0
        clock.now += wait
        got.append(pace.tick)
        assert math.isclose(clock.now, start + pace.tick * 0.1, abs_tol=1e-9)
    assert got == ticks


def test_deadlines_do_not_drift():
    # A sleep of the period after each reading would be 1000 x 30 ms late by the end.
    clock = FakeClock()
    pace = Ticks(10.0, clock)
    start = clock.now
    for _ in range(1000):
        clock.now += 0.03
        clock.now += pace.wait()
    assert pace.tick == 1000
    assert math.isclose(clock.now - start, 100.0, abs_tol=1e-6)


def timed(iterator):
    """The items of `iterator` and when each came, from just before the first."""
    start = time.monotonic()
    items, times = [], []
    for item in iterator:
        items.append(item)
        times.append(time.monotonic() - start)
    return items, times


def test_sensor_readings_at_their_rate(sensor):
    readings, times = timed(sensor.readings(rate=20, count=10))
    assert len(readings) == 10
    for r in readings:
        assert_distance(r, 0.6)
    # Nine gaps of 50 ms; each reading after its deadline, never before.
    assert 0.45 - EARLY <= times[-1] < 1.5
    for i, t in enumerate(times):
        assert t >= i * 0.05 - EARLY, times


def test_readings_stay_on_the_grid(sensor):
    # Paced from each reading's end instead, every reading would start a measurement
    # (about 16 ms) later on the grid than the one before: soon anywhere in the period.
    # Noise (a slow measurement, a stall that skips ticks) moves only a few off it.
    _, times = timed(sensor.readings(rate=10, count=20))
    phases = [((t - times[0]) / 0.1) % 1.0 for t in times[1:]]
    on_grid = [p for p in phases if min(p, 1.0 - p) < 0.15]
    assert len(on_grid) >= 0.7 * len(phases), phases


def test_group_readings_give_a_list_per_cycle(simulator):
    sim = simulator(chips=2, distances=[0.7, 1.4])
    with ultrasound.Group.connect([(0, sim.devices[0]), (3, sim.devices[1])], timeout=3.0) as group:
        cycles, times = timed(group.readings(rate=10, count=5))
    assert len(cycles) == 5
    for near, far in cycles:
        assert_distance(near, 0.7)
        assert_distance(far, 1.4)
    assert 0.4 - EARLY <= times[-1] < 1.5


def test_a_slow_loop_body_skips_ticks_instead_of_catching_up(sensor):
    # 10 Hz: readings at 0 and 0.1 s; the body then sleeps past the ticks at 0.2 and 0.3.
    start = time.monotonic()
    times = []
    for i, r in enumerate(sensor.readings(rate=10, count=5)):
        assert r.valid
        times.append(time.monotonic() - start)
        if i == 1:
            time.sleep(0.25)
    # Caught up, the third would come at once after the sleep (0.35 s); paced from the
    # sleep's end, at 0.45 s. On the grid it is the tick at 0.4, then 0.5 and 0.6.
    for t, tick in zip(times[2:], (4, 5, 6)):
        assert t >= tick * 0.1 - EARLY, times
    assert times[2] < times[1] + 0.25 + 0.5
    assert times[3] - times[2] >= 0.1 - 2 * 0.02, times  # no burst


def test_readings_come_from_the_moving_object(simulator):
    # 0.3 to 2.0 m and back in 2 s: 1.7 m/s, 0.085 m between readings at 20 Hz; preset 1
    # hears it up to 0.70 m, preset 2 all the way.
    sim = simulator(chips=1, sweep=(0.3, 2.0, 2.0))
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
        readings = list(s.readings(rate=20, count=20))
    assert all(r.valid for r in readings), readings
    for a, b in zip(readings, readings[1:]):
        assert b.time > a.time
        step = abs(b.distance - a.distance)
        reach = 1.7 * (b.time - a.time) + 0.02
        # Across a turn of the sweep two true readings may lie close together.
        near_a_turn = any(abs(r.distance - end) <= reach for r in (a, b) for end in (0.3, 2.0))
        if not near_a_turn:
            assert step > 0.005, f"a repeat: {a} then {b}"
        assert step <= reach, f"not the sweep: {a} then {b}"


def test_endless_until_the_caller_stops(sensor):
    readings = list(itertools.islice(sensor.readings(rate=50), 7))
    assert len(readings) == 7 and all(r.valid for r in readings)
    assert list(sensor.readings(count=0)) == []


def test_waiting_lets_another_thread_run(sensor):
    with Ticker() as ticker:
        it = sensor.readings(rate=4, count=2)
        next(it)
        start = time.monotonic()
        next(it)  # about 250 ms asleep, then one measurement
        end = time.monotonic()
    assert end - start >= 0.2
    assert ticker.ran_during(start, end)


BAD = [(0, ValueError), (-1.0, ValueError), (math.nan, ValueError), (math.inf, ValueError),
       (-math.inf, ValueError), ("10", TypeError), (None, TypeError), (True, TypeError)]
BAD_COUNTS = [(-1, ValueError), (1.5, TypeError), ("3", TypeError)]


@pytest.mark.parametrize("method", ["readings", "readings_async"])
@pytest.mark.parametrize("rate, error", BAD)
def test_bad_rates_are_refused_at_the_call(sensor, method, rate, error):
    with pytest.raises(error, match="rate"):
        getattr(sensor, method)(rate=rate)


@pytest.mark.parametrize("count, error", BAD_COUNTS)
def test_bad_counts_are_refused_at_the_call(simulator, count, error):
    sim = simulator(chips=1)
    with ultrasound.Group.connect([(0, sim.devices[0])], timeout=3.0) as group:
        with pytest.raises(error, match="count"):
            group.readings(rate=10, count=count)


def test_a_closed_sensor_raises_from_the_first_reading(sensor):
    it = sensor.readings(rate=10)
    sensor.close()
    with pytest.raises(ValueError, match="closed"):
        next(it)


def test_ctrl_c_ends_it_while_it_waits(simulator):
    sim = simulator(chips=1)
    code = textwrap.dedent(f"""
        import time, ultrasound
        s = ultrasound.Sensor.connect(0, {sim.devices[0]!r}, timeout=3.0)
        try:
            for r in s.readings(rate=0.2):  # five seconds apart
                print("reading", r.valid, flush=True)
        except KeyboardInterrupt:
            print(time.monotonic(), flush=True)
    """)
    returncode, out, err, sent = interrupt_python(code, "reading True\n")
    assert returncode == 0, err
    assert float(out) - sent < 1.0
