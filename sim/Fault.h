// The faults a simulated chip can be told to show, and their text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ussim {

using Nanos = std::int64_t;

enum class FaultKind {
    SilentRegisterReads,  // the first `value` register reads get no reply (still powering up)
    NoReply,              // the reply is not sent
    LateReply,            // the reply starts `value` ms late
    ShortReply,           // only the first `value` bytes are sent
    SplitReply,           // a gap of `value` ms after the first `position` bytes
    ExtraBytes,           // `value` stray bytes follow the reply
    CorruptByte,          // byte `position` is XORed with `value` (0xFF if 0)
    BurnFailure,          // the EEPROM burn does not set bit 2
    HangUp,               // at the next frame the line disappears (an unplugged adapter)
    Unplug,               // as HangUp, and the chip returns `seconds` later on a new terminal, powered up
                          // afresh: its EEPROM's image, no thresholds
    Drop,                 // the chip misses the frame, as if the line had spoilt it: no action, no reply
    Flip,                 // one byte before the checksum that is 0x00 or 0xFF, drawn from the seed, becomes
                          // the other: a corruption the checksum cannot see
};

struct Fault {
    FaultKind kind = FaultKind::NoReply;
    int value = 0;
    int position = 1;
    bool persistent = false;  // from then on, instead of once
    int code = -1;            // only frames (and their replies) of this command code; -1 for any
    int skip = 0;             // let this many matching replies through first
    double probability = 1.0; // below 1: stays armed, and each match fires with this chance
    double after = 0.0;       // armed only once the chip has run this many seconds
    double seconds = 0.0;     // Unplug: how long the chip is away
    Nanos delay = 0;          // LateReply, SplitReply: `value` ms, with any fraction of one
};

// "noreply", "late:20", "late:1.5", "short:4", "split:5@2", "split:0.4@6", "extra:2", "corrupt:3@0x01", "silent:3",
// "burnfail", "hangup", "unplug:1.5", "drop", "flip"; append ",always", ",code=N", ",skip=N", ",p=0.05"
// (or p=7e-05) and/or ",after=2.5".
std::optional<Fault> parseFault(const std::string& text, std::string* error = nullptr);

}  // namespace ussim
