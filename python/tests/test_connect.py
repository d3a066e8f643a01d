"""Bring-up that gives up with a reason and a code, an EEPROM burned again only when
asked, ports released at once, reconnect after an unplug, and what a closed sensor does."""

import errno
import logging
import math
import os
import select
import threading
import time

import pytest

import ultrasound
from conftest import assert_distance

S = ultrasound.Status


def missing(tmp_path, simulator):
    return str(tmp_path / "ttyUSB9")


def regular_file(tmp_path, simulator):
    path = tmp_path / "not-a-port"
    path.write_bytes(b"keep me\n")
    return str(path)


def fifo(tmp_path, simulator):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def silent_chip(tmp_path, simulator):
    return simulator(chips=1, faults=["silent:1000000,always"]).devices[0]


def terminal(echo):
    """A terminal of ours: nothing on its far end, or one that sends every byte back,
    as an adapter with its TX wired to its RX."""

    def make(tmp_path, simulator):
        master, slave = os.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        done = threading.Event()

        def serve():
            while not done.is_set():
                if select.select([master], [], [], 0.05)[0]:
                    try:
                        data = os.read(master, 256)
                    except OSError:  # the other end not open at the moment
                        time.sleep(0.01)
                        continue
                    if echo:
                        os.write(master, data)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        simulator.cleanups.append(lambda: (done.set(), thread.join(), os.close(master)))
        return path

    return make


# (device maker, whether the whole time-out must pass first)
FAILURES = {
    "missing device": (missing, False),
    "/dev/null": (lambda *_: "/dev/null", False),
    "regular file": (regular_file, False),
    "fifo": (fifo, False),
    "silent chip": (silent_chip, True),
    "a terminal with nothing on it": (terminal(echo=False), True),
    "a loopback adapter": (terminal(echo=True), True),
}


@pytest.mark.parametrize("make, waits", FAILURES.values(), ids=FAILURES.keys())
def test_connect_error_within_the_timeout(tmp_path, simulator, make, waits):
    device = make(tmp_path, simulator)
    timeout = 1.0
    start = time.monotonic()
    with pytest.raises(ultrasound.ConnectError) as caught:
        ultrasound.Sensor.connect(0, device, timeout=timeout)
    elapsed = time.monotonic() - start

    reason = str(caught.value)
    assert reason and "\n" not in reason
    if waits:
        assert elapsed >= timeout * 0.95, "gave up before its time-out"
    # A connection test every 500 ms: one more attempt at most, and a noisy machine.
    assert elapsed < timeout + 0.5 + 5.0
    if make is regular_file:
        assert (tmp_path / "not-a-port").read_bytes() == b"keep me\n"


def held(tmp_path, simulator):
    dev = simulator(chips=1).devices[0]
    holder = ultrasound.Sensor.connect(0, dev, timeout=3.0)
    simulator.cleanups.append(holder.close)
    return dev


# (device maker, code, errno; ... where the library's errno is not the point)
CODES = {
    "missing device": (missing, "OPEN_FAILED", errno.ENOENT),
    "/dev/null": (lambda *_: "/dev/null", "NOT_A_SERIAL_PORT", ...),
    "held by another Sensor": (held, "IN_USE", ...),
    "silent chip": (silent_chip, "NO_ANSWER", None),
}


@pytest.mark.parametrize("make, code, error_number", CODES.values(), ids=CODES.keys())
def test_connect_error_code_device_and_errno(tmp_path, simulator, make, code, error_number):
    device = make(tmp_path, simulator)
    with pytest.raises(ultrasound.ConnectError) as caught:
        ultrasound.Sensor.connect(0, device, timeout=0.5)
    e = caught.value
    assert e.code is ultrasound.ErrorCode[code]
    assert e.device == device and device in str(e)
    if error_number is not ...:
        assert e.errno == error_number


def timed_connect(dev, **burn):
    start = time.monotonic()
    with ultrasound.Sensor.connect(0, dev, timeout=3.0, **burn) as s:
        took = time.monotonic() - start
        assert s.burned
    return took


def timed_group_connect(dev, **burn):
    start = time.monotonic()
    with ultrasound.Group.connect([(0, dev)], timeout=3.0, **burn) as g:
        took = time.monotonic() - start
        assert g[0].burned
    return took


def timed_reconnect(dev, **burn):
    with ultrasound.Sensor.connect(0, dev, timeout=3.0) as s:
        start = time.monotonic()
        assert s.reconnect(timeout=3.0, **burn)
        return time.monotonic() - start


BRING_UPS = {"Sensor.connect": timed_connect, "Group.connect": timed_group_connect, "reconnect": timed_reconnect}


@pytest.mark.parametrize("timed", BRING_UPS.values(), ids=BRING_UPS.keys())
def test_a_configured_chip_is_burned_again_only_when_asked(simulator, timed):
    dev = simulator(chips=1).devices[0]
    ultrasound.Sensor.connect(0, dev, timeout=3.0).close()  # the fresh chip configured and burned
    assert timed(dev) < 0.5
    # The EEPROM's programming pause alone is 1 s.
    assert timed(dev, burn="always") >= 1.0
    assert timed(dev, burn="if_changed") < 0.5


BURN_CALLS = {
    "Sensor.connect": lambda s, burn: ultrasound.Sensor.connect(0, "/dev/null", timeout=1.0, burn=burn),
    "Group.connect": lambda s, burn: ultrasound.Group.connect([(0, "/dev/null")], timeout=1.0, burn=burn),
    "reconnect": lambda s, burn: s.reconnect(timeout=1.0, burn=burn),
}


@pytest.mark.parametrize("call", BURN_CALLS.values(), ids=BURN_CALLS.keys())
def test_an_unknown_burn_is_refused_before_the_library_is_called(sensor, caplog, call):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    with pytest.raises(ValueError, match="'if_changed' or 'always'"):
        call(sensor, "Always")
    with pytest.raises(TypeError):
        call(sensor, None)
    assert not caplog.records, "the library was called"
    assert sensor.connected


def test_busy_port_then_released_at_once_by_with(simulator):
    sim = simulator(chips=1, distances=[1.0])
    dev = sim.devices[0]
    with ultrasound.Sensor.connect(0, dev, timeout=3.0) as first:
        with pytest.raises(ultrasound.ConnectError, match="in use"):
            ultrasound.Sensor.connect(0, dev, timeout=1.0)
        # The refused second program did not disturb the first.
        for _ in range(5):
            assert_distance(first.measure(), 1.0)
    assert first.closed
    # No wait: the port is free the moment the block ends.
    with ultrasound.Sensor.connect(0, dev, timeout=3.0) as again:
        assert_distance(again.measure(), 1.0)


def test_close_releases_the_port_and_later_calls_raise(simulator):
    sim = simulator(chips=1, distances=[1.0])
    s = ultrasound.Sensor.connect(3, sim.devices[0], timeout=3.0)
    assert (s.position, s.device, s.closed, s.connected, s.burned) == (3, sim.devices[0], False, True, True)
    s.close()
    s.close()  # twice is harmless
    assert s.closed and "closed" in repr(s)
    for call in (s.measure, lambda: s.reconnect(1.0), lambda: s.speed_of_sound,
                 lambda: setattr(s, "air_temperature", 20.0), lambda: s.connected):
        with pytest.raises(ValueError, match="closed"):
            call()
    ultrasound.Sensor.connect(3, sim.devices[0], timeout=3.0).close()


@pytest.mark.parametrize("position, device, timeout, error", [
    (-1, "/dev/null", 1.0, ValueError),
    (256, "/dev/null", 1.0, ValueError),
    ("0", "/dev/null", 1.0, TypeError),
    (0, None, 1.0, TypeError),
    (0, "/dev/null", -1.0, ValueError),
    (0, "/dev/null", math.nan, ValueError),
    (0, "/dev/null", math.inf, ValueError),
])
def test_bad_arguments_are_refused_before_any_port_is_opened(caplog, position, device, timeout, error):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    with pytest.raises(error):
        ultrasound.Sensor.connect(position, device, timeout=timeout)
    assert not caplog.records, "the library was called"


def test_no_sensor_without_connect():
    with pytest.raises(TypeError):
        ultrasound.Sensor()


def test_path_objects_are_devices(simulator):
    import pathlib

    sim = simulator(chips=1, distances=[0.7])
    with ultrasound.Sensor.connect(0, pathlib.Path(sim.devices[0]), timeout=3.0) as s:
        assert s.device == sim.devices[0]
        assert_distance(s.measure(), 0.7)


def test_unplug_and_return_behind_a_link(tmp_path, simulator, caplog):
    link = tmp_path / "sensor0"
    first = simulator(chips=1, distances=[1.0], links=[link])
    with ultrasound.Sensor.connect(0, link, timeout=3.0) as s:
        assert_distance(s.measure(), 1.0)

        first.stop()  # the adapter is pulled out
        r = s.measure()
        assert r.status is S.LINE_LOST and math.isnan(r.distance)
        assert not s.connected

        caplog.set_level(logging.WARNING, logger="ultrasound")
        assert s.reconnect(timeout=0.5) is False  # nothing there yet
        assert any(rec.message.startswith("reconnect: ") for rec in caplog.records)
        assert s.measure().status is S.LINE_LOST

        # It comes back on another terminal behind the same link, with another scene.
        second = simulator(chips=1, distances=[2.0], links=[link])
        assert s.reconnect(timeout=3.0) is True
        assert s.connected and s.burned
        assert_distance(s.measure(), 2.0)


def test_unplug_and_return_by_itself(tmp_path, simulator):
    # The adapter goes at the first measurement and is back 1 s later under another name.
    link = tmp_path / "sensor0"
    sim = simulator(chips=1, distances=[0.9], faults=["unplug:1,code=0"], links=[link])
    with ultrasound.Sensor.connect(0, link, timeout=3.0) as s:
        r = s.measure()
        assert r.status is S.LINE_LOST and math.isnan(r.distance)
        deadline = time.monotonic() + 20
        while not s.reconnect(timeout=1.0):
            assert time.monotonic() < deadline, "never came back"
        for _ in range(3):
            assert_distance(s.measure(), 0.9)
        assert os.path.realpath(link) != sim.terminals[0]
