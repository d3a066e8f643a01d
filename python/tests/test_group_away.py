"""A group's members brought back in the background: the others measure every cycle
meanwhile, the lost one rejoins by itself, a missing one joins when it appears, and
the Sensor of a member that is away refuses every call that would use it."""

import errno
import logging
import time

import pytest

import ultrasound
from conftest import assert_distance

S = ultrasound.Status
E = ultrasound.ErrorCode

# Longer than any cycle of two sensors, far shorter than an attempt on a silent chip.
CYCLE_BOUND_S = 0.5


@pytest.fixture
def away(simulator, tmp_path, caplog):
    """A group of two, the Sensor of member 1 taken before its adapter is pulled out,
    and member 1 away: its link leads to a chip that never answers, so each attempt
    to bring it back takes the whole 2 s time-out."""
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    links = [tmp_path / "front", tmp_path / "rear"]
    simulator(chips=1, distances=[0.5], links=links[:1])
    rear = simulator(chips=1, distances=[1.1], links=links[1:])
    group = ultrasound.Group.connect([(0, links[0]), (1, links[1])], timeout=2.0)
    member = group[1]
    rear.stop()  # its link goes with it
    silent = simulator(chips=1, faults=["silent:1000000,always"], links=links[1:])
    assert [r.status for r in group.measure()] == [S.GOOD, S.LINE_LOST]
    assert group.away(1)
    yield group, member, links, silent
    group.close()


def test_the_others_measure_every_cycle_and_the_lost_one_comes_back(away, simulator, caplog):
    group, member, links, silent = away
    assert group.away(-1) and not group.away(0)
    assert group.away_reason(0) is None
    with pytest.raises(IndexError):
        group.away(2)

    # Past the first attempt, which the silent chip holds for its whole time-out.
    until = time.monotonic() + 2.5
    while time.monotonic() < until:
        start = time.monotonic()
        readings = group.measure()
        assert time.monotonic() - start < CYCLE_BOUND_S, "the cycle waited for the reconnection"
        assert_distance(readings[0], 0.5)
        assert readings[1].status is S.LINE_LOST
    reason = group.away_reason(1)
    assert isinstance(reason, ultrasound.ConnectError)
    assert reason.code is E.NO_ANSWER and reason.device == str(links[1])
    assert str(links[1]) in str(reason)

    silent.stop()
    simulator(chips=1, distances=[1.1], links=links[1:])  # plugged in again
    deadline = time.monotonic() + 20
    while True:
        readings = group.measure()
        assert_distance(readings[0], 0.5)
        if readings[1].status is not S.LINE_LOST:
            break
        assert time.monotonic() < deadline, f"never came back: {group.away_reason(1)}"
    assert_distance(readings[1], 1.1)
    assert not group.away(1) and group.away_reason(1) is None
    assert member.connected
    assert_distance(member.measure(), 1.1)  # the Sensor taken before works again

    # The loss was told in the fixture.
    said = [r.getMessage() for r in caplog.get_records("setup") + caplog.records if r.name == "ultrasound"]
    assert sum(m.endswith(": line lost, reconnecting every 1 s") for m in said) == 1, said
    assert sum(" back after " in m for m in said) == 1, said


# Everything a Sensor does with its C++ sensor, which the reconnection owns meanwhile.
REFUSED = {
    "measure": lambda s: s.measure(),
    "reconnect": lambda s: s.reconnect(timeout=1.0),
    "speed_of_sound": lambda s: s.speed_of_sound,
    "set speed_of_sound": lambda s: setattr(s, "speed_of_sound", 340.0),
    "set air_temperature": lambda s: setattr(s, "air_temperature", 20.0),
    "burned": lambda s: s.burned,
    "reach": lambda s: s.reach,
    "settings": lambda s: s.settings,
}


@pytest.mark.parametrize("call", REFUSED.values(), ids=REFUSED.keys())
def test_an_away_members_sensor_refuses_what_would_use_it(away, call):
    group, member, links, _ = away
    with pytest.raises(ultrasound.AwayError, match="away") as caught:
        call(member)
    assert str(links[1]) in str(caught.value) and "Group.away" in str(caught.value)
    assert isinstance(caught.value, RuntimeError)
    # What needs no sensor still answers; the group measures on.
    assert member.connected is False and member.position == 1 and member.device == str(links[1])
    assert len(group.reach) == 2
    readings = group.measure()
    assert_distance(readings[0], 0.5)
    assert readings[1].status is S.LINE_LOST and group.away(1)


@pytest.mark.parametrize("retry_every, earliest, latest", [(0.2, 0.0, 2.0), (3.0, 3.0, 10.0)],
                         ids=["soon", "after 3 s"])
def test_a_missing_member_starts_away_and_joins_when_its_link_appears(tmp_path, simulator, retry_every, earliest,
                                                                      latest):
    sim = simulator(chips=2, distances=[0.5, 1.1])
    ultrasound.Sensor.connect(1, sim.devices[1], timeout=3.0).close()  # configured: an attempt takes milliseconds
    link = tmp_path / "rear"
    with ultrasound.Group.connect([(0, sim.devices[0]), (1, link)], timeout=2.0, require_all=False,
                                  retry_every=retry_every) as group:
        started = time.monotonic()
        reason = group.away_reason(1)
        assert group.away(1) and not group.away(0)
        assert reason.code is E.OPEN_FAILED and reason.errno == errno.ENOENT and reason.device == str(link)
        with pytest.raises(ultrasound.AwayError):
            group[1].measure()
        link.symlink_to(sim.devices[1])
        while True:
            readings = group.measure()
            assert_distance(readings[0], 0.5)
            if readings[1].status is not S.LINE_LOST:
                break
            assert time.monotonic() - started < latest, f"never joined: {group.away_reason(1)}"
        # The first attempt comes one retry_every after the connect.
        assert time.monotonic() - started >= earliest - 0.05
        assert_distance(readings[1], 1.1)
        assert not group.away(1)
