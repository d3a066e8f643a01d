import enum
import os
from types import TracebackType
from typing import AsyncIterator, Dict, Iterable, Iterator, List, Literal, Optional, Sequence, Tuple, Type, Union

__version__: str
"""The loaded library's version, ultrasound::version(): "MAJOR.MINOR.PATCH"."""

_Device = Union[str, bytes, os.PathLike]
_Burn = Literal["if_changed", "always"]
_Settings = Union[bytes, bytearray, memoryview, Sequence[int]]
"""57 settings bytes: bytes, or any sequence of ints 0-255."""
_Firing = Union[Literal["staggered", "one_at_a_time", "ring"], Sequence[Sequence[int]]]
"""A group's schedule: a name, or the sets of member indices that fire in turn."""

class Status(enum.Enum):
    """What became of one measurement."""

    GOOD = 0
    """A reply below the library's validity limit."""
    OUT_OF_RANGE = 1
    """An echo heard at the limit or beyond: a distance, but not a valid one."""
    NO_REPLY = 2
    """Nothing, or too little, within the library's reply wait."""
    BAD_REPLY = 3
    """A reply that failed its checks, or a repeat that a second burst did not change."""
    LINE_LOST = 4
    """The line is gone (unplugged adapter): reconnect()."""
    NO_ECHO = 5
    """No echo within the chip's listening time: nothing within reach, nothing known beyond it."""

class ErrorCode(enum.Enum):
    """Why a bring-up failed: ConnectError.code."""

    OPEN_FAILED = 0
    """The device could not be opened (errno: ENOENT for a missing path)."""
    IN_USE = 1
    """Another program, or another Sensor, holds the port."""
    NOT_A_SERIAL_PORT = 2
    """/dev/null, a regular file, a pipe."""
    NO_DEVICE = 3
    """An empty device name."""
    NO_ANSWER = 4
    """No chip answered within the time-out."""
    SETTINGS_REJECTED = 5
    """The chip did not hold a settings block after four writes."""
    LINE_LOST = 6
    """The line went away and was not back by the time-out."""
    CANCELLED = 7
    """The bring-up was cancelled."""
    BURN_FAILED = 8
    """The chip did not store its settings in its EEPROM."""
    BAD_ARGUMENT = 9
    """A value the library cannot take: raised as ValueError, not ConnectError."""

class ConnectError(Exception):
    """A sensor or a group could not be brought up; str() is the reason."""

    code: ErrorCode
    device: str
    """The failing sensor's device path, as given."""
    errno: Optional[int]
    """The system's error number, or None."""

class AwayError(RuntimeError):
    """A call on group[i] while its group brings member i back in the background."""

class Reading:
    """One measurement of one sensor."""

    @property
    def distance(self) -> float:
        """Metres at the sensor's speed of sound; NaN where nothing was measured (NO_ECHO too)."""
    @property
    def status(self) -> Status: ...
    @property
    def preset(self) -> int:
        """1 or 2: the preset whose reply this is; 0 if none."""
    @property
    def echo_width(self) -> float:
        """How long the echo stayed above its threshold, in microseconds."""
    @property
    def amplitude(self) -> int:
        """The echo's peak, 0-255, in the chip's own units."""
    @property
    def triggered(self) -> Optional[float]:
        """When the burst of `preset` was sent, in seconds of time.monotonic(); None if none."""
    @property
    def heard(self) -> Optional[float]:
        """When the sound met the object (triggered plus half the time of flight); None unless good."""
    @property
    def time(self) -> float:
        """When the reply was read, in seconds of time.monotonic()."""
    @property
    def valid(self) -> bool:
        """True only for Status.GOOD."""

class Reach:
    """How far a sensor hears with each preset, in metres at its speed of sound."""

    @property
    def preset1(self) -> float: ...
    @property
    def preset2(self) -> float: ...
    @property
    def farthest(self) -> float:
        """The farther of the two: beyond it a NO_ECHO reading says nothing."""

class Sensor:
    """One sensor on its serial line; a context manager that closes its port."""

    @staticmethod
    def connect(
        position: int,
        device: _Device,
        timeout: float = 5.0,
        *,
        burn: _Burn = "if_changed",
        settings: Optional[_Settings] = None,
    ) -> Sensor:
        """Brings a sensor up; raises ConnectError with the reason, ValueError for a position
        not in positions() or for bad settings (wrong length, a value out of range).

        settings: 57 bytes to upload instead of the position's own (settings_for() changed,
        or parse_settings()); measure() then waits out their listening times."""
    def measure(self) -> Reading: ...
    def readings(self, rate: float = 10.0, count: Optional[int] = None) -> Iterator[Reading]:
        """measure() `rate` times a second on a fixed grid of time.monotonic(), endless or
        `count` readings; a late reading skips the ticks it missed. ValueError for a rate
        that is not positive and finite."""
    async def measure_async(self) -> Reading:
        """measure() on the event loop's default executor; the loop runs meanwhile."""
    def readings_async(self, rate: float = 10.0, count: Optional[int] = None) -> AsyncIterator[Reading]:
        """readings() for `async for`, paced on the loop's clock."""
    def reconnect(self, timeout: float = 5.0, *, burn: _Burn = "if_changed") -> bool: ...
    speed_of_sound: float
    """Metres per second for every distance this sensor reports; ValueError unless positive."""
    air_temperature: float
    """Degrees Celsius, within the library's range (ValueError otherwise); sets speed_of_sound."""
    @property
    def connected(self) -> bool:
        """Whether the port is open; False for a group's member while it is away."""
    @property
    def burned(self) -> bool: ...
    @property
    def reach(self) -> Reach:
        """How far measure() hears with each preset, at the current speed of sound."""
    @property
    def settings(self) -> bytes:
        """The 57 settings bytes this sensor uploads at each bring-up."""
    @property
    def position(self) -> int: ...
    @property
    def device(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Sensor: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

class Group:
    """Sensors measured together in cycles, fired as set_firing() says."""

    @staticmethod
    def connect(
        sensors: Iterable[Tuple[int, _Device]],
        timeout: float = 5.0,
        *,
        burn: _Burn = "if_changed",
        auto_reconnect: bool = True,
        retry_every: float = 1.0,
        require_all: bool = True,
        settings: Union[None, _Settings, Sequence[_Settings]] = None,
        firing: _Firing = "staggered",
    ) -> Group:
        """Brings the sensors up concurrently; raises ConnectError naming the failing one.

        auto_reconnect: a lost member is brought back in the background every
        retry_every seconds while the others measure on. require_all=False: members
        that fail their first bring-up start away instead of failing the connect.
        settings: one for every member, or a list of them, one per member; None: each
        position's own. firing: as set_firing() takes it, checked before any device is
        touched."""
    def measure(self) -> List[Reading]: ...
    def set_firing(self, firing: _Firing) -> None:
        """Which members fire together from the next cycle on: "staggered" (the default; for
        sensors that cannot hear each other), "one_at_a_time" (a cycle takes about len(group)
        times as long), "ring" (ring_sets(len(group)): a ring facing outward) or sets of
        member indices, each member in exactly one. ValueError with the library's reason for
        sets it cannot take; TypeError for what is no schedule."""
    @property
    def firing(self) -> Literal["staggered", "one_at_a_time", "sets"]:
        """The schedule's name; "sets" also after "ring"."""
    @property
    def firing_sets(self) -> List[List[int]]:
        """The sets the cycle fires in turn: one of every member for "staggered", one per
        member for "one_at_a_time"."""
    def readings(self, rate: float = 10.0, count: Optional[int] = None) -> Iterator[List[Reading]]:
        """measure() `rate` times a second, as Sensor.readings()."""
    async def measure_async(self) -> List[Reading]:
        """measure() on the event loop's default executor; the loop runs meanwhile."""
    def readings_async(self, rate: float = 10.0, count: Optional[int] = None) -> AsyncIterator[List[Reading]]:
        """readings() for `async for`, paced on the loop's clock."""
    def set_air_temperature(self, celsius: float) -> None: ...
    @property
    def reach(self) -> List[Reach]:
        """How far each member hears in the cycle: a Reach per member, in order."""
    def away(self, index: int) -> bool:
        """Whether member `index` is being brought back; group[index] raises AwayError meanwhile."""
    def away_reason(self, index: int) -> Optional[ConnectError]:
        """The last attempt's error while member `index` is away (not raised); None when home."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Sensor: ...
    def __iter__(self) -> Iterator[Sensor]: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Group: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

def probe(device: _Device, timeout: float = ...) -> bool:
    """Whether a chip answers on `device` within `timeout` seconds (the library's reply wait
    by default); ConnectError when the device could not be asked."""

class Port:
    """A serial port as list_ports() found it; frozen, compared by its fields but error."""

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
    error: Optional[ConnectError]
    """The probe's ConnectError, with its code and errno, where it could not be asked."""

def list_ports(ports: Optional[Iterable[Union[str, os.PathLike]]] = None, timeout: Optional[float] = None) -> List[Port]:
    """The serial ports (those `ultrasound scan` looks at, or the globs in `ports`), each
    probed side by side as probe() does (`timeout`, None: its wait); a port that cannot be
    opened is listed with the reason, never raised."""

def ring_sets(members: int) -> List[List[int]]:
    """Firing sets for `members` sensors facing outward at equal steps: members at least 90
    degrees apart together ([[0, 2, 4], [1, 3, 5]] for 6). ValueError below 0."""

def positions() -> Dict[int, Optional[str]]:
    """The positions the library has settings for: {position: its own device, or None}."""

def settings_for(position: int) -> bytes:
    """The compiled-in settings of `position`, 57 bytes; ValueError for a position not in
    positions()."""

def parse_settings(text: str) -> bytes:
    """Settings from hexadecimal text ("#" starts a comment); ValueError with the library's
    one-line reason."""

def listening_time(settings: _Settings, preset: int) -> float:
    """Seconds the chip listens for an echo after a burst of `preset` (1 or 2)."""
