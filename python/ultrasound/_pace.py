"""Paced readings and asyncio for Sensor and Group: readings(), measure_async(),
readings_async(). Pure Python over measure(), which releases the GIL itself."""

import asyncio
import math
import operator
import time


def _checked_rate(rate):
    if isinstance(rate, bool) or not isinstance(rate, (int, float)):
        raise TypeError(f"rate must be a number of readings a second, not {rate!r}")
    if not math.isfinite(rate) or rate <= 0:
        raise ValueError(f"rate must be a positive, finite number of readings a second, not {rate!r}")
    return float(rate)


def _checked_count(count):
    if count is None:
        return None
    try:
        if isinstance(count, bool):
            raise TypeError
        count = operator.index(count)
    except TypeError:
        raise TypeError(f"count must be a whole number or None, not {count!r}") from None
    if count < 0:
        raise ValueError(f"count must be 0 or more, not {count}")
    return count


class Ticks:
    """Deadlines at start + k / rate on `clock`. Waiting for the next one from a tick that
    ran late skips the ticks already past instead of making them up in a burst, and
    never drifts: each deadline is counted from the start, not from the last reading."""

    def __init__(self, rate, clock=time.monotonic):
        self.period = 1.0 / rate
        self.clock = clock
        self.start = clock()
        self.tick = 0

    def wait(self):
        """Seconds from now to the next deadline, which becomes the current tick."""
        now = self.clock()
        self.tick += 1
        due = self.start + self.tick * self.period
        if due < now:
            # The first tick not yet past; one that is due now (to rounding) is on time.
            self.tick = math.ceil((now - self.start) / self.period - 1e-9)
            due = self.start + self.tick * self.period
        return max(0.0, due - now)


def _readings(measure, rate, count):
    ticks = Ticks(rate)  # from the first next(), not from the call
    done = 0
    while count is None or done < count:
        if done:
            time.sleep(ticks.wait())  # the GIL released; Ctrl-C raises here
        yield measure()
        done += 1


async def _readings_async(measure, rate, count):
    loop = asyncio.get_running_loop()
    ticks = Ticks(rate, loop.time)
    done = 0
    while count is None or done < count:
        if done:
            await asyncio.sleep(ticks.wait())
        yield await loop.run_in_executor(None, measure)
        done += 1


def attach(cls, what):
    """Gives `cls` (Sensor or Group) the methods, their docstrings saying `what` they yield."""

    def readings(self, rate=10.0, count=None):
        rate, count = _checked_rate(rate), _checked_count(count)
        return _readings(self.measure, rate, count)

    async def measure_async(self):
        # On the loop's default executor: measure() releases the GIL while it waits on
        # the line, so the loop's other tasks run meanwhile. A cancelled await leaves the
        # measurement to finish on its thread, and the sensor's next call waits for it.
        return await asyncio.get_running_loop().run_in_executor(None, self.measure)

    def readings_async(self, rate=10.0, count=None):
        rate, count = _checked_rate(rate), _checked_count(count)
        return _readings_async(self.measure, rate, count)

    readings.__doc__ = f"""An iterator of measure()'s results, {what} each, `rate` a second.

        Endless, or `count` readings. The first comes at once, the others on a fixed grid of
        1/rate s from it on time.monotonic(), so the pace does not drift; a reading (or a
        loop body) that runs past its slot skips the ticks missed rather than catching up.
        The GIL is released while it waits; Ctrl-C raises KeyboardInterrupt from it.
        ValueError for a rate that is not a positive, finite number."""
    measure_async.__doc__ = f"""measure() for asyncio: {what}, measured on the event loop's
        default executor so the loop's other tasks run meanwhile. A closed one raises as
        measure() does; cancelling the await is safe (the measurement ends on its thread)."""
    readings_async.__doc__ = f"""readings() for asyncio: an async iterator of {what} each,
        paced on the loop's clock, each measured as measure_async() does."""
    for f in (readings, measure_async, readings_async):
        f.__qualname__ = f"{cls.__name__}.{f.__name__}"
        f.__module__ = "ultrasound"
        setattr(cls, f.__name__, f)
