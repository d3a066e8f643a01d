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

The library's lines go to the logger "ultrasound": its errors ("[ERROR] ...") at
WARNING, progress at DEBUG.

A steady stream of readings, and the same from asyncio:

    for reading in sensor.readings(rate=10):          # 10 a second until Ctrl-C
        ...
    reading = await sensor.measure_async()             # off the event loop
    async for readings in group.readings_async(rate=5, count=50):
        ...

ultrasound.sim runs simulated chips, for tests without a sensor.
"""

from ._ultrasound import AwayError, ConnectError, ErrorCode, Group, Reading, Sensor, Status
from ._ultrasound import __version__  # the loaded library's
from . import _pace

__all__ = ["AwayError", "ConnectError", "ErrorCode", "Group", "Reading", "Sensor", "Status"]

_pace.attach(Sensor, "a Reading")
_pace.attach(Group, "a list of Readings, one per sensor")
