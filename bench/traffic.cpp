/*
 * Reduces a chip's log to totals in one pass, then a sort. Frames are classified and counted, each
 * reply is paired with the latest frame before it, and the spans of both are merged into busy
 * time. The log must be in order for the pairing; `began` is not set here.
 */
#include "traffic.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "protocol.h"

namespace usbench {

namespace {

using ussim::LogEntry;
using usclock::Nanos;

bool isBulkRead(std::uint8_t c) {
    return c == usproto::kEepromBulkRead || c == usproto::kTvgBulkRead || c == usproto::kThresholdBulkRead;
}
bool isWrite(std::uint8_t c) {
    return c == usproto::kRegisterWrite || c == usproto::kEepromBulkWrite || c == usproto::kTvgBulkWrite ||
           c == usproto::kThresholdBulkWrite;
}

void countFrame(Traffic& t, const LogEntry& e) {
    ++t.frames;
    t.reads += isBulkRead(e.code);
    // The burn's two register writes are counted as the burn, not as settings.
    const bool burnRegister =
        e.code == usproto::kRegisterWrite && e.bytes.size() > 3 && e.bytes[2] == usproto::kBurnRegister;
    // Any other value written to the burn register counts neither as a burn nor as a write.
    if (burnRegister && e.bytes[3] == usproto::kBurnGo) t.burned = true;
    t.writes += isWrite(e.code) && !burnRegister;
}

// The time the spans cover, overlaps counted once; `spans` sorted.
Nanos covered(const std::vector<std::pair<Nanos, Nanos>>& spans) {
    // Needs at least one span. (0,10), (5,20), (30,40) give 20 + 10 = 30.
    Nanos busy = 0, from = spans.front().first, to = spans.front().second;
    for (const auto& [s, e] : spans) {
        if (s > to) {
            busy += to - from;
            from = s;
        }
        to = std::max(to, e);
    }
    return busy + (to - from);
}

}  // namespace

Traffic trafficOf(const std::vector<LogEntry>& log) {
    Traffic t;
    std::vector<std::pair<Nanos, Nanos>> spans;
    std::optional<Nanos> requestEnd;
    for (const LogEntry& e : log) {
        if (e.kind == LogEntry::Kind::Frame) {
            countFrame(t, e);
            requestEnd = e.end;
        } else if (e.kind == LogEntry::Kind::Reply) {
            if (requestEnd) t.turnaround += std::max<Nanos>(0, e.start - *requestEnd);
            // A second reply without a new frame adds no turnaround.
            requestEnd.reset();
        } else {
            continue;
        }
        t.bytes += static_cast<long>(e.bytes.size());
        spans.emplace_back(e.start, e.end);
    }
    // covered() and the dereference below need a span.
    if (spans.empty()) return t;
    std::sort(spans.begin(), spans.end());
    t.firstStart = spans.front().first;
    // Sorted by start, the last span need not end last: (0,50) outlasts (10,20).
    t.lastEnd = std::max_element(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                })->second;
    t.busy = covered(spans);
    return t;
}

}  // namespace usbench
