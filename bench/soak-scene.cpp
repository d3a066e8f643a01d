#include "soak-scene.h"

#include <algorithm>
#include <cmath>

#include "UltraSound.h"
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

// Byte 14 comes from the position alone, whatever the profile.
std::uint8_t ChipScene::listening() const {
    return HardwareSetting(UltraSoundHardware::Profile0, static_cast<unsigned>(position))[HardwareSetting::kFreqByte];
}

const std::array<ChipScene, kSensors> kScene = {{
    {{0.483, 0.9}, std::nullopt},
    {{0.25, 1.3}, std::nullopt},
    {{0.65, 0.2}, std::nullopt},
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

namespace {
// The times of flight the chip may send for the scene at `t`, each way of the jitter;
// held below "no object", as the chip holds them. Calls `f` with each one heard.
template <typename F>
void eachHeard(const ChipScene& scene, int preset, Clock::time_point t, F f) {
    const int nominal = static_cast<int>(timeOfFlight(scene.at(preset, t)));
    if (nominal == static_cast<int>(ussim::kNoEcho)) return;  // beyond the reply's word: no jitter either
    for (int jitter = -ussim::kTofJitterUs; jitter <= ussim::kTofJitterUs; ++jitter) {
        const unsigned tof = static_cast<unsigned>(std::clamp(nominal + jitter, 0, static_cast<int>(ussim::kNoEcho) - 1));
        if (ussim::heard(tof, scene.listening(), preset - 1)) f(tof);
    }
}
}  // namespace

Span spanOf(const ChipScene& scene, int preset, Clock::time_point from, Clock::time_point to, double offset) {
    Span s;
    for (auto t = from;; t += kSceneStep) {
        if (t > to) t = to;
        int heard = 0;
        eachHeard(scene, preset, t, [&](unsigned tof) {
            ++heard;
            if (!s.heard || tof < s.tofLo) s.tofLo = tof;
            if (!s.heard || tof > s.tofHi) s.tofHi = tof;
            s.heard = true;
        });
        if (heard < 2 * ussim::kTofJitterUs + 1) s.silent = true;
        if (t == to) break;
    }
    s.lo = decoded(s.tofLo) + offset;  // the decoding only grows with the time of flight
    s.hi = decoded(s.tofHi) + offset;
    return s;
}
bool matches(const Span& s, double metres) {
    return s.heard && metres >= s.lo - kTolerance && metres <= s.hi + kTolerance;
}

std::optional<Match> lastMatch(const ChipScene& scene, int preset, double metres, Clock::time_point from,
                               Clock::time_point to, double offset) {
    for (auto t = to; t >= from; t -= kSceneStep) {
        std::optional<Match> m;
        eachHeard(scene, preset, t, [&](unsigned tof) {
            if (m) return;
            if (std::fabs(decoded(tof) + offset - metres) <= kTolerance) m = Match{t, false};
            for (double f : blindFlips(tof))
                if (!m && std::fabs(f - metres) < 1e-9) m = Match{t, true};
        });
        if (m) return m;
    }
    return std::nullopt;
}

}  // namespace ussoak
