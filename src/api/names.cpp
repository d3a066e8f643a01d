// The library's own API: names, positions, the version and the log's handler.
#include <string>

#include "impl.h"
#include "log.h"
#include "positions.h"

// Turns the API's enumerators into fixed text, and answers questions about positions from the
// uspos tables. The position checks take an int and test its range before narrowing it to the byte
// those tables use. A refused position comes back as an error value for the caller to pass on, as
// group connection does.
#define ULTRASOUND_STR2(x) #x
// The extra step expands the argument before # quotes it; used directly, ULTRASOUND_STR2 would
// give the version macro's name instead of its number.
#define ULTRASOUND_STR(x) ULTRASOUND_STR2(x)

namespace ultrasound {

const char* version() {
    // Adjacent literals join at compile time, so the pointer stays valid for the whole run.
    return ULTRASOUND_STR(ULTRASOUND_VERSION_MAJOR) "." ULTRASOUND_STR(ULTRASOUND_VERSION_MINOR) "." ULTRASOUND_STR(
        ULTRASOUND_VERSION_PATCH);
}

const char* statusName(Status status) {
    switch (status) {
        case Status::Good: return "good";
        case Status::OutOfRange: return "out_of_range";
        case Status::NoReply: return "no_reply";
        case Status::BadReply: return "bad_reply";
        case Status::LineLost: return "line_lost";
        case Status::NoEcho: return "no_echo";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

const char* firingName(Firing firing) {
    switch (firing) {
        case Firing::Staggered: return "staggered";
        case Firing::OneAtATime: return "one_at_a_time";
        case Firing::Sets: return "sets";
    }
    return "unknown";
}

const char* errorCodeName(ErrorCode code) {
    switch (code) {
        case ErrorCode::OpenFailed: return "open_failed";
        case ErrorCode::InUse: return "in_use";
        case ErrorCode::NotASerialPort: return "not_a_serial_port";
        case ErrorCode::NoDevice: return "no_device";
        case ErrorCode::NoAnswer: return "no_answer";
        case ErrorCode::SettingsRejected: return "settings_rejected";
        case ErrorCode::LineLost: return "line_lost";
        case ErrorCode::Cancelled: return "cancelled";
        case ErrorCode::BurnFailed: return "burn_failed";
        case ErrorCode::BadArgument: return "bad_argument";
    }
    return "unknown";
}

std::vector<Position> positions() {
    std::vector<Position> out;
    for (const uspos::Position& p : uspos::kPositions) out.push_back({p.id, p.device});
    return out;
}

std::string defaultDevice(int position) {
    // Without this test the cast would wrap, and 256 would return position 0's device.
    if (position < 0 || position > 255) return {};
    const char* d = uspos::devicePath(static_cast<unsigned char>(position));
    // A std::string must not be built from a null pointer, so a position without a device gives an
    // empty string.
    return d ? d : "";
}

void Log::setHandler(Handler handler) { uslog::setHandler(std::move(handler)); }

}  // namespace ultrasound

namespace usapi {

std::optional<ultrasound::Error> refusedPosition(int position, const std::string& device) {
    if (position >= 0 && position <= 255 && uspos::accepted(static_cast<unsigned char>(position))) return std::nullopt;
    std::string known;
    // The separator is left out while the list is empty, so ids 0, 1 and 2 read "0, 1, 2".
    for (const uspos::Position& p : uspos::kPositions) known += (known.empty() ? "" : ", ") + std::to_string(p.id);
    ultrasound::Error e;
    e.code = ultrasound::ErrorCode::BadArgument;
    e.device = device;
    e.message = uslog::oneLine("position " + std::to_string(position) + " has no settings (positions are " + known + ")");
    return e;  // given back, not said: the caller's own argument
}

}  // namespace usapi
