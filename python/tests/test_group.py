"""Groups: readings in the order given, one sensor's fault kept to itself, a failing
member named and the others released, sensors that outlive their Group object, and
a lost member left to a reconnect by hand when the group does not bring it back."""

import gc
import math
import time

import pytest

import ultrasound
from conftest import assert_distance

S = ultrasound.Status

# Each member its own objects (preset 1, preset 2); preset 1 hears 0.70 m.
THREE = [(0.3, 0.9), (0.45, 1.0), (0.6, 1.2)]
# (scenes, faults, statuses in order)
CYCLES = {
    "three good": (THREE, [], [S.GOOD, S.GOOD, S.GOOD]),
    "the middle one mute": (THREE, ["1/noreply,always,code=5"], [S.GOOD, S.NO_REPLY, S.GOOD]),
    "the first one corrupt": (THREE, ["0/corrupt:0x04@2,always,code=5"], [S.BAD_REPLY, S.GOOD, S.GOOD]),
    "nothing in front of two": ([None, (0.45, 1.0), None], [], [S.NO_ECHO, S.GOOD, S.NO_ECHO]),
    # Position 1's preset 2 hears 1.41 m: beyond it, no echo.
    "beyond both presets' listening": ([(0.9, 1.3), (0.9, 1.6), (0.5, 1.0)], [],
                                       [S.GOOD, S.NO_ECHO, S.GOOD]),
}


@pytest.mark.parametrize("scenes, faults, statuses", CYCLES.values(), ids=CYCLES.keys())
def test_group_of_three(simulator, scenes, faults, statuses):
    sim = simulator(chips=3, distances=scenes, faults=faults)
    with ultrasound.Group.connect([(i, sim.devices[i]) for i in range(3)], timeout=3.0) as group:
        assert len(group) == 3
        for _ in range(3):
            readings = group.measure()
            assert [r.status for r in readings] == statuses, readings
            for r, scene in zip(readings, scenes):
                if r.valid:
                    assert_distance(r, scene[r.preset - 1])
                elif r.status is not S.OUT_OF_RANGE:
                    assert math.isnan(r.distance)


def test_indexing_gives_each_sensor(simulator):
    sim = simulator(chips=3, distances=[0.5, 1.0, 1.5])
    with ultrasound.Group.connect([(3, sim.devices[0]), (1, sim.devices[1]), (0, sim.devices[2])]) as group:
        assert [(s.position, s.device) for s in group] == [(3, sim.devices[0]), (1, sim.devices[1]), (0, sim.devices[2])]
        assert group[-1].device == sim.devices[2]
        with pytest.raises(IndexError):
            group[3]
        with pytest.raises(IndexError):
            group[-4]
        # A member measures on its own line, with its own speed of sound.
        member = group[1]
        assert_distance(member.measure(), 1.0)
        member.speed_of_sound = 686.0
        readings = group.measure()
        assert_distance(readings[0], 0.5)
        assert_distance(readings[1], 2.0)
        group.set_air_temperature(0.0)
        assert_distance(group.measure()[2], 1.5 * 331.3 / 343.0)


def test_failing_member_named_and_the_others_released(tmp_path, simulator):
    sim = simulator(chips=2, distances=[1.0, 1.0])
    gone = str(tmp_path / "ttyUSB7")
    with pytest.raises(ultrasound.ConnectError) as caught:
        ultrasound.Group.connect([(0, sim.devices[0]), (3, gone), (1, sim.devices[1])], timeout=1.0)
    assert gone in str(caught.value) and "3" in str(caught.value)
    assert caught.value.code is ultrasound.ErrorCode.OPEN_FAILED and caught.value.device == gone
    # Had the good members been kept open, these would be refused as busy.
    for dev in sim.devices:
        with ultrasound.Sensor.connect(0, dev, timeout=3.0) as s:
            assert_distance(s.measure(), 1.0)


def test_a_member_keeps_its_group_alive(simulator):
    sim = simulator(chips=2, distances=[0.6, 1.2])
    member = ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])], timeout=3.0)[1]
    gc.collect()
    assert not member.closed
    assert_distance(member.measure(), 1.2)
    member.close()  # lets go of the group; the last reference closes its ports
    with pytest.raises(ValueError, match="closed"):
        member.measure()
    for dev in sim.devices:
        ultrasound.Sensor.connect(0, dev, timeout=3.0).close()


def test_closing_the_group_closes_its_members(simulator):
    sim = simulator(chips=2, distances=[0.6, 1.2])
    group = ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])], timeout=3.0)
    member = group[0]
    group.close()
    assert group.closed and member.closed
    for call in (group.measure, member.measure, lambda: group[0]):
        with pytest.raises(ValueError, match="closed"):
            call()
    # At once, though a member object still exists.
    for dev in sim.devices:
        ultrasound.Sensor.connect(0, dev, timeout=3.0).close()


@pytest.mark.parametrize("sensors, error", [
    ([], ValueError),
    ([(0,)], TypeError),
    ([(0, "/dev/null", 1)], TypeError),
    ([(300, "/dev/null")], ValueError),
])
def test_bad_groups_are_refused(sensors, error):
    with pytest.raises(error):
        ultrasound.Group.connect(sensors, timeout=1.0)


# Two ways a member is lost: unplugged after its bring-up, or missing from the start.
LOST = {
    "unplugged": dict(faults=["1/unplug:1,code=0"], require_all=True),
    "missing at first": dict(faults=[], require_all=False),
}


@pytest.mark.parametrize("lost", LOST.values(), ids=LOST.keys())
def test_without_auto_reconnect_a_lost_member_waits_for_a_reconnect_by_hand(tmp_path, simulator, lost):
    links = [tmp_path / "front", tmp_path / "rear"]
    sim = simulator(chips=2, distances=[0.5, 1.1], faults=lost["faults"], links=links)
    if not lost["require_all"]:
        links[1] = tmp_path / "rear-to-be"
    with ultrasound.Group.connect([(0, links[0]), (1, links[1])], timeout=3.0, auto_reconnect=False,
                                  require_all=lost["require_all"]) as group:
        assert [r.status for r in group.measure()] == [S.GOOD, S.LINE_LOST]
        if not lost["require_all"]:
            links[1].symlink_to(sim.terminals[1])
        time.sleep(1.5)  # longer than a background retry would wait
        assert [r.status for r in group.measure()] == [S.GOOD, S.LINE_LOST]
        assert not group.away(1) and group.away_reason(1) is None
        deadline = time.monotonic() + 20
        while not group[1].reconnect(timeout=1.0):
            assert time.monotonic() < deadline, "never came back"
            # The other line measures on meanwhile.
            assert_distance(group.measure()[0], 0.5)
        readings = group.measure()
        assert_distance(readings[0], 0.5)
        assert_distance(readings[1], 1.1)


@pytest.mark.parametrize("retry_every", [0, -1.0, float("nan"), float("inf")])
def test_a_retry_interval_must_be_a_positive_time(simulator, retry_every):
    sim = simulator(chips=1)
    with pytest.raises(ValueError, match="retry_every"):
        ultrasound.Group.connect([(0, sim.devices[0])], timeout=1.0, retry_every=retry_every)
