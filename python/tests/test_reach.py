"""How far a sensor hears: its reach from the chip's listening times, NO_ECHO beyond it,
settings of one's own that reach farther, and settings refused before any device is
touched."""

import array
import logging
import math
import time

import pytest

import ultrasound
from conftest import TOLERANCE_M, assert_distance

S = ultrasound.Status
MM = 0.001

# Byte 14: preset 1 listens 4.096 ms x 5 (3.51 m), preset 2 x 11 (7.73 m).
LONG = 0x4A
# Preset 2 x 16, 65.5 ms: far enough to hear an echo beyond the 10 m limit.
LONGEST = 0x4F


def with_listening(byte, position=0):
    mine = bytearray(ultrasound.settings_for(position))
    mine[14] = byte
    return mine


def connect_sensor(dev, position=0, **kwargs):
    return ultrasound.Sensor.connect(position, dev, timeout=3.0, **kwargs)


def connect_group(dev, position=0, **kwargs):
    return ultrasound.Group.connect([(position, dev)], timeout=3.0, **kwargs)


def measure(bring_up, device):
    """The reading of one measure(), by a sensor or by a group of that one."""
    r = device.measure()
    return r[0] if bring_up is connect_group else r


def reach_of(bring_up, device):
    return device.reach[0] if bring_up is connect_group else device.reach


BRING_UPS = {"sensor": connect_sensor, "group": connect_group}

# (position, preset 1 m, preset 2 m) at 343 m/s with the compiled-in settings.
COMPILED_IN = {
    "position 0": (0, 0.702, 2.107),
    "position 1": (1, 0.702, 1.405),
}

# (what is set, value, the speed of sound it gives)
SPEEDS = {
    "default": (None, None, 343.0),
    "0 degrees": ("air_temperature", 0.0, 331.3),
    "double speed": ("speed_of_sound", 686.0, 686.0),
}


@pytest.mark.parametrize("attr, value, speed", SPEEDS.values(), ids=SPEEDS.keys())
@pytest.mark.parametrize("position, preset1, preset2", COMPILED_IN.values(), ids=COMPILED_IN.keys())
def test_reach_of_the_compiled_in_settings_follows_the_speed_of_sound(simulator, position, preset1, preset2,
                                                                      attr, value, speed):
    dev = simulator(chips=1, distances=[0.5]).devices[0]
    with connect_sensor(dev, position) as s:
        if attr:
            setattr(s, attr, value)
        reach = s.reach
        assert isinstance(reach, ultrasound.Reach)
        scale = speed / 343.0
        assert math.isclose(reach.preset1, preset1 * scale, abs_tol=MM), reach
        assert math.isclose(reach.preset2, preset2 * scale, abs_tol=MM), reach
        assert reach.farthest == max(reach.preset1, reach.preset2)
        assert s.settings == ultrasound.settings_for(position)


def test_a_groups_reach_is_one_per_member_at_its_speed(simulator):
    sim = simulator(chips=2, distances=[0.5, 0.6])
    with ultrasound.Group.connect([(1, sim.devices[0]), (0, sim.devices[1])], timeout=3.0) as group:
        expected = [COMPILED_IN["position 1"][1:], COMPILED_IN["position 0"][1:]]
        assert repr(group.reach[1]) == "Reach(preset1=0.702, preset2=2.107)"
        for celsius, speed in [(None, 343.0), (0.0, 331.3)]:
            if celsius is not None:
                group.set_air_temperature(celsius)
            reach = group.reach
            assert len(reach) == 2
            for r, (preset1, preset2) in zip(reach, expected):
                assert math.isclose(r.preset1, preset1 * speed / 343.0, abs_tol=MM), reach
                assert math.isclose(r.preset2, preset2 * speed / 343.0, abs_tol=MM), reach
        # A member's own change is its own.
        group[1].speed_of_sound = 686.0
        assert math.isclose(group.reach[1].preset2, 2 * 2.107, abs_tol=2 * MM)
        assert math.isclose(group.reach[0].preset2, 1.405 * 331.3 / 343.0, abs_tol=MM)


# (byte 14, or None for the compiled-in; scene per preset; status; preset; metres)
READINGS = {
    "compiled-in, object at 5 m": (None, (None, 5.0), S.NO_ECHO, 2, None),
    "long, object at 5 m": (LONG, (None, 5.0), S.GOOD, 2, 5.0),
    "long, preset 1 at 3 m": (LONG, (3.0, 3.3), S.GOOD, 1, 3.0),
    "long, object past preset 2's reach": (LONG, (None, 10.5), S.NO_ECHO, 2, None),
    "longest, object past the limit": (LONGEST, (None, 10.5), S.OUT_OF_RANGE, 2, 10.5),
}


@pytest.mark.parametrize("byte, scene, status, preset, metres", READINGS.values(), ids=READINGS.keys())
@pytest.mark.parametrize("bring_up", BRING_UPS.values(), ids=BRING_UPS.keys())
def test_what_is_heard_depends_on_the_listening_time(simulator, bring_up, byte, scene, status, preset, metres):
    dev = simulator(chips=1, distances=[scene]).devices[0]
    settings = None if byte is None else with_listening(byte)
    with bring_up(dev, settings=settings) as device:
        for _ in range(2):
            start = time.monotonic()
            r = measure(bring_up, device)
            took = time.monotonic() - start
            assert r.status is status and r.preset == preset, r
            assert r.triggered is not None, r
            if status is S.GOOD:
                assert_distance(r, metres)
            elif status is S.OUT_OF_RANGE:
                assert not r.valid and math.isclose(r.distance, metres, abs_tol=TOLERANCE_M), r
            else:
                assert not r.valid and math.isnan(r.distance) and r.heard is None, r
            if byte is not None and preset == 2:
                # Each preset's whole listening time waited out, or the far echo is missed.
                listened = ultrasound.listening_time(settings, 1) + ultrasound.listening_time(settings, 2)
                assert took >= 0.95 * listened, took


def test_settings_of_ones_own_are_uploaded_and_reach_farther(simulator):
    mine = with_listening(LONG)
    sim = simulator(chips=3, distances=[(None, 5.0), (None, 5.2), (None, 1.2)])
    with connect_sensor(sim.devices[0], settings=mine) as s:
        assert s.settings == bytes(mine)
        assert math.isclose(s.reach.preset1, 3.512, abs_tol=MM) and math.isclose(s.reach.preset2, 7.727, abs_tol=MM)
        assert s.reach.farthest == s.reach.preset2
        # A bring-up again uploads the same.
        assert s.reconnect(timeout=3.0)
        assert s.settings == bytes(mine)
        assert_distance(s.measure(), 5.0)

    members = [(0, sim.devices[0]), (1, sim.devices[1]), (2, sim.devices[2])]
    # One for all.
    with ultrasound.Group.connect(members, timeout=3.0, settings=mine) as group:
        assert [m.settings for m in group] == [bytes(mine)] * 3
        assert all(math.isclose(r.preset2, 7.727, abs_tol=MM) for r in group.reach), group.reach
        readings = group.measure()
        for r, metres in zip(readings, [5.0, 5.2, 1.2]):
            assert r.preset == 2
            assert_distance(r, metres)
    # One per member: the third keeps its position's own, and its reach.
    per_member = [mine, with_listening(LONG, 1), ultrasound.settings_for(2)]
    with ultrasound.Group.connect(members, timeout=3.0, settings=per_member) as group:
        assert [m.settings for m in group] == [bytes(b) for b in per_member]
        assert math.isclose(group.reach[2].preset2, 1.405, abs_tol=MM), group.reach
        readings = group.measure()
        assert_distance(readings[0], 5.0)
        assert_distance(readings[1], 5.2)
        assert_distance(readings[2], 1.2)


# Every form a sequence of 57 bytes comes in.
FORMS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "list": list,
    "tuple": tuple,
    "memoryview": lambda b: memoryview(bytes(b)),
    "array": lambda b: array.array("B", b),
}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_settings_are_any_sequence_of_57_bytes(form):
    mine = form(with_listening(LONG))
    assert math.isclose(ultrasound.listening_time(mine, 1), 5 * 0.004096, rel_tol=1e-9)
    assert math.isclose(ultrasound.listening_time(mine, 2), 11 * 0.004096, rel_tol=1e-9)


# (position, preset 1 s, preset 2 s)
@pytest.mark.parametrize("position, preset1, preset2", [(0, 0.004096, 0.012288), (1, 0.004096, 0.008192),
                                                         (10, 0.004096, 0.012288)])
def test_listening_times_of_the_compiled_in_settings(position, preset1, preset2):
    settings = ultrasound.settings_for(position)
    assert isinstance(settings, bytes) and len(settings) == 57
    assert math.isclose(ultrasound.listening_time(settings, 1), preset1, rel_tol=1e-9)
    assert math.isclose(ultrasound.listening_time(settings, 2), preset2, rel_tol=1e-9)


@pytest.mark.parametrize("call", [lambda: ultrasound.settings_for(4), lambda: ultrasound.settings_for(-1),
                                  lambda: ultrasound.listening_time(ultrasound.settings_for(0), 0),
                                  lambda: ultrasound.listening_time(ultrasound.settings_for(0), 3)],
                         ids=["position 4", "position -1", "preset 0", "preset 3"])
def test_what_has_no_settings_or_listening_time_is_refused(call):
    with pytest.raises(ValueError):
        call()


def hex_text(settings, prefix="", sep=" "):
    return sep.join(f"{prefix}{b:02x}" for b in settings)


TEXTS = {
    "spaces": lambda s: hex_text(s),
    "0x and commas": lambda s: hex_text(s, "0x", ","),
    "upper case, one digit": lambda s: " ".join(f"{b:X}" for b in s),
    "lines and comments": lambda s: "# mine\n" + hex_text(s[:23]) + "  # transducer\n" + hex_text(s[23:], sep="\n"),
}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_parse_settings_reads_hexadecimal_text(text):
    mine = with_listening(LONG)
    assert ultrasound.parse_settings(text(mine)) == bytes(mine)


# (text, what the one line must say)
BAD_TEXTS = {
    "empty": ("", "0 bytes"),
    "one short": (hex_text(bytes(56)), "56 bytes"),
    "one more": (hex_text(bytes(58)), "more than 57"),
    "not hexadecimal": ("00 01\n02 zz", 'byte 3 (line 2): "zz"'),
    "three digits": ("100", 'byte 0 (line 1): "100"'),
    "cut inside a character": ("00 a" + "é" * 20, "byte 1"),
}


@pytest.mark.parametrize("text, says", BAD_TEXTS.values(), ids=BAD_TEXTS.keys())
def test_parse_settings_refuses_with_the_librarys_reason(text, says):
    with pytest.raises(ValueError) as caught:
        ultrasound.parse_settings(text)
    reason = str(caught.value)
    assert says in reason and "\n" not in reason, reason


GOOD = bytes(ultrasound.settings_for(0))

# (settings, error, what the message names)
BAD_SETTINGS = {
    "one short": (GOOD[:56], ValueError, "57 bytes, not 56"),
    "one more": (GOOD + b"\0", ValueError, "57 bytes, not 58"),
    "256": ([*GOOD[:14], 256, *GOOD[15:]], ValueError, "byte 14 must be 0 to 255, not 256"),
    "-1": ([*GOOD[:56], -1], ValueError, "byte 56"),
    "not the low byte of a big number": ([*GOOD[:14], 2**64 + 0x4A, *GOOD[15:]], ValueError, "byte 14"),
    "a float": ([*GOOD[:14], 74.0, *GOOD[15:]], TypeError, "byte 14"),
    "text": (GOOD.hex(), TypeError, "parse_settings"),
    "a number": (57, TypeError, "int"),
}


def sensor_with(dev, settings):
    return ultrasound.Sensor.connect(0, dev, timeout=1.0, settings=settings)


def group_with_one_for_all(dev, settings):
    return ultrasound.Group.connect([(0, dev), (1, dev)], timeout=1.0, settings=settings)


def group_with_one_per_member(dev, settings):
    return ultrasound.Group.connect([(0, dev), (1, dev)], timeout=1.0, settings=[GOOD, settings])


REFUSERS = {"Sensor.connect": sensor_with, "Group.connect, one for all": group_with_one_for_all,
            "Group.connect, one per member": group_with_one_per_member}


def assert_untouched(caplog, dev):
    assert not [r for r in caplog.records if r.levelno < logging.WARNING], "a bring-up began"
    with ultrasound.Sensor.connect(0, dev, timeout=3.0) as s:
        assert s.settings == GOOD
        assert_distance(s.measure(), 0.6)


@pytest.mark.parametrize("settings, error, says", BAD_SETTINGS.values(), ids=BAD_SETTINGS.keys())
@pytest.mark.parametrize("bring_up", REFUSERS.values(), ids=REFUSERS.keys())
def test_bad_settings_are_refused_before_the_device_is_touched(simulator, caplog, bring_up, settings, error, says):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    dev = simulator(chips=1, distances=[0.6]).devices[0]
    with pytest.raises(error) as caught:
        bring_up(dev, settings)
    assert says in str(caught.value), caught.value
    if bring_up is group_with_one_per_member:
        assert "settings[1]" in str(caught.value), caught.value
    assert_untouched(caplog, dev)


@pytest.mark.parametrize("count", [0, 3])
def test_a_group_takes_one_settings_for_all_or_one_per_member(simulator, caplog, count):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    dev = simulator(chips=1, distances=[0.6]).devices[0]
    with pytest.raises(ValueError, match=f"{count}"):
        ultrasound.Group.connect([(0, dev), (1, dev)], timeout=1.0, settings=[GOOD] * count)
    assert_untouched(caplog, dev)
