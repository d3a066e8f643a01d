// The statuses' names, one home for the tool, the node and the bindings.
#include "UltraSound.h"

const char* UltraSoundStatusName(UltraSoundStatus status) {
    switch (status) {
        case UltraSoundStatus::Good: return "good";
        case UltraSoundStatus::OutOfRange: return "out_of_range";
        case UltraSoundStatus::NoReply: return "no_reply";
        case UltraSoundStatus::BadReply: return "bad_reply";
        case UltraSoundStatus::LineLost: return "line_lost";
    }
    return "unknown";
}
