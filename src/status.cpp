// The names of statuses and error codes, one home for the tool, the node and the bindings.
#include "UltraSound.h"

// The names are string literals: the pointer stays valid for the whole run and is not the caller's
// to free.
const char* UltraSoundStatusName(UltraSoundStatus status) {
    switch (status) {
        case UltraSoundStatus::Good: return "good";
        case UltraSoundStatus::OutOfRange: return "out_of_range";
        case UltraSoundStatus::NoReply: return "no_reply";
        case UltraSoundStatus::BadReply: return "bad_reply";
        case UltraSoundStatus::LineLost: return "line_lost";
    }
    // Reached by a value that matches no case, such as an integer cast to the enum. The switch has
    // no default, so a compiler can warn about an enumerator left out.
    return "unknown";
}

const char* UltraSoundErrorCodeName(UltraSoundErrorCode code) {
    switch (code) {
        case UltraSoundErrorCode::OpenFailed: return "open_failed";
        case UltraSoundErrorCode::InUse: return "in_use";
        case UltraSoundErrorCode::NotASerialPort: return "not_a_serial_port";
        case UltraSoundErrorCode::NoDevice: return "no_device";
        case UltraSoundErrorCode::NoAnswer: return "no_answer";
        case UltraSoundErrorCode::SettingsRejected: return "settings_rejected";
        case UltraSoundErrorCode::LineLost: return "line_lost";
        case UltraSoundErrorCode::Cancelled: return "cancelled";
        case UltraSoundErrorCode::BurnFailed: return "burn_failed";
    }
    return "unknown";
}

#define ULTRASOUND_STR2(x) #x
// The extra step expands the argument first, since # does not: a macro defined as 2 gives "2", not
// its own name.
#define ULTRASOUND_STR(x) ULTRASOUND_STR2(x)
const char* UltraSoundVersion() {
    // Adjacent literals join at compile time, so 1, 2 and 3 give "1.2.3" without a buffer.
    return ULTRASOUND_STR(ULTRASOUND_VERSION_MAJOR) "." ULTRASOUND_STR(ULTRASOUND_VERSION_MINOR) "." ULTRASOUND_STR(
        ULTRASOUND_VERSION_PATCH);
}
