"""Simulated sensor chips on pseudo-terminals, for tests without a sensor.

    import ultrasound, ultrasound.sim

    with ultrasound.sim.Simulator(chips=2, distances=[1.0, None]) as sim:
        with ultrasound.Group.connect([(0, sim.devices[0]), (1, sim.devices[1])]) as group:
            print(group.measure())

Each chip runs in its own `ultrasound-sim` process, so each can have its own scene
and faults, and stop(i) unplugs one. The program is $ULTRASOUND_SIM, or else
ultrasound-sim on PATH (Debian: ultrasound-tools).
"""

from __future__ import annotations

import math
import os
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Optional, Sequence, Tuple, Union

__all__ = ["Simulator", "find_simulator"]

Distance = Optional[float]
Scene = Union[Distance, Tuple[Distance, Distance]]

_PROGRAM = "ultrasound-sim"
# A chip whose scene the caller left to the simulator.
_DEFAULT = object()


def find_simulator() -> str:
    """The ultrasound-sim program to run: $ULTRASOUND_SIM, or else the one on PATH."""
    env = os.environ.get("ULTRASOUND_SIM")
    if env:
        if not os.access(env, os.X_OK):
            raise FileNotFoundError(f"ULTRASOUND_SIM={env} is not an executable program")
        return env
    found = shutil.which(_PROGRAM)
    if found:
        return found
    raise FileNotFoundError(f"{_PROGRAM} not found: install it, or set ULTRASOUND_SIM to its path")


def _metres(value: Distance, what: str) -> str:
    if value is None:
        return "none"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be metres (a number) or None, not {value!r}")
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"{what} must be a finite number of metres, 0 or more, not {value!r}")
    return repr(float(value))


def _checked(chips, distances, links, seed, args) -> list:
    """The arguments' counts and ranges; the scene of each chip (None: the simulator's)."""
    if isinstance(chips, bool) or not isinstance(chips, int) or not 1 <= chips <= 64:
        raise ValueError(f"chips must be 1 to 64, not {chips!r}")
    distances = [_DEFAULT] * chips if distances is None else list(distances)
    if len(distances) != chips:
        raise ValueError(f"give one distance per chip: {len(distances)} for {chips} chips")
    if links is not None and len(links) != chips:
        raise ValueError(f"give one link per chip: {len(links)} for {chips} chips")
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed <= 2**64 - chips):
        raise ValueError(f"seed must be a whole number from 0 to 2**64 - chips, not {seed!r}")
    if any(a == "--seed" or a.startswith("--seed=") for a in args):
        # One seed for every process would give every chip the same faults again.
        raise ValueError("give the seed as seed=, not in args: each chip draws from seed + its index")
    return distances


def _chip_command(program, i, chips, scene, faults, sweep, wire_timing, jitter, seed, link, args) -> list:
    """The ultrasound-sim command line of chip i, which its process serves as its chip i.

    Only what the caller gave is passed: the simulator's own defaults do the rest."""
    cmd = [program, "--chips", "1", "--first-chip", str(i)]
    if scene is not _DEFAULT:
        near, far = scene if isinstance(scene, tuple) else (scene, scene)
        cmd += ["--distance", _metres(near, f"distance of chip {i}"),
                "--distance2", _metres(far, f"preset 2 distance of chip {i}")]
    if sweep is not None:
        cmd += ["--sweep", ":".join(repr(float(v)) for v in sweep)]
    if not wire_timing:
        cmd.append("--no-wire-timing")
    if not jitter:
        cmd.append("--no-jitter")
    # The process numbers its chip i, so that it draws from seed + i.
    if seed is not None:
        cmd += ["--seed", str(seed)]
    for fault in faults:
        chip, slash, rest = fault.partition("/")
        if not slash:
            cmd += ["--fault", fault]
        elif not chip.isdigit() or int(chip) >= chips:
            raise ValueError(f"fault {fault!r} names no chip of {chips}")
        elif int(chip) == i:
            cmd += ["--fault", rest]
    if link is not None:
        cmd += ["--link", os.fspath(link)]
    return cmd + args


class Simulator:
    """Runs simulated chips until stop() or the end of the `with` block.

    chips       how many chips
    distances   one scene per chip: metres to the object, None for no object, or a pair
                (preset 1, preset 2); by default the simulator's (ultrasound-sim --help)
    faults      ultrasound-sim --fault texts, as "noreply,always,code=5"; "N/..." is for
                chip N only, the others are for every chip
    links       one symlink path per chip, made to point at its terminal (devices gives
                the links then); a new Simulator with the same links is a replugged adapter
    sweep       (near, far, period) or (near, far, period, offset2): an object moving back
                and forth, for every chip; preset 2 finds it offset2 metres farther
                (negative: nearer; default 0)
    wire_timing False delivers bytes at once instead of at 115200 baud
    jitter      False gives every echo exactly as the scene: by default each burst's differs
                a little, as a real chip's (time of flight by up to 2 us, width by 1,
                amplitude by 8), so no two readings of a still object need be alike
    seed        of the chips' draws for ",p=" and flip faults and for the jitter: chip i
                draws from seed + i, so the chips' faults fall apart from each other and
                the same seed repeats a run; by default the simulator's
    args        further ultrasound-sim arguments, for every chip (not --seed: use seed)
    """

    def __init__(
        self,
        chips: int = 1,
        distances: Optional[Sequence[Scene]] = None,
        faults: Sequence[str] = (),
        *,
        links: Optional[Sequence[Union[str, os.PathLike]]] = None,
        sweep: Optional[Union[Tuple[float, float, float], Tuple[float, float, float, float]]] = None,
        wire_timing: bool = True,
        jitter: bool = True,
        seed: Optional[int] = None,
        args: Sequence[str] = (),
        start_timeout: float = 10.0,
    ) -> None:
        distances = _checked(chips, distances, links, seed, args)
        if isinstance(faults, str):
            faults = [faults]
        program = find_simulator()
        commands = [
            _chip_command(program, i, chips, distances[i], faults, sweep, wire_timing, jitter, seed,
                          None if links is None else links[i], list(args))
            for i in range(chips)
        ]

        self._procs: list = []
        self.devices: list = []  #: what to open, one per chip: the link if one was asked for
        self.terminals: list = []  #: the pseudo-terminals themselves
        try:
            for i, cmd in enumerate(commands):
                self._start(i, cmd, start_timeout)
        except BaseException:
            self.stop()
            raise

    def _start(self, i: int, cmd: list, start_timeout: float) -> None:
        errors = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        self._procs.append((proc, errors))
        line = self._first_line(proc, start_timeout)
        announced = f"chip {i}: "
        if not line.startswith(announced):
            proc.wait(timeout=5)
            errors.seek(0)
            why = errors.read().decode(errors="replace").strip() or f"exit status {proc.returncode}"
            raise RuntimeError(f"ultrasound-sim did not start: {why}")
        where = line[len(announced):]
        link, arrow, terminal = where.partition(" -> ")
        self.devices.append(link)
        self.terminals.append(terminal if arrow else link)

    @staticmethod
    def _first_line(proc: subprocess.Popen, start_timeout: float) -> str:
        # The first line comes at once; a read that never returns would hang the caller's tests.
        import selectors

        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + start_timeout
            data = b""
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise RuntimeError(f"ultrasound-sim printed no device within {start_timeout} s")
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\n", 1)[0].decode(errors="replace")

    def stop(self, chip: Optional[int] = None) -> None:
        """Stops every chip, or only `chip`: its line is gone, as an unplugged adapter's."""
        targets = range(len(self._procs)) if chip is None else [chip]
        for i in targets:
            proc, errors = self._procs[i]
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()
            errors.close()

    def running(self, chip: int) -> bool:
        """Whether chip `chip`'s process is still serving."""
        return self._procs[chip][0].poll() is None

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def __del__(self) -> None:
        try:
            self.stop()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"<ultrasound.sim.Simulator {self.devices}>"
