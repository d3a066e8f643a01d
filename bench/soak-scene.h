// The soak's scene: what each chip's presets see, and what the library must report
// for it, computed with the simulator's own function and the library's speed of sound.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Scene.h"

namespace ussoak {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSensors = 4;
constexpr double kTolerance = 0.01;  // metres: a good reading further off is wrong

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Each chip's presets see distances 0.4 m apart or more, far beyond the tolerance plus
// what the object moves in a cycle, so a reply of the other preset's burst is never
// taken for right; chip 3's object moves (0.7 m/s), so neither is a late reply of an
// earlier cycle. Chip 0's preset 1 time of flight is 0x0B00, and its jitter takes it to
// 0x0AFF too: a 0x00/0xFF flip of the low byte passes the checksum, and the run shows
// how often that blind spot is hit. Preset 1 hears 0.70 m, preset 2 2.11 m (position
// 0's listening times): chip 3's object goes beyond preset 1's reach and back.
struct ChipScene {
    std::array<std::optional<double>, 2> distance;  // metres, preset 1 and preset 2
    std::optional<ussim::Sweep> sweep;
    int position = 0;  // whose settings the chip is brought up with
    // `preset` 1 or 2; the same clock as the simulator's (CLOCK_MONOTONIC).
    double at(int preset, Clock::time_point t) const;
    // Settings byte 14 of its position: how long the chip listens after each burst.
    std::uint8_t listening() const;
};
extern const std::array<ChipScene, kSensors> kScene;

constexpr auto kStaleHorizon = std::chrono::seconds(2);  // how far back a stale reply is looked for

// The time of flight the chip sends for a distance, and the distance the library reports for it.
unsigned timeOfFlight(double metres);
double decoded(unsigned tof);

// The distances a good reading can show when one byte of the reply flipped between
// 0x00 and 0xFF: the checksum cannot see that (both are 0 mod 255).
std::vector<double> blindFlips(unsigned tof);

// Whether a good reading's echo width (as reported, x16) and amplitude are ones the
// chip's jitter can give.
bool echoPlausible(double width, double amplitude);

// What the library reports for a preset's scene between two instants: the burst was
// somewhere in between, its time of flight off the scene's by the chip's jitter at most,
// and heard only within the burst's listening time. `offset` moves the scene (to see
// the checks fail).
struct Span {
    bool heard = false;             // an echo could be heard: else "no object" is right
    bool silent = false;            // at some instant a burst could hear nothing: "no object" was possible
    double lo = 0, hi = 0;          // metres as reported, when heard
    unsigned tofLo = 0, tofHi = 0;  // the times of flight the chip may have sent
};
Span spanOf(const ChipScene& scene, int preset, Clock::time_point from, Clock::time_point to, double offset);
bool matches(const Span& s, double metres);

// The latest instant in [from, to] at which `preset`'s scene reads as `metres`, as
// the chip sent it (with any of its jitter) or with a byte flipped the checksum cannot see.
struct Match {
    Clock::time_point t;
    bool flipped = false;
};
std::optional<Match> lastMatch(const ChipScene& scene, int preset, double metres, Clock::time_point from,
                               Clock::time_point to, double offset);

}  // namespace ussoak
