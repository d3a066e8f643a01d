"""Ctrl-C: a bring-up ends at once with its ports released, any other blocking call
raises KeyboardInterrupt once it returns; a handler that raises nothing cancels nothing.
SIGTERM with the documented handler, and every way of letting go of a sensor, leave its
port as it was found."""

import fcntl
import gc
import os
import signal
import struct
import termios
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
    returncode, _, err, _ = interrupt_python(code, "ready\n", timeout=30)
    assert "KeyboardInterrupt" in err, err
    assert returncode != 0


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


# _IOR('T', 0x40, int), where Python's termios does not name it.
TIOCGEXCL = getattr(termios, "TIOCGEXCL", 0x80045440)


class Watcher:
    """A port as another program finds it: its settings, and whether it is exclusive.
    Opened before the sensor's: the exclusive flag outlives the sensor's descriptor
    while any other stays open, so only a sensor that clears it leaves it clear."""

    def __init__(self, device):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.before = self.state()

    def state(self):
        exclusive = struct.unpack("i", fcntl.ioctl(self.fd, TIOCGEXCL, bytes(4)))[0]
        return termios.tcgetattr(self.fd), exclusive

    def assert_as_found(self):
        settings, exclusive = self.state()
        assert settings == self.before[0]
        assert exclusive == 0
        assert self.before[1] == 0

    def close(self):
        os.close(self.fd)


@pytest.fixture
def watch(simulator):
    """Watchers of the devices given, closed when the test ends."""
    def start(devices):
        watchers = [Watcher(d) for d in devices]
        simulator.cleanups.extend(w.close for w in watchers)
        return watchers
    return start


# The handler the module's docstring and docs/python.md give, so that with-blocks and the
# module's exit hook run; "ready" once it measures. Each loop keeps the sensor alive
# to the end, the daemon thread's beyond what the interpreter finalises.
SIGTERM_PROGRAMS = {
    "with-block": """
        with ultrasound.Sensor.connect(0, DEVS[0], timeout=5.0) as s:
            print("ready", flush=True)
            while True:
                s.measure()
    """,
    "module global": """
        s = ultrasound.Sensor.connect(0, DEVS[0], timeout=5.0)
        print("ready", flush=True)
        while True:
            s.measure()
    """,
    "group in a with-block": """
        with ultrasound.Group.connect([(0, DEVS[0]), (1, DEVS[1])], timeout=5.0) as g:
            print("ready", flush=True)
            while True:
                g.measure()
    """,
    "daemon thread's sensor": """
        import threading
        def run():
            s = ultrasound.Sensor.connect(0, DEVS[0], timeout=5.0)
            print("ready", flush=True)
            while True:
                s.measure()
        threading.Thread(target=run, daemon=True).start()
        while True:
            time.sleep(1)
    """,
    "daemon thread's group": """
        import threading
        def run():
            g = ultrasound.Group.connect([(0, DEVS[0]), (1, DEVS[1])], timeout=5.0)
            print("ready", flush=True)
            while True:
                g.measure()
        threading.Thread(target=run, daemon=True).start()
        while True:
            time.sleep(1)
    """,
}


@pytest.mark.parametrize("body", SIGTERM_PROGRAMS.values(), ids=SIGTERM_PROGRAMS.keys())
def test_sigterm_with_the_documented_handler_leaves_the_ports_as_found(simulator, watch, body):
    sim = simulator(chips=2)
    watchers = watch(sim.devices)
    code = (f"import signal, sys, time, ultrasound\nDEVS = {sim.devices!r}\n"
            "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n" + textwrap.dedent(body))
    returncode, _, err, _ = interrupt_python(code, "ready\n", sig=signal.SIGTERM, timeout=30)
    # sys.exit(0)'s status: not an abort of a daemon thread taken down mid-call.
    assert returncode == 0, err
    assert err == ""
    for w in watchers:
        w.assert_as_found()


def _let_go_by_del(make):
    obj = make()
    obj.measure()
    del obj
    gc.collect()


def _let_go_in_a_cycle(make):
    holder = {"obj": make()}
    holder["self"] = holder
    holder["obj"].measure()
    del holder
    gc.collect()


def _let_go_by_close(make):
    obj = make()
    obj.measure()
    obj.close()


def _let_go_by_with(make):
    with make() as obj:
        obj.measure()


def _let_go_of_the_group_keeping_a_member(make):
    group = make()
    member = group[0]
    group.close()
    with pytest.raises(ValueError):
        member.measure()


LET_GO = {
    "close()": _let_go_by_close,
    "with-block": _let_go_by_with,
    "del": _let_go_by_del,
    "reference cycle": _let_go_in_a_cycle,
}
LET_GO_OF_A_GROUP = {"group closed, a member kept": _let_go_of_the_group_keeping_a_member}


@pytest.mark.parametrize("kind", ["Sensor", "Group"])
def test_every_way_of_letting_go_leaves_the_ports_as_found(simulator, watch, kind):
    sim = simulator(chips=2)
    watchers = watch(sim.devices)
    if kind == "Sensor":
        def make():
            return ultrasound.Sensor.connect(0, sim.devices[0], timeout=5.0)
        watched = watchers[:1]
    else:
        def make():
            return ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])], timeout=5.0)
        watched = watchers
    for name, let_go in (LET_GO | (LET_GO_OF_A_GROUP if kind == "Group" else {})).items():
        let_go(make)
        for i, w in enumerate(watched):
            settings, exclusive = w.state()
            assert (settings, exclusive) == (w.before[0], 0), f"{name}: port {i}"
