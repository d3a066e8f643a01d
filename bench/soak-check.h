// Each reading of the soak against the scene: counted by status, and a good one that
// is wrong classified as a blind checksum flip, a stale reply, or anything else.
#pragma once

#include <array>
#include <iterator>
#include <optional>
#include <string>

#include "soak-scene.h"
#include "ultrasound/ultrasound.h"

namespace ussoak {

// The summary's row labels, in the order of ultrasound::kStatuses.
constexpr std::array<const char*, 6> kStatusNames = {"Good", "OutOfRange", "NoReply", "BadReply", "LineLost", "NoEcho"};
static_assert(kStatusNames.size() == std::size(ultrasound::kStatuses));

// A good reading with a wrong distance, and the call that returned it.
struct Wrong {
    ultrasound::Reading reading;
    Clock::time_point from;  // the call's start
    Span scene;              // its preset's scene during the call
    std::string what;        // the earlier burst it reports, for a stale one
};

struct SensorCounts {
    std::array<long, kStatusNames.size()> status{};
    long wrongExplained = 0;  // good, wrong, and one of the blind flips
    long wrongStale = 0;      // good, wrong, and another burst's distance: an earlier reply; must stay 0
    long wrongOther = 0;      // good, wrong, and nothing explains it: must stay 0
    long wrongEcho = 0;       // good, but the echo's width or amplitude is not the chip's
    long wrongTime = 0;       // good, but not read during the call that returned it
    // "No object" readings with an echo to hear since the last good one, and the longest
    // such run: every chip's preset 2 has an object in reach, so a long run is a chip left
    // deaf (no thresholds).
    long noObjectRun = 0, longestNoObject = 0;
    long noObjectBeyond = 0;  // "no object" where the object was beyond the burst's listening: right
    std::optional<Wrong> firstWrong, firstStale;
};

// How the readings are checked: the true scene, or one told wrong on purpose.
struct Expectation {
    double offset = 0;     // moves the scene the readings are checked against
    bool swapped = false;  // checks each preset against the other's scene
};

// Counts `r` of the sensor on `scene`; `from`, `to`: the call that returned it.
void checkReading(SensorCounts& c, const ChipScene& scene, const ultrasound::Reading& r, Clock::time_point from,
                  Clock::time_point to, const Expectation& expect);

}  // namespace ussoak
