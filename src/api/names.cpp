// The library's own API: names, positions, the version and the log's handler.
#include <string>

#include "convert.h"
#include "log.h"
#include "positions.h"

namespace ultrasound {

const char* version() { return UltraSoundVersion(); }

const char* statusName(Status status) { return UltraSoundStatusName(static_cast<UltraSoundStatus>(status)); }

const char* errorCodeName(ErrorCode code) {
    if (code == ErrorCode::BadArgument) return "bad_argument";
    return UltraSoundErrorCodeName(static_cast<UltraSoundErrorCode>(code));
}

std::vector<Position> positions() {
    std::vector<Position> out;
    for (const uspos::Position& p : uspos::kPositions) out.push_back({p.id, p.device});
    return out;
}

std::string defaultDevice(int position) {
    if (position < 0 || position > 255) return {};
    const char* d = uspos::devicePath(static_cast<unsigned char>(position));
    return d ? d : "";
}

void Log::setHandler(Handler handler) {
    if (!handler) return UltraSoundLog::setHandler({});
    UltraSoundLog::setHandler([h = std::move(handler)](const UltraSoundLogLine& l) {
        h(LogLine{static_cast<LogLevel>(l.level), l.device, l.text});
    });
}

}  // namespace ultrasound

namespace usapi {

std::optional<ultrasound::Error> refusedPosition(int position, const std::string& device) {
    if (position >= 0 && position <= 255 && uspos::accepted(static_cast<unsigned char>(position))) return std::nullopt;
    std::string known;
    for (const uspos::Position& p : uspos::kPositions) known += (known.empty() ? "" : ", ") + std::to_string(p.id);
    ultrasound::Error e;
    e.code = ultrasound::ErrorCode::BadArgument;
    e.device = device;
    e.message = uslog::oneLine("position " + std::to_string(position) + " has no settings (positions are " + known + ")");
    return e;
}

}  // namespace usapi
