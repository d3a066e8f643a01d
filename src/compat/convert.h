// The older extension types beside the library's own: the same fields and the same
// enumerators, so each conversion is a copy.
#pragma once

#include "UltraSound.h"
#include "ultrasound/ultrasound.h"

// The layer's own calls use the deprecated types it implements.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace uscompat {

static_assert(static_cast<int>(ultrasound::Status::LineLost) == static_cast<int>(UltraSoundStatus::LineLost));
static_assert(static_cast<int>(ultrasound::ErrorCode::BurnFailed) == static_cast<int>(UltraSoundErrorCode::BurnFailed));
static_assert(static_cast<int>(ultrasound::Burn::Always) == static_cast<int>(UltraSoundBurn::Always));
static_assert(static_cast<int>(ultrasound::LogLevel::Error) == static_cast<int>(UltraSoundLogLevel::Error));

inline ultrasound::Options toCore(const UltraSoundConnectOptions& c) {
    ultrasound::Options o;
    o.timeout = c.timeout;
    o.burn = static_cast<ultrasound::Burn>(c.burn);
    o.cancel = c.cancel;
    o.autoReconnect = c.autoReconnect;
    o.retryEvery = c.retryEvery;
    o.requireAll = c.requireAll;
    return o;
}

// The older codes end at BurnFailed; an argument the older calls cannot give never comes.
inline UltraSoundError toOld(const ultrasound::Error& e) {
    return UltraSoundError{static_cast<UltraSoundErrorCode>(e.code), e.systemError, e.device, e.message};
}

// The older readings know no "no echo": it is OutOfRange there, with `kept` (the value
// the chip's "no object" decodes to) as its distance.
inline UltraSoundReading toOld(const ultrasound::Reading& n, double kept) {
    UltraSoundReading r;
    const bool noEcho = n.status == ultrasound::Status::NoEcho;
    r.distance = noEcho ? kept : n.distance;
    r.status = noEcho ? UltraSoundStatus::OutOfRange : static_cast<UltraSoundStatus>(n.status);
    r.preset = static_cast<unsigned char>(n.preset);
    r.echoWidth = n.echoWidthUs;
    r.amplitude = static_cast<unsigned char>(n.amplitude);
    r.time = n.time;
    return r;
}

// An error given as its message, for the calls that take a std::string*.
template <class Call>
auto withMessage(std::string* error, Call call) {
    UltraSoundError e;
    auto result = call(&e);
    if (!result && error) *error = e.message;
    return result;
}

}  // namespace uscompat
