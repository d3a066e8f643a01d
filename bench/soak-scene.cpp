/*
 * Predicts the distance the library should report for a simulated chip at a given instant, and
 * finds the latest instant that explains a given report. Each prediction goes from the scene's
 * metres to the chip's time of flight and back through decoded, so it carries the same rounding as
 * a report.
 */
#include "soak-scene.h"

#include <algorithm>
#include <cmath>

#include "protocol.h"

namespace ussoak {

namespace {

constexpr auto kSceneStep = std::chrono::microseconds(500);  // 0.35 mm of the moving object

// The reply's checksum, computed here on its own rather than borrowed from the library:
// end-around-carry sum of the diagnostic and data bytes, inverted.
std::uint8_t replySum(const std::uint8_t* bytes, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s += bytes[i];
        // One subtraction is enough, since a byte added to at most 255 gives at most 510: 200 +
        // 100 = 300 becomes 45.
        if (s > 255) s -= 255;
    }
    return static_cast<std::uint8_t>(~s & 0xFF);
}

bool passesChecks(const std::array<std::uint8_t, 6>& r) {
    return (r[0] & 0xC0) == 0x40 && replySum(r.data(), 5) == r[5];
}

}  // namespace

double ChipScene::at(int preset, Clock::time_point t) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ussim::sceneDistance(distance, sweep, preset - 1, ns);
}

// An entry needs either a sweep or both distances, because simCommand dereferences the two
// distances when there is no sweep.
const std::array<ChipScene, kSensors> kScene = {{
    {{0.483, 0.9}, std::nullopt},
    {{0.8, 1.3}, std::nullopt},
    {{1.0, 0.6}, std::nullopt},
    {{std::nullopt, std::nullopt}, ussim::Sweep{0.3, 1.0, 2.0, 0.0, 0.6}},
}};

unsigned timeOfFlight(double metres) {
    return ussim::echoTimeUs(metres);
}
double decoded(unsigned tof) {
    // The shift halves the round trip in whole microseconds, so 2816 and 2817 both count as 1408.
    return static_cast<double>(tof >> 1) * 1e-6 * usproto::kSpeedOfSound;
}

std::vector<double> blindFlips(unsigned tof) {
    std::array<std::uint8_t, 6> reply = {usproto::kDiagReady,
                                         static_cast<std::uint8_t>(tof >> 8),
                                         static_cast<std::uint8_t>(tof & 0xFF),
                                         kEchoWidth,
                                         kEchoAmplitude,
                                         0};
    reply[5] = replySum(reply.data(), 5);
    std::vector<double> out;
    for (std::size_t k = 0; k < reply.size(); ++k) {
        if (reply[k] != 0x00 && reply[k] != 0xFF) continue;
        auto r = reply;
        r[k] ^= 0xFF;
        // For 0x0B00 the low byte turns to 0xFF and the reply still passes, so 0x0BFF = 3071 is
        // decoded. A flipped checksum byte no longer agrees with the sum and is dropped.
        if (passesChecks(r)) out.push_back(decoded(static_cast<unsigned>(r[1]) << 8 | r[2]));
    }
    return out;
}

Span spanOf(const ChipScene& scene, int preset, Clock::time_point from, Clock::time_point to, double offset) {
    Span s;
    bool first = true;
    for (auto t = from;; t += kSceneStep) {
        // Clamping makes `to` itself the last sample: a 1.2 ms window is read at 0, 0.5, 1.0 and
        // 1.2 ms.
        if (t > to) t = to;
        const unsigned tof = timeOfFlight(scene.at(preset, t));
        const double d = decoded(tof) + offset;
        if (first || d < s.lo) s.lo = d, s.tofLo = tof;
        if (first || d > s.hi) s.hi = d, s.tofHi = tof;
        first = false;
        if (t == to) break;
    }
    if (s.tofLo > s.tofHi) std::swap(s.tofLo, s.tofHi);
    return s;
}
bool matches(const Span& s, double metres) {
    return metres >= s.lo - kTolerance && metres <= s.hi + kTolerance;
}

std::optional<Match> lastMatch(const ChipScene& scene, int preset, double metres, Clock::time_point from,
                               Clock::time_point to, double offset) {
    // Going backwards makes the first hit the latest one; at each instant the unflipped reading is
    // tried before the flips.
    for (auto t = to; t >= from; t -= kSceneStep) {
        const unsigned tof = timeOfFlight(scene.at(preset, t));
        if (std::fabs(decoded(tof) + offset - metres) <= kTolerance) return Match{t, false};
        for (double f : blindFlips(tof))
            if (std::fabs(f - metres) < 1e-9) return Match{t, true};
    }
    return std::nullopt;
}

}  // namespace ussoak
