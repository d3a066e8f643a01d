"""A group's firing schedules from Python: each schedule's sets and the order its cycle
fires in, each member's own distance, a change at run time, and bad schedules refused
in the library's words, at connect before any device is touched.

Preset-1 objects are inside 0.70 m and preset-2 objects inside 1.40 m, the shortest reach
of any position, so each chip hears its own whether it stops listening at the end of its
listening time or not."""

import os
import select

import pytest

import ultrasound
import ultrasound.sim
from conftest import assert_distance


def preset1_at(i):
    return 0.30 + 0.05 * i


def preset2_at(i):
    return 1.20 + 0.01 * i


def scenes(chips, far=()):
    """Chip i's objects, each its own: preset 1's (None for members in `far`, which
    preset 2 must find) and preset 2's."""
    return [(None if i in far else preset1_at(i), preset2_at(i)) for i in range(chips)]


def group_on(sim, **kwargs):
    # Positions 0-3 in turn: both preset-2 reaches.
    return ultrasound.Group.connect([(i % 4, dev) for i, dev in enumerate(sim.devices)], timeout=5.0, **kwargs)


def assert_fired_in_turn(readings, sets):
    """Each set's bursts go out before any of its results is read, and the next set's
    only after all of them: every reading's trigger and read time say so."""
    for members in sets:
        first_read = min(readings[i].time for i in members)
        assert all(readings[i].triggered < first_read for i in members), (members, readings)
    for before, after in zip(sets, sets[1:]):
        last_read = max(readings[i].time for i in before)
        assert all(readings[i].triggered > last_read for i in after), (before, after, readings)


# (connect's firing=, chips, name, firing_sets)
SCHEDULES = {
    "default": (None, 4, "staggered", [[0, 1, 2, 3]]),
    "staggered": ("staggered", 4, "staggered", [[0, 1, 2, 3]]),
    "one at a time": ("one_at_a_time", 4, "one_at_a_time", [[0], [1], [2], [3]]),
    "ring of four": ("ring", 4, "sets", [[0, 1, 2, 3]]),  # a quarter turn apart: together
    "ring of six": ("ring", 6, "sets", [[0, 2, 4], [1, 3, 5]]),
    "sets": ([[0, 2], [1, 3]], 4, "sets", [[0, 2], [1, 3]]),
    "sets in the order given": ([[3, 1], [2, 0]], 4, "sets", [[3, 1], [2, 0]]),
    "sets as tuples": (((0, 1), (2,), (3,)), 4, "sets", [[0, 1], [2], [3]]),
}


@pytest.mark.parametrize("firing, chips, name, sets", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_each_schedule_fires_its_sets_in_turn(simulator, firing, chips, name, sets):
    sim = simulator(chips=chips, distances=scenes(chips))
    kwargs = {} if firing is None else {"firing": firing}
    with group_on(sim, **kwargs) as group:
        assert group.firing == name
        assert group.firing_sets == sets
        for _ in range(2):
            readings = group.measure()
            for i, r in enumerate(readings):
                assert_distance(r, preset1_at(i))
                assert r.preset == 1
            assert_fired_in_turn(readings, sets)


# Preset 2 within a set: its member's own distance, from preset 2, and the next set waits.
@pytest.mark.parametrize("firing", ["staggered", "one_at_a_time", [[0, 2], [1, 3]], [[2], [0, 1, 3]]])
def test_a_cycle_reads_each_members_own_distance_with_either_preset(simulator, firing):
    far = {1, 2}
    sim = simulator(chips=4, distances=scenes(4, far))
    with group_on(sim, firing=firing) as group:
        readings = group.measure()
        for i, r in enumerate(readings):
            assert_distance(r, preset2_at(i) if i in far else preset1_at(i))
            assert r.preset == (2 if i in far else 1)
        if firing != "staggered":  # staggered asks preset 2 after every member's preset 1
            for before, after in zip(group.firing_sets, group.firing_sets[1:]):
                assert min(readings[i].triggered for i in after) > max(readings[i].time for i in before)


def test_set_firing_changes_the_next_cycle(simulator):
    sim = simulator(chips=4, distances=scenes(4))
    with group_on(sim) as group:
        assert_fired_in_turn(group.measure(), [[0, 1, 2, 3]])
        for firing, name, sets in [
            ("one_at_a_time", "one_at_a_time", [[0], [1], [2], [3]]),
            ([[1, 3], [0, 2]], "sets", [[1, 3], [0, 2]]),
            ("ring", "sets", [[0, 1, 2, 3]]),
            ("staggered", "staggered", [[0, 1, 2, 3]]),
        ]:
            group.set_firing(firing)
            assert (group.firing, group.firing_sets) == (name, sets)
            readings = group.measure()
            for i, r in enumerate(readings):
                assert_distance(r, preset1_at(i))
            assert_fired_in_turn(readings, sets)


# Shapes the library refuses; its words are what set_firing says on a live group.
REFUSED_SETS = {
    "a member twice in a set": [[0, 0, 1], [2, 3]],
    "a member in two sets": [[0, 1], [1, 2, 3]],
    "a member left out": [[0, 1, 2]],
    "a member beyond the group": [[0, 1], [2, 4]],
    "a member below 0": [[0, -1, 1], [2, 3]],
    "a member far beyond": [[0, 1], [2, 2**70]],
    "an empty set": [[0, 1], [], [2, 3]],
    "no sets": [],
}
# Not schedules at all, the same at connect and at run time.
NOT_SCHEDULES = {
    "an unknown name": ("round", ValueError, "firing must be 'staggered', 'one_at_a_time', 'ring' or a list"),
    "the name of sets": ("sets", ValueError, "not 'sets'"),
    "the tool's name": ("one-at-a-time", ValueError, "not 'one-at-a-time'"),
    "a number": (2, TypeError, "not int"),
    "None": (None, TypeError, "not NoneType"),
    "bytes": (b"ring", TypeError, "not bytes"),
    "a flat list": ([0, 1, 2, 3], TypeError, "firing set 0 must be a list of member indices, not int"),
    "a set as text": (["01", "23"], TypeError, "firing set 0 must be a list of member indices, not str"),
    "a float member": ([[0, 1.0], [2, 3]], TypeError, "a member index must be an int, not float"),
    "a bool member": ([[0, True], [2, 3]], TypeError, "a member index must be an int, not bool"),
}


@pytest.fixture(scope="module")
def live_group():
    """One group for every refusal: a refusal changes nothing, which each test checks."""
    with ultrasound.sim.Simulator(chips=4, distances=scenes(4)) as sim:
        with group_on(sim, firing=[[0, 2], [1, 3]]) as group:
            yield group


@pytest.fixture
def watched():
    """Four terminals nobody answers on, and whether anything was written to them."""
    pairs = [os.openpty() for _ in range(4)]
    devices = [os.ttyname(slave) for _, slave in pairs]

    def written():
        return [dev for (master, _), dev in zip(pairs, devices) if select.select([master], [], [], 0)[0]]

    yield devices, written
    for fds in pairs:
        for fd in fds:
            os.close(fd)


@pytest.mark.parametrize("sets", REFUSED_SETS.values(), ids=REFUSED_SETS.keys())
def test_sets_the_library_refuses_are_value_errors_in_its_words(live_group, watched, sets):
    with pytest.raises(ValueError) as at_run_time:
        live_group.set_firing(sets)
    # Nothing changed.
    assert (live_group.firing, live_group.firing_sets) == ("sets", [[0, 2], [1, 3]])
    devices, written = watched
    with pytest.raises(ValueError) as at_connect:
        ultrasound.Group.connect([(0, dev) for dev in devices], timeout=1.0, firing=sets)
    assert str(at_connect.value) == str(at_run_time.value)
    assert "\n" not in str(at_connect.value)
    assert written() == [], "a device was written to"


@pytest.mark.parametrize("firing, error, says", NOT_SCHEDULES.values(), ids=NOT_SCHEDULES.keys())
def test_what_is_no_schedule_is_refused_touching_no_device(live_group, watched, firing, error, says):
    with pytest.raises(error, match=says):
        live_group.set_firing(firing)
    assert live_group.firing == "sets"
    devices, written = watched
    with pytest.raises(error, match=says):
        ultrasound.Group.connect([(0, dev) for dev in devices], timeout=1.0, firing=firing)
    assert written() == []


@pytest.mark.parametrize("members, sets", [(0, []), (1, [[0]]), (4, [[0, 1, 2, 3]]), (8, [[0, 2, 4, 6], [1, 3, 5, 7]])])
def test_ring_sets(members, sets):
    assert ultrasound.ring_sets(members) == sets


def test_ring_sets_below_zero():
    with pytest.raises(ValueError, match="-1"):
        ultrasound.ring_sets(-1)
