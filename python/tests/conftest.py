"""Shared fixtures: simulated chips through ultrasound.sim, and subprocesses that run
the same interpreter with the same module."""

import math
import os
import subprocess
import sys
import threading
import time

import pytest

import ultrasound
import ultrasound.sim

# The library's distance for a scene is quantised to whole microseconds of flight.
TOLERANCE_M = 0.01


def assert_distance(reading, metres):
    """A reading that says it is valid must carry the scene's distance."""
    assert reading.valid, reading
    assert reading.status is ultrasound.Status.GOOD
    assert math.isclose(reading.distance, metres, abs_tol=TOLERANCE_M), reading


def assert_not_wrong(reading, metres):
    """Whatever the status: a reading reported valid is never a wrong distance."""
    if reading.valid:
        assert math.isclose(reading.distance, metres, abs_tol=TOLERANCE_M), reading


class Ticker:
    """A thread that notes the time every millisecond or so, while it can run."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        while not self.ticks:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def ran_during(self, start, end):
        """Whether it ran all through [start, end], with no pause longer than a quarter of
        it. A call that holds the GIL lets it in only where the call runs Python code
        itself (the log records of a bring-up, every 500 ms), or not at all."""
        inside = [t for t in self.ticks if start < t < end]
        edges = [start] + inside + [end]
        return max(b - a for a, b in zip(edges, edges[1:])) < (end - start) / 4


@pytest.fixture
def simulator():
    """Starts Simulators that are stopped when the test ends, whatever happens."""
    started = []

    def start(*args, **kwargs):
        sim = ultrasound.sim.Simulator(*args, **kwargs)
        started.append(sim)
        return sim

    start.cleanups = []  # other things a test sets up beside the chips
    yield start
    for sim in started:
        sim.stop()
    for cleanup in start.cleanups:
        cleanup()


@pytest.fixture
def sensor(simulator):
    """A sensor brought up on one chip with objects at 0.6 m (preset 1, which hears 0.70 m)
    and 1.2 m (preset 2)."""
    sim = simulator(chips=1, distances=[(0.6, 1.2)])
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
        yield s


def interrupt_python(code, first_line, after=0.3, sig=None, timeout=10):
    """Runs `code` in a new process of this interpreter and sends it `sig` (SIGINT by
    default) `after` seconds after it printed `first_line`. Gives (returncode, stdout after
    that line, stderr, the time.monotonic() the signal was sent at)."""
    import signal

    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline() == first_line
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT if sig is None else sig)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    return child.returncode, out, err, sent


def run_python(code, timeout=60, **popen):
    """Runs `code` in a new process of this interpreter, with this module's path."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=os.environ.copy(), **popen)
