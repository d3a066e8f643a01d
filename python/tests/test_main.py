"""python -m ultrasound, run by this interpreter: measure's readings and exit status
against the simulator, one line on stderr when the bring-up fails, argparse's 2 for bad
arguments, and ports."""

import math
import os
import re
import subprocess
import sys

import pytest

from conftest import TOLERANCE_M


def run(*args, timeout=30):
    return subprocess.run([sys.executable, "-m", "ultrasound", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=os.environ.copy(), cwd="/")


@pytest.mark.parametrize("scene, args, count, status", [
    (0.5, ["--count", "3"], 3, 0),
    (None, [], 5, 1),                                   # nothing valid: 1
    (0.4, ["--position", "3", "--count", "2"], 2, 0),
])
def test_measure_prints_a_reading_a_line(simulator, scene, args, count, status):
    sim = simulator(chips=1, distances=[scene])
    done = run("measure", sim.devices[0], *args)
    assert (done.stderr, done.returncode) == ("", status)
    lines = done.stdout.splitlines()
    assert len(lines) == count, lines
    for line in lines:
        if scene is None:
            assert line == "NO_ECHO"
        else:
            # Each echo's flight differs a little, as a real chip's.
            assert re.fullmatch(r"\d+\.\d{3} m", line) and math.isclose(float(line[:-2]), scene, abs_tol=TOLERANCE_M)


@pytest.mark.parametrize("device, reason", [
    ("/nonexistent/ttyUSB0", "/nonexistent/ttyUSB0"),
    ("/dev/null", "not a serial port"),
])
def test_a_failed_bring_up_is_one_line_on_stderr_and_1(device, reason):
    done = run("measure", device)
    assert done.returncode == 1 and done.stdout == ""
    line, = done.stderr.splitlines()
    assert line.startswith("python -m ultrasound: ") and reason in line


@pytest.mark.parametrize("args", [
    [],
    ["measure"],
    ["measure", "/dev/null", "--count", "0"],
    ["measure", "/dev/null", "--count", "many"],
    ["measure", "/dev/null", "--position", "7"],
    ["ports", "--ports"],
    ["scan"],
])
def test_bad_arguments_are_2_before_any_device_is_touched(args):
    done = run(*args)
    assert done.returncode == 2 and done.stdout == "" and "usage:" in done.stderr


@pytest.fixture
def silent_terminal():
    master, slave = os.openpty()
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


@pytest.mark.parametrize("with_chip, status", [(True, 0), (False, 1)])
def test_ports_prints_a_line_per_port(simulator, silent_terminal, with_chip, status):
    ports = ["--ports", silent_terminal]
    if with_chip:
        chip = simulator(chips=1).terminals[0]
        ports += ["--ports", chip]
    done = run("ports", *ports)
    lines = sorted(line.split() for line in done.stdout.splitlines())
    expected = [[silent_terminal, "no", "answer"]] + ([[chip, "chip"]] if with_chip else [])
    assert (lines, done.returncode) == (sorted(expected), status)


def test_ports_says_where_it_looked_when_nothing_is_there(tmp_path):
    done = run("ports", "--ports", tmp_path / "ttyUSB*")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == f"python -m ultrasound: no serial ports found (looked for {tmp_path / 'ttyUSB*'})\n"
