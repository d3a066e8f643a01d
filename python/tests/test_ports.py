"""list_ports(): a chip that answers, a terminal that does not and one another program
holds, each listed with why; ports that cannot be opened listed, never raised; links
counted as their port, with its by-id name; the ports probed side by side."""

import fcntl
import os
import time

import pytest

import ultrasound


@pytest.fixture
def silent_terminals():
    """Pseudo-terminals with nothing on their far end: make(n) gives n of their paths."""
    fds = []

    def make(n=1):
        paths = []
        for _ in range(n):
            master, slave = os.openpty()
            fds.extend([master, slave])
            paths.append(os.ttyname(slave))
        return paths

    yield make
    for fd in fds:
        os.close(fd)


def hold_with_lock(device, cleanups):
    # Another program's open, as a terminal program or a second driver takes it.
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    cleanups.append(lambda: os.close(fd))


def hold_with_sensor(device, cleanups):
    sensor = ultrasound.Sensor.connect(0, device, timeout=3.0)
    cleanups.append(sensor.close)


@pytest.mark.parametrize("hold", [hold_with_lock, hold_with_sensor])
def test_a_chip_a_silent_terminal_and_a_held_port_each_say_so(simulator, silent_terminals, hold):
    sim = simulator(chips=2)
    chip, held = sim.terminals
    silent, = silent_terminals()
    hold(held, simulator.cleanups)

    found = {p.device: p for p in ultrasound.list_ports([chip, silent, held])}

    assert sorted(found) == sorted([chip, silent, held])
    assert (found[chip].answered, found[chip].in_use, found[chip].reason) == (True, False, None)
    assert (found[silent].answered, found[silent].in_use, found[silent].reason) == (False, False, "no answer")
    assert found[held].answered is False and found[held].in_use is True
    assert found[held].error.code is ultrasound.ErrorCode.IN_USE and "in use" in found[held].reason
    assert f"device={chip!r}, answered=True" in repr(found[chip])


def test_ports_that_cannot_be_asked_are_listed_with_the_reason_in_order(tmp_path):
    for name in ("ttyS10", "ttyS2"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "ttyS3").symlink_to(tmp_path / "gone")  # dangling: nothing there

    found = ultrasound.list_ports([str(tmp_path / "ttyS*"), str(tmp_path / "nothing*")])

    assert [p.device for p in found] == [str(tmp_path / "ttyS2"), str(tmp_path / "ttyS10")]
    for p in found:
        assert not p.answered and not p.in_use
        assert p.error.code is ultrasound.ErrorCode.NOT_A_SERIAL_PORT and "not a serial port" in p.reason


def test_a_link_counts_as_its_port_once_with_its_by_id_name(simulator, tmp_path, monkeypatch):
    by_id = tmp_path / "by-id"
    by_id.mkdir()
    sim = simulator(chips=1, links=[tmp_path / "ttyUSB7"])
    (by_id / "usb-FTDI_FT232R_A10K1234-if00-port0").symlink_to(sim.terminals[0])
    monkeypatch.setattr(ultrasound._ports, "_BY_ID", str(by_id / "*"))

    # One glob as a string, not a list of its characters.
    for ports in ([str(tmp_path / "ttyUSB*"), sim.terminals[0]], str(tmp_path / "ttyUSB*")):
        found, = ultrasound.list_ports(ports)
        assert found.device == sim.terminals[0]
        assert found.answered
        assert found.by_id == str(by_id / "usb-FTDI_FT232R_A10K1234-if00-port0")


def test_the_ports_are_probed_side_by_side(silent_terminals):
    paths = silent_terminals(8)
    wait = 0.25
    start = time.monotonic()
    found = ultrasound.list_ports(paths, timeout=wait)
    took = time.monotonic() - start
    assert [p.reason for p in found] == ["no answer"] * 8
    # One after the other would take 8 waits.
    assert wait <= took < 4 * wait, took


def test_nothing_matched_is_an_empty_list(tmp_path):
    assert ultrasound.list_ports([str(tmp_path / "ttyUSB*")]) == []
