#include "soak-check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ussoak {

namespace {

// When the scene showed the match, for a moving one, and whether a byte flipped.
std::string since(const ChipScene& scene, const Match& m, Clock::time_point from) {
    char text[64];
    if (m.t < from)
        std::snprintf(text, sizeof text, " %.1f ms before the call", ms(from - m.t));
    else
        std::snprintf(text, sizeof text, " %.1f ms into the call", ms(m.t - from));
    return (scene.sweep ? std::string(text) : std::string()) + (m.flipped ? ", a byte flipped 0x00/0xFF" : "");
}

// A byte of the reply flipped 0x00/0xFF, which the checksum cannot see: of an echo the
// burst could hear, or of "no object" (0xFFFF: 4.4 cm or 11.2 m) where it could hear none.
bool isBlindFlip(const Span& own, double metres) {
    const auto flipOf = [metres](unsigned tof) {
        for (double f : blindFlips(tof))
            if (std::fabs(metres - f) < 1e-9) return true;
        return false;
    };
    for (unsigned tof = own.tofLo; own.heard && tof <= own.tofHi; ++tof)
        if (flipOf(tof)) return true;
    return own.silent && flipOf(ussim::kNoEcho);
}

// The earlier burst a wrong reading shows: the other preset's, or this preset's before
// the call; empty if neither.
std::string staleBurst(const ChipScene& scene, int preset, double metres, Clock::time_point from,
                       Clock::time_point end, double offset) {
    // Swaps 1 and 2. The other preset is searched up to the end of the call, but this preset only
    // up to its start, because a match inside the call would be a correct reading.
    const int other = 3 - preset;
    if (auto t = lastMatch(scene, other, metres, from - kStaleHorizon, end, offset))
        return "preset " + std::to_string(other) + "'s scene" + since(scene, *t, from);
    if (auto t = lastMatch(scene, preset, metres, from - kStaleHorizon, from, offset))
        return "its own preset's scene" + since(scene, *t, from);
    return {};
}

}  // namespace

void checkReading(SensorCounts& c, const ChipScene& scene, const ultrasound::Reading& r, Clock::time_point from,
                  Clock::time_point to, const Expectation& expect) {
    ++c.status[static_cast<std::size_t>(r.status)];
    if (r.status == ultrasound::Status::NoEcho) {
        if (spanOf(scene, r.preset, from, to, 0).heard)
            c.longestNoObject = std::max(c.longestNoObject, ++c.noObjectRun);
        else
            ++c.noObjectBeyond;
    }
    if (!r.valid()) return;
    c.noObjectRun = 0;
    if (!echoPlausible(r.echoWidthUs, r.amplitude)) ++c.wrongEcho;
    if (r.time < from || r.time > to) ++c.wrongTime;
    if (r.preset != 1 && r.preset != 2) {
        ++c.wrongOther;
        if (!c.firstWrong) c.firstWrong = Wrong{r, from, {}, {}};
        return;
    }
    // The library triggered the burst somewhere between the call's start and the reading.
    const int preset = expect.swapped ? 3 - r.preset : r.preset;
    const auto end = std::clamp(r.time, from, to);
    const Span own = spanOf(scene, preset, from, end, expect.offset);
    if (matches(own, r.distance)) return;
    if (isBlindFlip(own, r.distance)) {
        ++c.wrongExplained;
        return;
    }
    const std::string what = staleBurst(scene, preset, r.distance, from, end, expect.offset);
    if (what.empty()) {
        ++c.wrongOther;
        if (!c.firstWrong) c.firstWrong = Wrong{r, from, own, {}};
    } else {
        ++c.wrongStale;
        if (!c.firstStale) c.firstStale = Wrong{r, from, own, what};
    }
}

}  // namespace ussoak
