/*
 * Turns a log entry into one line of text: start time in whole microseconds, kind, bytes in hex,
 * then any note in brackets.
 */
#include "Log.h"

#include <cstdio>

namespace ussim {

namespace {
const char* kindName(LogEntry::Kind k) {
    switch (k) {
        case LogEntry::Kind::Frame: return "rx";
        case LogEntry::Kind::Reply: return "tx";
        case LogEntry::Kind::Dropped: return "drop";
        case LogEntry::Kind::Rejected: return "reject";
        case LogEntry::Kind::Event: return "event";
    }
    return "?";
}
}  // namespace

std::string toString(const LogEntry& e) {
    std::string s = std::to_string(e.start / 1000) + "us " + kindName(e.kind);
    // Room for a space, two hex digits and the terminating zero.
    char hex[4];
    for (std::uint8_t b : e.bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        s += hex;
    }
    if (!e.note.empty()) s += "  (" + e.note + ")";
    return s;
}

}  // namespace ussim
