"""Ctrl-C during a blocking call: KeyboardInterrupt once the call returns."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CALLS = {
    # The bring-up keeps waiting for its chip; the interrupt comes when it gives up.
    "connect to a silent chip": ("""
        print("ready", flush=True)
        ultrasound.Sensor.connect(0, SILENT, timeout=2.0)
    """, 2.0),
    "a group's bring-up": ("""
        print("ready", flush=True)
        ultrasound.Group.connect([(0, SILENT)], timeout=2.0)
    """, 2.0),
    "measuring in a loop": ("""
        s = ultrasound.Sensor.connect(0, DEV, timeout=3.0)
        print("ready", flush=True)
        while True:
            s.measure()
    """, 0.0),
}


@pytest.mark.parametrize("body, runs_for", CALLS.values(), ids=CALLS.keys())
def test_ctrl_c_raises_keyboard_interrupt(simulator, body, runs_for):
    sim = simulator(chips=1)
    silent = simulator(chips=1, faults=["silent:1000000,always"])
    code = (f"import ultrasound\nDEV, SILENT = {sim.devices[0]!r}, {silent.devices[0]!r}\n"
            + textwrap.dedent(body))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline() == "ready\n"
        started = time.monotonic()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    elapsed = time.monotonic() - started
    assert "KeyboardInterrupt" in err, err
    assert "ConnectError" not in err, "the interrupt must win over the call's own outcome"
    assert child.returncode != 0
    # Not before the blocking call was done with its line.
    assert elapsed >= runs_for * 0.95
