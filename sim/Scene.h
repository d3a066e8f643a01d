// What a simulated chip's bursts find: a distance per preset, or an object moving back
// and forth, and the echo each burst hears. Header-only, so that a program checking
// readings against the scene (the soak) computes it with the very function, and
// bounds, the chip uses.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "protocol.h"
#include "ultrasound/ultrasound.h"

namespace ussim {

using Nanos = std::int64_t;  // CLOCK_MONOTONIC nanoseconds

// An object moving back and forth between near and far, once per period.
struct Sweep {
    double nearM = 0.3;
    double farM = 2.5;
    double periodS = 6.0;
    double phase = 0.0;     // 0..1: where in its round the object is at time 0
    double offset2M = 0.0;  // preset 2 finds the object this much farther (negative: nearer)
};

// Metres to the object that `preset` (0: preset 1, 1: preset 2) finds at time t;
// infinity for none. A sweep overrides the fixed distances.
inline double sceneDistance(const std::array<std::optional<double>, 2>& distance, const std::optional<Sweep>& sweep,
                            int preset, Nanos t) {
    if (sweep) {
        const Sweep& s = *sweep;
        const double phase = std::fmod(static_cast<double>(t) * 1e-9 / s.periodS + s.phase, 1.0);
        const double tri = phase < 0.5 ? phase * 2 : 2 - phase * 2;
        return s.nearM + (s.farM - s.nearM) * tri + ((preset & 1) ? s.offset2M : 0.0);
    }
    const auto& d = distance[preset & 1];
    return d ? *d : std::numeric_limits<double>::infinity();
}

// The round trip, in whole microseconds, that the chip reports for an object at `metres`
// (at the speed of sound the library converts with by default), held to the reply's 16 bits.
inline unsigned echoTimeUs(double metres) {
    const double us = std::round(2.0 * metres / ultrasound::kDefaultSpeedOfSound * 1e6);
    return static_cast<unsigned>(std::clamp(us, 0.0, 65535.0));
}

// The time of flight of "no object": it carries no jitter.
using usproto::kNoEcho;

// Whether a burst of `preset` (0: preset 1, 1: preset 2) hears an echo `tofUs` after
// it, with `listening` (settings byte 14, register 0x22) in the chip when it fired:
// the chip stops listening when that time is up and then holds "no object".
constexpr bool heard(unsigned tofUs, std::uint8_t listening, int preset) {
    return tofUs != kNoEcho &&
           static_cast<std::int64_t>(tofUs) * 1000 <= usproto::listeningTimeNs(listening, (preset & 1) + 1);
}

// A burst's echo: its width and amplitude as the reply carries them, around these.
constexpr std::uint8_t kEchoWidth = 0x10;
constexpr std::uint8_t kEchoAmplitude = 0x80;

// How far one burst's echo lies from the next, each way, for a still object: real
// echoes differ in their last microseconds, width and amplitude, so that a reply
// equal to the one before is an old reply read again.
constexpr int kTofJitterUs = 2;
constexpr int kEchoWidthJitter = 1;
constexpr int kEchoAmplitudeJitter = 8;

}  // namespace ussim
