"""asyncio: measurements off the event loop, so other tasks run meanwhile; a closed
sensor raises as measure() does; a cancelled await leaves the sensor sound."""

import asyncio
import time

import pytest

import ultrasound
from conftest import assert_distance


class LoopTicker:
    """A task that notes the loop's time every 2 ms, while the loop is free to run it."""

    def __init__(self):
        self.ticks = []

    async def run(self):
        loop = asyncio.get_running_loop()
        while True:
            self.ticks.append(loop.time())
            await asyncio.sleep(0.002)

    def longest_gap(self, start, end):
        edges = [start] + [t for t in self.ticks if start < t < end] + [end]
        return max(b - a for a, b in zip(edges, edges[1:]))


async def beside_a_ticker(body):
    ticker = LoopTicker()
    task = asyncio.create_task(ticker.run())
    await asyncio.sleep(0.01)
    try:
        return await body(ticker)
    finally:
        task.cancel()


@pytest.fixture
def group3(simulator):
    sim = simulator(chips=3, distances=[(0.3, 0.9), (0.45, 1.0), (0.6, 1.2)])
    with ultrasound.Group.connect([(i, d) for i, d in enumerate(sim.devices)], timeout=3.0) as group:
        yield group


def test_the_loop_runs_during_a_group_measurement(group3):
    async def body(ticker):
        loop = asyncio.get_running_loop()
        spans = []
        for _ in range(5):
            start = loop.time()
            readings = await group3.measure_async()
            spans.append((start, loop.time()))
            for r, metres in zip(readings, [0.3, 0.45, 0.6]):
                assert_distance(r, metres)
        # The same call made on the loop itself holds it: the ticker is shut out.
        start = loop.time()
        group3.measure()
        blocked = (start, loop.time())
        return ticker, spans, blocked

    ticker, spans, blocked = asyncio.run(beside_a_ticker(body))
    # A cycle of three sensors is about 50 ms; the ticker gets in every few ms of it.
    ran = [ticker.longest_gap(*span) < (span[1] - span[0]) / 2 for span in spans]
    assert sum(ran) >= 3, (spans, ticker.ticks)
    assert ticker.longest_gap(*blocked) >= blocked[1] - blocked[0]


def test_sensor_measure_async_and_readings_async(sensor):
    async def body(ticker):
        loop = asyncio.get_running_loop()
        assert_distance(await sensor.measure_async(), 0.6)
        start = loop.time()
        readings = [r async for r in sensor.readings_async(rate=20, count=5)]
        return readings, loop.time() - start, ticker

    readings, took, ticker = asyncio.run(beside_a_ticker(body))
    assert len(readings) == 5
    for r in readings:
        assert_distance(r, 0.6)
    assert 0.2 - 0.003 <= took < 1.5
    assert len(ticker.ticks) > 30  # the loop ran all along: about 100 in 0.2 s


def test_group_readings_async(group3):
    async def body():
        return [cycle async for cycle in group3.readings_async(rate=20, count=3)]

    cycles = asyncio.run(body())
    assert [len(c) for c in cycles] == [3, 3, 3]
    assert all(r.valid for c in cycles for r in c)


@pytest.mark.parametrize("what", ["sensor", "group"])
def test_closed_raises_as_measure_does(simulator, what):
    sim = simulator(chips=1)
    if what == "sensor":
        target = ultrasound.Sensor.connect(0, sim.devices[0], timeout=3.0)
    else:
        target = ultrasound.Group.connect([(0, sim.devices[0])], timeout=3.0)
    target.close()
    with pytest.raises(ValueError, match="closed") as sync:
        target.measure()
    with pytest.raises(ValueError, match="closed") as asynchronous:
        asyncio.run(target.measure_async())
    assert str(asynchronous.value) == str(sync.value)


# When the cancel comes: before the measurement starts, early in it, late in it.
@pytest.mark.parametrize("after", [0.0, 0.002, 0.012])
def test_cancelling_the_await_leaves_the_sensor_sound(sensor, after):
    async def body():
        for _ in range(5):
            task = asyncio.create_task(sensor.measure_async())
            await asyncio.sleep(after)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        # The cancelled measurements ended on their threads; the next ones are whole.
        return [await sensor.measure_async() for _ in range(5)]

    for r in asyncio.run(body()):
        assert_distance(r, 0.6)
    assert_distance(sensor.measure(), 0.6)


def test_cancelling_an_async_iteration(group3):
    got = []

    async def consume():
        async for cycle in group3.readings_async(rate=50):
            got.append(cycle)

    async def body():
        task = asyncio.create_task(consume())
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return await group3.measure_async()

    start = time.monotonic()
    after = asyncio.run(body())
    assert time.monotonic() - start < 5.0
    assert len(got) >= 3
    for r, metres in zip(after, [0.3, 0.45, 0.6]):
        assert_distance(r, metres)
