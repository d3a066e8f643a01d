"""Readings: each status from its cause on the wire, the distance that goes with it,
and the speed of sound."""

import math
import time

import pytest

import ultrasound
from conftest import TOLERANCE_M, assert_distance

S = ultrasound.Status

# (scene per preset, simulator faults, status, preset, metres of a GOOD reading); a fault
# once on code 5 skips the bring-up's own read of the chip's result.
CASES = {
    "good": ((0.6, 1.2), [], S.GOOD, 1, 0.6),
    "preset 2 where preset 1 sees nothing": ((None, 2.0), [], S.GOOD, 2, 2.0),
    # Position 0's chip listens 4.096 ms after preset 1's burst (0.70 m), 12.288 ms after
    # preset 2's (2.11 m): an echo back later is not heard, though back before the request.
    "preset 2 where preset 1's object is beyond its listening": ((0.9, 1.2), [], S.GOOD, 2, 1.2),
    "both objects beyond their preset's listening": ((0.9, 2.2), [], S.NO_ECHO, 2, None),
    "preset 2 where preset 1's reply is lost": ((0.6, 1.5), ["noreply,code=5,skip=1"], S.GOOD, 2, 1.5),
    # Preset 1's reply comes after preset 2's request: it must not pass for preset 2's.
    "preset 1's reply too late": ((0.6, 2.0), ["late:40,code=5,skip=1"], S.GOOD, 2, 2.0),
    # Farther than either preset listens: no echo, and no number that could pass a limit check.
    "object beyond reach": ((3.0, 3.2), [], S.NO_ECHO, 2, None),
    "no object": ((None, None), [], S.NO_ECHO, 2, None),
    "no reply": ((0.6, 1.2), ["noreply,always,code=5"], S.NO_REPLY, 0, None),
    "too little of a reply": ((0.6, 1.2), ["short:3,always,code=5"], S.NO_REPLY, 0, None),
    "a flipped bit": ((0.6, 1.2), ["corrupt:0x01@1,always,code=5"], S.BAD_REPLY, 0, None),
    # Preset 1's tail comes during preset 2's exchange: it is drained, and preset 2's own reply read.
    "a late tail never read as the next reply": ((0.6, 2.0), ["split:45@2,code=5,skip=1"], S.GOOD, 2, 2.0),
    "the line hangs up": ((0.6, 1.2), ["hangup,code=0"], S.LINE_LOST, 0, None),
}


@pytest.mark.parametrize("scene, faults, status, preset, metres", CASES.values(), ids=CASES.keys())
def test_a_reading_per_status(simulator, scene, faults, status, preset, metres):
    sim = simulator(chips=1, distances=[scene], faults=faults)
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
        before = time.monotonic()
        r = s.measure()
        after = time.monotonic()
        speed = s.speed_of_sound

    assert r.status is status, r
    assert r.valid == (status is S.GOOD)
    assert r.preset == preset
    assert before <= r.time <= after, "time is not of time.monotonic()"
    # The burst of the preset that replied, sent before its reply was read.
    if preset:
        assert before <= r.triggered < r.time, r
    else:
        assert r.triggered is None, r
    if status is S.GOOD:
        # Half the time of flight after the burst: the one-way distance's own time.
        assert r.triggered < r.heard < r.time, r
        assert abs((r.heard - r.triggered) - r.distance / speed) < 1e-5, r
    else:
        assert r.heard is None, r
    if status is S.GOOD:
        assert_distance(r, metres)
    elif status is S.OUT_OF_RANGE:
        assert r.distance >= 10.0
    else:
        # No reply to speak of: no number that a limit check could take for an obstacle.
        assert math.isnan(r.distance), r
    if status in (S.GOOD, S.OUT_OF_RANGE):
        # Width 0x10 (x16 us) and amplitude 0x80, as the chip sends them, give or take its jitter.
        assert abs(r.echo_width - 256.0) <= 16.0 and abs(r.amplitude - 128) <= 8, r


def test_line_lost_stays_lost_until_reconnect(simulator):
    sim = simulator(chips=1, distances=[1.0], faults=["hangup,code=0"])
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
        assert s.measure().status is S.LINE_LOST
        assert not s.connected
        for _ in range(3):
            r = s.measure()
            assert r.status is S.LINE_LOST and math.isnan(r.distance)


def test_status_is_an_enum():
    import enum

    assert issubclass(S, enum.Enum)
    assert [m.name for m in S] == ["GOOD", "OUT_OF_RANGE", "NO_REPLY", "BAD_REPLY", "LINE_LOST", "NO_ECHO"]
    assert S.GOOD != 0, "a status must not compare equal to a number"


# (what is set, value, expected speed of sound in m/s)
SPEEDS = {
    "default": (None, None, 343.0),
    "speed of sound": ("speed_of_sound", 686.0, 686.0),
    "0 degrees": ("air_temperature", 0.0, 331.3),
    "35 degrees": ("air_temperature", 35.0, 331.3 + 0.606 * 35.0),
}


@pytest.mark.parametrize("attr, value, speed", SPEEDS.values(), ids=SPEEDS.keys())
def test_speed_of_sound_scales_the_distance(sensor, attr, value, speed):
    if attr:
        setattr(sensor, attr, value)
        assert math.isclose(getattr(sensor, attr), value, abs_tol=1e-9)
    assert math.isclose(sensor.speed_of_sound, speed, rel_tol=1e-9)
    # The simulator's scene is at 343 m/s: 0.6 m there is 0.6 * speed / 343 here.
    assert_distance(sensor.measure(), 0.6 * speed / 343.0)


def test_limit_applies_at_the_sensors_speed(simulator):
    # 1.5 m at 343 m/s is 10.5 m at seven times the speed: beyond the limit, never GOOD.
    sim = simulator(chips=1, distances=[1.5])
    with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
        assert_distance(s.measure(), 1.5)
        s.speed_of_sound = 7 * 343.0
        r = s.measure()
        assert r.status is S.OUT_OF_RANGE and not r.valid
        assert math.isclose(r.distance, 10.5, abs_tol=7 * TOLERANCE_M)


def set_on_sensor(sensor, group, celsius):
    sensor.air_temperature = celsius


def set_on_group(sensor, group, celsius):
    group.set_air_temperature(celsius)


# (air temperature, whether it is taken): the library's range, -40 to 85 C with its ends.
TEMPERATURES = {
    "coldest": (-40.0, True),
    "hottest": (85.0, True),
    "just below": (-40.01, False),
    "just above": (85.01, False),
    "-inf": (-math.inf, False),
    "inf": (math.inf, False),
}


@pytest.mark.parametrize("celsius, taken", TEMPERATURES.values(), ids=TEMPERATURES.keys())
@pytest.mark.parametrize("set_temperature", [set_on_sensor, set_on_group], ids=["sensor", "group"])
def test_air_temperature_within_the_librarys_range(simulator, set_temperature, celsius, taken):
    sim = simulator(chips=2, distances=[1.0, 1.4])
    with ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])], timeout=3.0) as group:
        if taken:
            set_temperature(group[0], group, celsius)
            assert math.isclose(group[0].air_temperature, celsius, abs_tol=1e-9)
            speed = 331.3 + 0.606 * celsius
        else:
            with pytest.raises(ValueError, match="-40 to 85"):
                set_temperature(group[0], group, celsius)
            speed = 343.0
        assert math.isclose(group[0].speed_of_sound, speed, rel_tol=1e-9)
        readings = group.measure()
        assert_distance(readings[0], 1.0 * speed / 343.0)
        # A group's temperature is every member's; a sensor's its own.
        assert_distance(readings[1], 1.4 * (speed if set_temperature is set_on_group else 343.0) / 343.0)


@pytest.mark.parametrize("attr, value", [
    ("speed_of_sound", 0.0), ("speed_of_sound", -343.0), ("speed_of_sound", math.nan),
    ("speed_of_sound", math.inf), ("air_temperature", -600.0), ("air_temperature", math.nan),
])
def test_bad_speed_is_refused_and_changes_nothing(sensor, attr, value):
    with pytest.raises(ValueError):
        setattr(sensor, attr, value)
    assert sensor.speed_of_sound == 343.0
    assert_distance(sensor.measure(), 0.6)
