#include "soak-scene.h"

#include <algorithm>
#include <cmath>

#include "protocol.h"
#include "ultrasound/ultrasound.h"

namespace ussoak {

namespace {

constexpr auto kSceneStep = std::chrono::microseconds(500);  // 0.35 mm of the moving object

// The reply's checksum, computed here on its own rather than borrowed from the library:
// end-around-carry sum of the diagnostic and data bytes, inverted.
std::uint8_t replySum(const std::uint8_t* bytes, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s += bytes[i];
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
    return static_cast<double>(tof >> 1) * 1e-6 * ultrasound::kDefaultSpeedOfSound;
}

// The nominal echo stands for any the jitter gives: a flip moves the sum by 255, so
// whether it passes depends on neither the width nor the amplitude.
std::vector<double> blindFlips(unsigned tof) {
    std::array<std::uint8_t, 6> reply = {usproto::kDiagReady,
                                         static_cast<std::uint8_t>(tof >> 8),
                                         static_cast<std::uint8_t>(tof & 0xFF),
                                         ussim::kEchoWidth,
                                         ussim::kEchoAmplitude,
                                         0};
    reply[5] = replySum(reply.data(), 5);
    std::vector<double> out;
    for (std::size_t k = 0; k < reply.size(); ++k) {
        if (reply[k] != 0x00 && reply[k] != 0xFF) continue;
        auto r = reply;
        r[k] ^= 0xFF;
        if (passesChecks(r)) out.push_back(decoded(static_cast<unsigned>(r[1]) << 8 | r[2]));
    }
    return out;
}

bool echoPlausible(double width, double amplitude) {
    return std::fabs(width / 16.0 - ussim::kEchoWidth) <= ussim::kEchoWidthJitter &&
           std::fabs(amplitude - ussim::kEchoAmplitude) <= ussim::kEchoAmplitudeJitter;
}

Span spanOf(const ChipScene& scene, int preset, Clock::time_point from, Clock::time_point to, double offset) {
    Span s;
    bool first = true;
    for (auto t = from;; t += kSceneStep) {
        if (t > to) t = to;
        const unsigned tof = timeOfFlight(scene.at(preset, t));
        if (first || tof < s.tofLo) s.tofLo = tof;
        if (first || tof > s.tofHi) s.tofHi = tof;
        first = false;
        if (t == to) break;
    }
    // The chip holds a jittered echo below "no object".
    s.tofLo = s.tofLo > static_cast<unsigned>(ussim::kTofJitterUs) ? s.tofLo - ussim::kTofJitterUs : 0;
    s.tofHi = std::min(s.tofHi + ussim::kTofJitterUs, ussim::kNoEcho - 1);
    s.lo = decoded(s.tofLo) + offset;  // the decoding only grows with the time of flight
    s.hi = decoded(s.tofHi) + offset;
    return s;
}
bool matches(const Span& s, double metres) {
    return metres >= s.lo - kTolerance && metres <= s.hi + kTolerance;
}

std::optional<Match> lastMatch(const ChipScene& scene, int preset, double metres, Clock::time_point from,
                               Clock::time_point to, double offset) {
    for (auto t = to; t >= from; t -= kSceneStep) {
        const int nominal = static_cast<int>(timeOfFlight(scene.at(preset, t)));
        for (int jitter = -ussim::kTofJitterUs; jitter <= ussim::kTofJitterUs; ++jitter) {
            const int tof = nominal + jitter;
            if (tof < 0 || tof >= static_cast<int>(ussim::kNoEcho)) continue;
            if (std::fabs(decoded(static_cast<unsigned>(tof)) + offset - metres) <= kTolerance) return Match{t, false};
            for (double f : blindFlips(static_cast<unsigned>(tof)))
                if (std::fabs(f - metres) < 1e-9) return Match{t, true};
        }
    }
    return std::nullopt;
}

}  // namespace ussoak
