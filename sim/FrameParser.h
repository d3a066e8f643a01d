// Chip-side parser of the host's byte stream. Takes bytes one at a time and keeps
// its own small state, so it can be fed any fragmentation of the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ussim {

struct ParsedFrame {
    std::vector<std::uint8_t> bytes;  // the whole frame, sync byte to checksum
    std::uint8_t code = 0;            // command byte & 0x1F
};

class FrameParser {
public:
    using FrameHandler = std::function<void(const ParsedFrame&)>;
    using DropHandler = std::function<void(const std::vector<std::uint8_t>& bytes, const std::string& reason)>;

    FrameParser(FrameHandler onFrame, DropHandler onDrop);

    void push(std::uint8_t byte);
    void push(const std::uint8_t* bytes, std::size_t n);
    bool idle() const { return buf_.empty(); }
    void reset() { buf_.clear(); }  // forget a frame in progress, as a chip that lost power

private:
    // Returns false when the buffered bytes can no longer be a frame.
    bool consume(std::uint8_t byte, std::string& reason);

    FrameHandler onFrame_;
    DropHandler onDrop_;
    std::vector<std::uint8_t> buf_;  // bytes of the frame in progress, from its sync byte
};

}  // namespace ussim
