"""Ultrasonic distance sensors on serial ports, from Python.

    import ultrasound

    with ultrasound.Sensor.connect(0, "/dev/ttyTHS1", timeout=5.0) as sensor:
        reading = sensor.measure()
        if reading.valid:
            print(f"{reading.distance:.3f} m")

Sensor.connect() and Group.connect() raise ConnectError with the reason and an
ErrorCode; measure() gives a Reading with a Status, and a distance only where a reply
came. A Group brings a lost member back in the background while the others measure
on (Group.away(); group[i] raises AwayError meanwhile). Calls release the GIL while they wait on the line, so other threads run. Ctrl-C
ends a bring-up (connect, reconnect) at once with its ports released, and any other
call once it returns, with KeyboardInterrupt.

close(), the end of a `with` block and the last reference's going put a port back as it
was found (its settings, its exclusive flag cleared), and at exit the module closes every
Sensor and Group still open. Python's default SIGTERM ends a program with none of that
run, leaving its ports raw and exclusive; the module sets no signal handler itself, so a
program that may get SIGTERM (kill, systemd) makes it an ordinary exit:

    import signal, sys
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

The library prints nothing itself: its lines go to the logger "ultrasound", its errors
("[ERROR] ...") at WARNING, progress at DEBUG.

probe(device) asks whether a chip answers there, without bringing it up; list_ports()
gives the machine's serial ports, each probed so (`python -m ultrasound ports` prints
them, `python -m ultrasound measure DEV` a few readings); positions()
gives the positions the library has settings for, and the device each one has.

A sensor hears only as far as its chip listens: sensor.reach (group.reach, one per
member) says how far with each preset, and a reading of Status.NO_ECHO means nothing
within it, and says nothing beyond it. Settings of one's own reach farther:

    mine = bytearray(ultrasound.settings_for(0))
    mine[14] = 0x4A                                    # listening times, 20 ms and 45 ms
    sensor = ultrasound.Sensor.connect(0, "/dev/ttyTHS1", settings=mine)
    sensor.reach                                       # Reach(preset1=3.512, preset2=7.726)

parse_settings(text) reads them from hexadecimal text, and listening_time(settings,
preset) gives the seconds a preset listens.

Sensors that share the air hear each other's echoes. A group fires its members as
firing= (at connect) or set_firing() says: "staggered" (the default, all in one round),
"one_at_a_time", "ring" (ring_sets(len(group)): sensors in a ring facing outward), or
sets of member indices that fire in turn:

    group = ultrasound.Group.connect(sensors, firing=[[0, 2], [1, 3]])
    group.firing, group.firing_sets                    # ('sets', [[0, 2], [1, 3]])

A steady stream of readings, and the same from asyncio:

    for reading in sensor.readings(rate=10):          # 10 a second until Ctrl-C
        ...
    reading = await sensor.measure_async()             # off the event loop
    async for readings in group.readings_async(rate=5, count=50):
        ...

ultrasound.sim runs simulated chips, for tests without a sensor.
"""

from ._ultrasound import AwayError, ConnectError, ErrorCode, Group, Reach, Reading, Sensor, Status
from ._ultrasound import listening_time, parse_settings, positions, probe, ring_sets, settings_for
from ._ultrasound import __version__  # the loaded library's
from . import _pace
from ._ports import Port, list_ports

__all__ = ["AwayError", "ConnectError", "ErrorCode", "Group", "Reach", "Reading", "Sensor", "Status",
           "Port", "list_ports", "listening_time", "parse_settings", "positions", "probe", "ring_sets", "settings_for"]

_pace.attach(Sensor, "a Reading")
_pace.attach(Group, "a list of Readings, one per sensor")
