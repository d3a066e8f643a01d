"""Bring-up that gives up with a reason and a code, an EEPROM burned again only when
asked, ports released at once, reconnect after an unplug, what a closed sensor does,
the positions the library has settings for, and probe()."""

import errno
import logging
import math
import os
import re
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


BRING_UP_AT = {
    "Sensor.connect": lambda position, dev: ultrasound.Sensor.connect(position, dev, timeout=1.0),
    "Group.connect": lambda position, dev: ultrasound.Group.connect([(0, dev), (position, dev)], timeout=1.0),
}


# Out of 0-255 (the whole value: 300 is not 44), or with no settings of its own.
@pytest.mark.parametrize("position", [300, -1, 256, 4, 2**40])
@pytest.mark.parametrize("bring_up", BRING_UP_AT.values(), ids=BRING_UP_AT.keys())
def test_a_position_without_settings_is_refused_before_any_port_is_opened(simulator, caplog, position, bring_up):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    dev = simulator(chips=1, distances=[0.8]).devices[0]
    assert position not in ultrasound.positions()
    with pytest.raises(ValueError) as caught:
        bring_up(position, dev)
    reason = str(caught.value)
    assert re.search(rf"(?<![\d-]){position}(?!\d)", reason) and "\n" not in reason, reason
    assert not [r for r in caplog.records if r.levelno < logging.WARNING], "a bring-up began"
    with ultrasound.Sensor.connect(0, dev, timeout=3.0) as s:
        assert_distance(s.measure(), 0.8)


def test_every_listed_position_comes_up_with_its_own_settings(simulator):
    listed = ultrasound.positions()
    assert all(device is None or device.startswith("/dev/") for device in listed.values()), listed
    scenes = [0.5 + 0.3 * i for i in range(len(listed))]
    sim = simulator(chips=len(listed), distances=scenes)
    with ultrasound.Group.connect(list(zip(listed, sim.devices)), timeout=3.0) as group:
        assert [s.position for s in group] == list(listed)
        for reading, metres in zip(group.measure(), scenes):
            assert_distance(reading, metres)


def answering(tmp_path, simulator):
    return simulator(chips=1).devices[0]


# (device maker, what probe() gives: True, False, or the code of the ConnectError it raises)
PROBES = {
    "an answering chip": (answering, True),
    "silent chip": (silent_chip, False),
    "a terminal with nothing on it": (terminal(echo=False), False),
    "missing device": (missing, "OPEN_FAILED"),
    "/dev/null": (lambda *_: "/dev/null", "NOT_A_SERIAL_PORT"),
    "held by another Sensor": (held, "IN_USE"),
    "no name": (lambda *_: "", "NO_DEVICE"),
}


@pytest.mark.parametrize("make, outcome", PROBES.values(), ids=PROBES.keys())
def test_probe_answers_whether_a_chip_is_there(tmp_path, simulator, make, outcome):
    device = make(tmp_path, simulator)
    timeout = 0.3
    start = time.monotonic()
    if isinstance(outcome, bool):
        assert ultrasound.probe(device, timeout=timeout) is outcome
    else:
        with pytest.raises(ultrasound.ConnectError) as caught:
            ultrasound.probe(device, timeout=timeout)
        assert caught.value.code is ultrasound.ErrorCode[outcome] and caught.value.device == device
    elapsed = time.monotonic() - start
    if outcome is False:
        assert elapsed >= timeout * 0.95, "gave up before its time-out"
    assert elapsed < timeout + 5.0


def test_probe_leaves_a_port_in_use_alone(sensor):
    for _ in range(3):
        with pytest.raises(ultrasound.ConnectError, match="in use"):
            ultrasound.probe(sensor.device)
        assert_distance(sensor.measure(), 0.6)


@pytest.mark.parametrize("timeout", [-1.0, math.nan, math.inf])
def test_probe_refuses_a_bad_timeout(caplog, timeout):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    with pytest.raises(ValueError, match="timeout"):
        ultrasound.probe("/dev/null", timeout=timeout)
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
    first = simulator(chips=1, distances=[(0.6, 1.2)], links=[link])
    with ultrasound.Sensor.connect(0, link, timeout=3.0) as s:
        assert_distance(s.measure(), 0.6)

        first.stop()  # the adapter is pulled out
        r = s.measure()
        assert r.status is S.LINE_LOST and math.isnan(r.distance)
        assert not s.connected

        caplog.set_level(logging.WARNING, logger="ultrasound")
        assert s.reconnect(timeout=0.5) is False  # nothing there yet
        assert any(rec.message.startswith("reconnect: ") for rec in caplog.records)
        assert s.measure().status is S.LINE_LOST

        # It comes back on another terminal behind the same link, with another scene.
        second = simulator(chips=1, distances=[(0.4, 2.0)], links=[link])
        assert s.reconnect(timeout=3.0) is True
        assert s.connected and s.burned
        assert_distance(s.measure(), 0.4)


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
