"""The library's lines as records of the logger "ultrasound", never on standard output,
from library threads too, and an interpreter that exits cleanly around them."""

import logging
import sys
import textwrap

import pytest

import ultrasound
from conftest import run_python


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "ultrasound"]


def test_bring_up_and_errors_are_records_not_output(simulator, caplog, capfd):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    sim = simulator(chips=1, faults=["noreply,always,code=5"])
    with ultrasound.Sensor.connect(10, sim.devices[0], timeout=3.0) as s:
        s.measure()
    got = records(caplog)
    assert (logging.DEBUG, f"dev_name: {sim.devices[0]}") in got
    assert (logging.DEBUG, "ID = 10") in got
    assert (logging.DEBUG, "Test Connection") in got
    errors = [m for level, m in got if m.startswith("[ERROR] ")]
    assert errors, got
    assert all(level == logging.WARNING for level, m in got if m.startswith("[ERROR] "))
    assert all(level == logging.DEBUG for level, m in got if not m.startswith("[ERROR] "))
    assert all("\n" not in m for _, m in got)
    out = capfd.readouterr().out
    assert out == "", "library lines reached standard output"


def test_a_line_is_a_warning_by_its_level_not_by_what_it_holds(simulator, caplog, tmp_path):
    # A device path may hold anything, "[ERROR] " too: its progress line stays DEBUG.
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    sim = simulator(chips=1)
    link = tmp_path / "sonar [ERROR] front"
    link.symlink_to(sim.devices[0])
    with ultrasound.Sensor.connect(0, link, timeout=3.0) as s:
        assert s.measure().valid
    got = records(caplog)
    assert (logging.DEBUG, f"dev_name: {link}") in got
    assert [m for level, m in got if level != logging.DEBUG] == [], got


def test_lines_from_the_groups_threads_arrive_whole(simulator, caplog):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    sim = simulator(chips=4)
    with ultrasound.Group.connect([(i, d) for i, d in enumerate(sim.devices)], timeout=3.0):
        pass
    got = [m for _, m in records(caplog)]
    for dev in sim.devices:
        assert got.count(f"dev_name: {dev}") == 1, got
    assert all(m in {f"dev_name: {d}" for d in sim.devices} | {f"ID = {i}" for i in range(4)} | {"Test Connection"}
               for m in got), got


def test_a_failing_log_filter_does_not_break_the_call(simulator, caplog, monkeypatch):
    # A user's logging set-up that raises must not reach into the library's threads.
    class Broken(logging.Filter):
        def filter(self, record):
            raise RuntimeError("broken filter")

    logger = logging.getLogger("ultrasound")
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    broken = Broken()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    logger.addFilter(broken)
    try:
        sim = simulator(chips=2)
        with ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])], timeout=3.0) as g:
            assert all(r.valid for r in g.measure())
    finally:
        logger.removeFilter(broken)
    assert unraisable and all(str(e) == "broken filter" for e in unraisable)


def test_unconfigured_logging_shows_errors_on_stderr_only(simulator):
    sim = simulator(chips=1, faults=["noreply,always,code=5"])
    done = run_python(textwrap.dedent(f"""
        import ultrasound
        with ultrasound.Sensor.connect(0, {sim.devices[0]!r}, timeout=3.0) as s:
            print(s.measure().status.name)
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "NO_REPLY\n"
    assert "[ERROR] " in done.stderr and "Test Connection" not in done.stderr


EXITS = {
    "a sensor left open": """
        s = ultrasound.Sensor.connect(0, DEV0, timeout=3.0)
        g = ultrasound.Group.connect([(1, DEV1)], timeout=3.0)
        member = g[0]
    """,
    "a thread in a bring-up": """
        import threading, time
        def wait():
            try:
                ultrasound.Group.connect([(0, SILENT)], timeout=3.0)
            except ultrasound.ConnectError:
                pass
        threading.Thread(target=wait, daemon=True).start()
        time.sleep(0.7)
    """,
    # Its background thread nearly always in an attempt on the silent chip.
    "a group with a member away": """
        import time
        g = ultrasound.Group.connect([(0, DEV0), (1, SILENT)], timeout=1.0, require_all=False, retry_every=0.1)
        assert g.away(1)
        time.sleep(0.5)
    """,
}


@pytest.mark.parametrize("body", EXITS.values(), ids=EXITS.keys())
def test_interpreter_exits_cleanly(simulator, body):
    sim = simulator(chips=2)
    silent = simulator(chips=1, faults=["silent:1000000,always"])
    code = (f"import logging, ultrasound\nlogging.basicConfig(level=logging.DEBUG)\n"
            f"DEV0, DEV1, SILENT = {sim.devices[0]!r}, {sim.devices[1]!r}, {silent.devices[0]!r}\n"
            + textwrap.dedent(body) + "\nprint('end of script', flush=True)\n")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert "end of script" in done.stdout
    assert "Fatal Python error" not in done.stderr and "Traceback" not in done.stderr


def test_lines_after_the_exit_hooks_go_nowhere():
    # Hooks run last-registered first: this one runs after the module's own, when the
    # interpreter is going and its logging must no longer be reached from C++. The
    # library is quiet then, as it is before anything routes its lines.
    done = run_python(textwrap.dedent("""
        import atexit, logging
        def late():
            try:
                ultrasound.Sensor.connect(0, "/nonexistent/ttyUSB0", timeout=0.5)
            except ultrasound.ConnectError as e:
                print("late:", e.code.name, flush=True)
        atexit.register(late)
        import ultrasound
        logging.basicConfig(level=logging.DEBUG)
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "late: OPEN_FAILED\n"
    assert done.stderr == ""


# Each waits on a chip that never answers, which a bring-up tells of every 500 ms.
SILENT_CALLS = {
    "Sensor.connect": lambda dev: ultrasound.Sensor.connect(0, dev, timeout=0.6),
    "Group.connect": lambda dev: ultrasound.Group.connect([(0, dev)], timeout=0.6),
    "probe": lambda dev: ultrasound.probe(dev, timeout=0.6),
}


@pytest.mark.parametrize("call", SILENT_CALLS.values(), ids=SILENT_CALLS.keys())
def test_a_silent_chip_prints_nothing(simulator, caplog, capfd, call):
    caplog.set_level(logging.DEBUG, logger="ultrasound")
    dev = simulator(chips=1, faults=["silent:1000000,always"]).devices[0]
    try:
        call(dev)
    except ultrasound.ConnectError as e:
        assert e.code is ultrasound.ErrorCode.NO_ANSWER
    assert capfd.readouterr() == ("", ""), "the library wrote to standard output or error"
    if call is not SILENT_CALLS["probe"]:
        assert "Test Connection" in [m for _, m in records(caplog)], "the lines were not routed to the logger"
