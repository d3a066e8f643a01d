"""Threads: blocking calls let other Python threads run, and calls from several
threads on one sensor neither mix their exchanges nor crash on close()."""

import threading
import time

import pytest

import ultrasound
from conftest import Ticker, assert_distance


def calls_that_ran_beside(call, times):
    with Ticker() as ticker:
        spans = []
        for _ in range(times):
            start = time.monotonic()
            call()
            spans.append((start, time.monotonic()))
    return sum(ticker.ran_during(*span) for span in spans)


def test_measure_lets_another_thread_run(sensor):
    # A measurement takes about 16 ms, mostly waiting for the echo and the reply.
    assert calls_that_ran_beside(sensor.measure, 10) >= 3


def test_group_measure_lets_another_thread_run(simulator):
    sim = simulator(chips=2)
    with ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])], timeout=3.0) as group:
        assert calls_that_ran_beside(group.measure, 10) >= 3


@pytest.mark.parametrize("connect", ["sensor", "group"])
def test_connect_to_a_silent_chip_lets_another_thread_run(simulator, connect):
    sim = simulator(chips=1, faults=["silent:1000000,always"])

    def bring_up():
        with pytest.raises(ultrasound.ConnectError):
            if connect == "sensor":
                ultrasound.Sensor.connect(0, sim.devices[0], timeout=1.0)
            else:
                ultrasound.Group.connect([(0, sim.devices[0])], timeout=1.0)

    assert calls_that_ran_beside(bring_up, 1) == 1


def test_two_threads_on_one_sensor_take_turns(simulator):
    # Unserialised, their frames and replies would interleave on the one line.
    sim = simulator(chips=1, distances=[1.3])
    readings = []
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
        def work():
            for _ in range(25):
                readings.append(s.measure())

        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert len(readings) == 75
    for r in readings:
        assert_distance(r, 1.3)


def test_close_while_another_thread_measures(simulator):
    sim = simulator(chips=2, distances=[1.0, 1.0])
    s = ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0)
    group = ultrasound.Group.connect([(1, sim.devices[1])], timeout=3.0)
    outcomes = {}
    started = threading.Barrier(3)

    def measure_until_closed(name, measure):
        started.wait()
        count = 0
        try:
            while True:
                measure()
                count += 1
        except ValueError as e:
            outcomes[name] = (count, str(e))

    threads = [threading.Thread(target=measure_until_closed, args=("sensor", s.measure)),
               threading.Thread(target=measure_until_closed, args=("group", group.measure))]
    for t in threads:
        t.start()
    started.wait()
    time.sleep(0.2)
    s.close()
    group.close()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive()
    assert set(outcomes) == {"sensor", "group"}
    assert all("closed" in why for _, why in outcomes.values())
    # The ports were let go even though a call was in flight when close() came.
    for dev in sim.devices:
        ultrasound.Sensor.connect(0, dev, timeout=3.0).close()
