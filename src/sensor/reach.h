// How far an echo can have come from when a result is asked for a given time after
// its trigger: sound goes there and back at the one speed of sound.
#pragma once

#include "clock.h"
#include "ultrasound/ultrasound.h"

namespace usreach {

// Metres to the farthest object whose echo is back `listen` after the burst.
constexpr double reachOf(usclock::Nanos listen) {
    return ultrasound::kDefaultSpeedOfSound * static_cast<double>(listen) * 1e-9 / 2.0;
}

// Within a centimetre: for static_asserts that put a figure next to a wait.
constexpr bool about(double metres, double expected) { return metres > expected - 0.01 && metres < expected + 0.01; }

}  // namespace usreach
