// What a call put on one simulated chip's line, from the chip's log: its frames and
// bytes, and when the line was busy.
#pragma once

#include <vector>

#include "Log.h"
#include "clock.h"

namespace usbench {

struct Traffic {
    int frames = 0, reads = 0, writes = 0;
    long bytes = 0;  // every byte that crossed, either way
    bool burned = false;
    usclock::Nanos began = 0;  // the sensor's first line: its bring-up under way
    usclock::Nanos firstStart = 0, lastEnd = 0;
    usclock::Nanos busy = 0;        // bytes crossing, either way
    usclock::Nanos turnaround = 0;  // the chip between a request's end and its reply

    bool sameFrames(const Traffic& o) const {
        return frames == o.frames && reads == o.reads && writes == o.writes && burned == o.burned;
    }
};

Traffic trafficOf(const std::vector<ussim::LogEntry>& log);

}  // namespace usbench
