// What a simulated chip heard and said, for tests and --verbose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ussim {

using Nanos = std::int64_t;

struct LogEntry {
    enum class Kind { Frame, Reply, Dropped, Rejected, Event };
    Kind kind = Kind::Frame;
    Nanos start = 0;  // CLOCK_MONOTONIC: first byte on the wire
    Nanos end = 0;    // last byte on the wire
    Nanos seen = 0;   // when the chip's side first saw a frame's bytes: the host's write, less latency
    std::vector<std::uint8_t> bytes;
    std::uint8_t code = 0;
    std::string note;
};

std::string toString(const LogEntry& e);

}  // namespace ussim
