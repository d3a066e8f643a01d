"""Ctrl-C: a bring-up ends at once with its ports released, any other blocking call
raises KeyboardInterrupt once it returns; a handler that raises nothing cancels nothing."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import ultrasound
from conftest import interrupt_python

# Each waits for a chip that never answers, long after the signal; "ready" is printed
# just before the call. PORTS are the devices it held, and what a new Sensor on each
# gets once it is interrupted: a port still held would be IN_USE.
BRING_UPS = {
    "Sensor.connect": ("""
        PORTS = [SILENT]
        print("ready", flush=True)
        ultrasound.Sensor.connect(0, SILENT, timeout=30.0)
    """, ["NO_ANSWER"]),
    # The answering member is up (or burning) when the signal comes: its port must go too.
    "Group.connect": ("""
        PORTS = [DEV, SILENT]
        print("ready", flush=True)
        ultrasound.Group.connect([(0, DEV), (1, SILENT)], timeout=30.0)
    """, ["up", "NO_ANSWER"]),
    # The link is moved to the silent chip, as an adapter that comes back mute.
    "reconnect": ("""
        import os
        PORTS = [DEV, SILENT]
        os.symlink(DEV, LINK)
        s = ultrasound.Sensor.connect(0, LINK, timeout=3.0)
        os.symlink(SILENT, LINK + ".new")
        os.replace(LINK + ".new", LINK)
        print("ready", flush=True)
        s.reconnect(timeout=30.0)
    """, ["up", "NO_ANSWER"]),
}

# After the interrupt: the time it came, then what each port gives.
AFTER = """
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
    for dev in PORTS:
        try:
            ultrasound.Sensor.connect(0, dev, timeout=0.3).close()
            print("up")
        except ultrasound.ConnectError as e:
            print(e.code.name)
"""


@pytest.mark.parametrize("body, ports_then", BRING_UPS.values(), ids=BRING_UPS.keys())
def test_ctrl_c_ends_a_bring_up_at_once_with_its_ports_released(tmp_path, simulator, body, ports_then):
    sim = simulator(chips=1)
    silent = simulator(chips=1, faults=["silent:1000000,always"])
    code = (f"import time, ultrasound\nDEV, SILENT, LINK = {sim.devices[0]!r}, {silent.devices[0]!r}, "
            f"{str(tmp_path / 'sensor')!r}\ntry:\n" + textwrap.indent(textwrap.dedent(body), "    ") + AFTER)
    returncode, out, err, sent = interrupt_python(code, "ready\n")
    assert returncode == 0, err
    interrupted, *ports = out.split()
    # Within 100 ms on a quiet machine: a signal slice and the library's cancel.
    assert float(interrupted) - sent < 1.0
    assert ports == ports_then


def test_ctrl_c_while_measuring_in_a_loop(simulator):
    sim = simulator(chips=1)
    code = textwrap.dedent(f"""
        import ultrasound
        s = ultrasound.Sensor.connect(0, {sim.devices[0]!r}, timeout=3.0)
        print("ready", flush=True)
        while True:
            s.measure()
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert "KeyboardInterrupt" in err, err
    assert child.returncode != 0


def test_a_handler_that_raises_nothing_leaves_the_bring_up_alone(simulator):
    # A fresh chip's bring-up burns its EEPROM for over a second; the alarm comes in it.
    sim = simulator(chips=1)
    ran = []
    old = signal.signal(signal.SIGALRM, lambda *_: ran.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0) as s:
            ended = time.monotonic()
            assert s.burned and s.measure().valid
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # Run while the call waited, not kept for its end.
    assert len(ran) == 1 and ran[0] < ended - 0.3
