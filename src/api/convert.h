// The library's own value types beside the older extension types they mirror: the
// same fields and the same enumerators, so each conversion is a copy.
#pragma once

#include <optional>
#include <string>

#include "UltraSound.h"
#include "ultrasound/ultrasound.h"

namespace usapi {

// Why `position` cannot be brought up, if it cannot: out of 0-255, or with no settings.
std::optional<ultrasound::Error> refusedPosition(int position, const std::string& device);

static_assert(static_cast<int>(ultrasound::Status::LineLost) == static_cast<int>(UltraSoundStatus::LineLost));
static_assert(static_cast<int>(ultrasound::ErrorCode::BurnFailed) == static_cast<int>(UltraSoundErrorCode::BurnFailed));
static_assert(static_cast<int>(ultrasound::Burn::Always) == static_cast<int>(UltraSoundBurn::Always));

inline UltraSoundConnectOptions toOld(const ultrasound::Options& o) {
    UltraSoundConnectOptions c;
    c.timeout = o.timeout;
    c.burn = static_cast<UltraSoundBurn>(o.burn);
    c.cancel = o.cancel;
    c.autoReconnect = o.autoReconnect;
    c.retryEvery = o.retryEvery;
    c.requireAll = o.requireAll;
    return c;
}

inline ultrasound::Error toNew(const UltraSoundError& e) {
    return ultrasound::Error{static_cast<ultrasound::ErrorCode>(e.code), e.systemError, e.device, e.message};
}

inline ultrasound::Reading toNew(const UltraSoundReading& r) {
    ultrasound::Reading n;
    n.distance = r.distance;
    n.status = static_cast<ultrasound::Status>(r.status);
    n.preset = r.preset;
    n.echoWidthUs = r.echoWidth;
    n.amplitude = r.amplitude;
    n.time = r.time;
    return n;
}

}  // namespace usapi
