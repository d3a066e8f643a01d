"""list_ports(): the machine's serial ports and whether a chip answers on each, as the
`ultrasound scan` tool looks at them. Pure Python over probe(), which releases the GIL,
so the ports are probed side by side and a whole listing takes about one probe's wait."""

from __future__ import annotations

import dataclasses
import errno
import glob
import os
import re
from concurrent.futures import ThreadPoolExecutor
from typing import Iterable, List, Optional

from ._ultrasound import ConnectError, ErrorCode, probe

# The ports looked at without ports=, as `ultrasound scan` has them.
DEFAULT_PORTS = ("/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyTHS*", "/dev/ttyAMA*", "/dev/ttyS*",
                 "/dev/serial/by-id/*")

# Where udev puts a USB adapter's stable name.
_BY_ID = "/dev/serial/by-id/*"

# The kernel makes /dev/ttyS0-31 whatever UARTs the board has; those without hardware
# fail their open so. Left out unless asked for by name.
_NO_HARDWARE = (errno.EIO, errno.ENXIO, errno.ENODEV)


@dataclasses.dataclass(frozen=True)
class Port:
    """A serial port as list_ports() found it."""

    device: str
    """The port itself, symlinks resolved: what Sensor.connect() takes."""
    answered: bool
    """Whether a chip answered the connection test."""
    in_use: bool
    """Whether another program (or Sensor) holds it: it was not written to."""
    by_id: Optional[str]
    """Its /dev/serial/by-id link, a name that stays when adapters are replugged; or None."""
    reason: Optional[str]
    """Why no chip answered ("no answer", or why it could not be asked); None when one did."""
    error: Optional[ConnectError] = dataclasses.field(default=None, repr=False, compare=False)
    """The probe's ConnectError, with its code and errno, where it could not be asked."""


def _natural(path: str):
    # ttyS2 before ttyS10.
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", path)]


def _found(patterns: Iterable[str]) -> List[str]:
    """Each real port the patterns match, once; dangling links left out."""
    real = set()
    for pattern in patterns:
        for match in glob.glob(os.fspath(pattern)):
            if os.path.exists(match):
                real.add(os.path.realpath(match))
    return sorted(real, key=_natural)


def _by_id() -> dict:
    links = {}
    for link in sorted(glob.glob(_BY_ID)):
        if os.path.exists(link):
            links.setdefault(os.path.realpath(link), link)
    return links


def _asked(device: str, timeout: Optional[float], by_id: Optional[str]) -> Port:
    try:
        answered = probe(device) if timeout is None else probe(device, timeout)
    except ConnectError as e:
        return Port(device, False, e.code is ErrorCode.IN_USE, by_id, str(e), e)
    return Port(device, answered, False, by_id, None if answered else "no answer")


def list_ports(ports: Optional[Iterable[str]] = None, timeout: Optional[float] = None) -> List[Port]:
    chosen = ports is not None
    if isinstance(ports, (str, os.PathLike)):
        ports = [ports]  # one glob, not its characters
    devices = _found(ports if chosen else DEFAULT_PORTS)
    if not devices:
        return []
    links = _by_id()
    with ThreadPoolExecutor(max_workers=min(len(devices), 64)) as pool:
        found = list(pool.map(lambda d: _asked(d, timeout, links.get(d)), devices))
    if not chosen:
        found = [p for p in found
                 if not (p.error is not None and p.error.code is ErrorCode.OPEN_FAILED and p.error.errno in _NO_HARDWARE)]
    return found


list_ports.__doc__ = f"""The serial ports of this machine, each a Port, in order (ttyS2 before ttyS10).

ports: globs to look at instead of {", ".join(DEFAULT_PORTS)}
(as `ultrasound scan`); a symlink counts as the port it leads to, each port listed once.
Each port is asked only the chip's 4-byte connection test, as probe() asks it, `timeout`
seconds at most (None: probe()'s wait), all side by side; one held by another program is
not written to (in_use). A port that cannot be opened is listed with answered False and the
reason, never raised; without ports=, ttyS ports with no UART behind them are left out."""
