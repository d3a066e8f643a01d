"""ultrasound.sim for users' own tests: clear errors, per-chip scenes, nothing left
running."""

import os

import pytest

import ultrasound
import ultrasound.sim
from conftest import assert_distance


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(chips=0), ValueError, "chips"),
    (dict(chips=2, distances=[1.0]), ValueError, "one distance per chip"),
    (dict(distances=[-1.0]), ValueError, "metres"),
    (dict(distances=["1.0"]), TypeError, "metres"),
    (dict(chips=2, faults=["2/noreply"]), ValueError, "names no chip"),
    (dict(links=["/tmp/a", "/tmp/b"]), ValueError, "one link per chip"),
    (dict(faults=["nosuchfault"]), RuntimeError, "unknown fault"),
    (dict(seed=-1), ValueError, "seed"),
    (dict(seed=1.0), ValueError, "seed"),
    (dict(chips=2, seed=2**64 - 1), ValueError, "seed"),  # chip 1 would wrap round to seed 0
    (dict(args=["--seed", "7"]), ValueError, "seed="),
])
def test_bad_set_ups_say_what_is_wrong(kwargs, error, text):
    with pytest.raises(error, match=text):
        ultrasound.sim.Simulator(**kwargs)


def test_missing_program_is_named(monkeypatch, tmp_path):
    monkeypatch.setenv("ULTRASOUND_SIM", str(tmp_path / "ultrasound-sim"))
    with pytest.raises(FileNotFoundError, match="ULTRASOUND_SIM"):
        ultrasound.sim.Simulator()


def test_each_chip_has_its_own_scene_and_stops_alone():
    with ultrasound.sim.Simulator(chips=2, distances=[(None, 0.4), 1.7]) as sim:
        assert len(set(sim.devices)) == 2 and all(os.path.exists(d) for d in sim.devices)
        with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
            r = s.measure()
            assert r.preset == 2
            assert_distance(r, 0.4)
        with ultrasound.Sensor.connect(0, sim.devices[1], timeout=3.0) as s:
            assert_distance(s.measure(), 1.7)
            sim.stop(1)
            assert not sim.running(1) and sim.running(0)
            assert s.measure().status is ultrasound.Status.LINE_LOST
    assert not sim.running(0)


def test_stopped_even_when_the_test_body_fails(tmp_path):
    link = tmp_path / "sensor"
    with pytest.raises(KeyError):
        with ultrasound.sim.Simulator(links=[link]) as sim:
            assert sim.devices == [str(link)] and sim.terminals[0].startswith("/dev/pts/")
            raise KeyError("the test failed")
    assert not sim.running(0)
    assert not link.is_symlink(), "the link outlived its chip"


def test_each_chip_draws_its_own_faults_from_seed_plus_its_index(simulator):
    chance = ["noreply,code=5,p=0.5"]
    pair = simulator(chips=2, faults=chance, wire_timing=False)  # the default seed, 1
    lone = simulator(chips=1, faults=chance, wire_timing=False, seed=2)
    devices = pair.devices + lone.devices
    # Up side by side; then one sensor after another, so each chip's draws follow its own requests.
    with ultrasound.Group.connect([(0, d) for d in devices], timeout=3.0) as group:
        first, second, again = ("".join(str(s.measure().preset) for _ in range(24)) for s in group)
    # The preset each reading came from: 2 after a dropped preset 1, 0 with both dropped.
    assert set(first) > {"1"}, first
    assert first != second, "both chips dropped the same replies"
    assert again == second, "chip 1 of seed 1 and a lone chip of seed 2 drew differently"


def test_jitter_moves_each_echo_a_little_unless_turned_off(simulator):
    jittery = simulator(distances=[(0.5, 1.2)], wire_timing=False)
    # Both presets on the one still object: each result the one before, byte for byte.
    exact = simulator(distances=[0.5], wire_timing=False, jitter=False)
    with ultrasound.Sensor.connect(0, jittery.devices[0], timeout=3.0) as s:
        readings = [s.measure() for _ in range(12)]
    for r in readings:
        assert r.preset == 1, r
        # 2915 us of flight, 2 us either way; width 0x10 and amplitude 0x80 by 1 and 8.
        assert abs(r.distance - 1457 * 343e-6) <= 343e-6 + 1e-9, r
        assert abs(r.echo_width - 256.0) <= 16.0 and abs(r.amplitude - 128) <= 8, r
    seen = {(r.distance, r.echo_width, r.amplitude) for r in readings}
    assert len(seen) > 3, seen
    # Without jitter a still object repeats its result byte for byte, as a lost trigger
    # would leave it: after the first, no reading is taken as good.
    with ultrasound.Sensor.connect(0, exact.devices[0], timeout=3.0) as s:
        first, *rest = [s.measure() for _ in range(3)]
    good = ultrasound.Status.GOOD
    assert (first.status, first.distance, first.echo_width, first.amplitude) == (good, 1457 * 343e-6, 256.0, 128)
    assert all(r.status is not good for r in rest), rest
