// What a call must do, step by step: the floor is its pauses plus the wire time of
// what must cross before it can go on (a frame sent before a pause overlaps it),
// and the bare loop does exactly these steps with raw system calls and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "protocol.h"

namespace usbench {

using usclock::Nanos;

constexpr Nanos kTurnaround = 100'000;  // the simulator's, set on its command line
constexpr Nanos kByte = usproto::kByteTimeNs;

struct Step {
    enum Kind { Send, Pause, Receive } kind;
    Nanos time = 0;                   // Pause: its length; Receive: the wire time it waits for
    std::vector<std::uint8_t> bytes;  // Send: the frame
    int count = 0;                    // Receive: the reply's length
};
using Plan = std::vector<Step>;

Nanos floorOf(const Plan& plan);

// measureDistance with `tries` presets tried; a group cycle of n with `retried` on preset 2;
// the bring-up of a chip that answers at once.
Plan measurePlan(int tries);
Plan cyclePlan(int n, int retried);
Plan bringUpPlan();

// A chip's line driven by hand, set up as the library sets it, waiting for whole replies.
class RawLine {
public:
    explicit RawLine(const std::string& path);
    ~RawLine();
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;
    void run(const Plan& plan);
    bool ok() const { return ok_; }

private:
    void setMinimum(int n);

    int fd_ = -1, ep_ = -1, minimum_ = static_cast<int>(usproto::kMeasReplyLength);
    bool ok_ = true;
};

}  // namespace usbench
