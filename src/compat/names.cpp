// The first interface's names, version and log: the library's own, under older names.
#include "convert.h"
#include "log.h"

// Passes the first interface's names, version and log handlers on to the library's own.
// Enumerators are cast by number, so both sets must keep the same order, and both log setters end
// in uslog::setHandler().
const char* UltraSoundStatusName(UltraSoundStatus status) {
    return ultrasound::statusName(static_cast<ultrasound::Status>(status));
}

const char* UltraSoundErrorCodeName(UltraSoundErrorCode code) {
    return ultrasound::errorCodeName(static_cast<ultrasound::ErrorCode>(code));
}

const char* UltraSoundVersion() { return ultrasound::version(); }

void UltraSoundLog::setSink(Sink sink) {
    // Wrapped in the lambda, an empty sink would look like a set handler and fail when called.
    if (!sink) return uslog::setHandler({});
    uslog::setHandler([sink = std::move(sink)](const ultrasound::LogLine& l) { sink(l.text); });
}

void UltraSoundLog::setHandler(Handler handler) {
    if (!handler) return uslog::setHandler({});
    uslog::setHandler([h = std::move(handler)](const ultrasound::LogLine& l) {
        h(UltraSoundLogLine{static_cast<UltraSoundLogLevel>(l.level), l.device, l.text});
    });
}
