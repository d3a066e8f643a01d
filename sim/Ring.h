// A ring of chips around a robot, as `ultrasound-sim --ring N[:RADIUS]` lays it out:
// header-only, so that a benchmark classifies readings with the very numbers the
// simulator uses.
//
// Chip i (0..N-1) sits on a circle of RADIUS metres at i x 360/N degrees, facing outward.
// Its object lies straight ahead: preset 1 finds it at 0.35 m + 0.05 m x (i mod 5) (0.35 to
// 0.55 m, inside preset 1's 0.70 m), preset 2 4 cm farther, so each preset's reply is
// its own. Chips less than 90 degrees apart hear each other: chip I's burst goes out to
// I's own object, which scatters it every way, and comes straight back to chip J's
// transducer, a path of
//     d_I + |P_I - T_J|,   P_I = (RADIUS + d_I) u_I,  T_J = RADIUS u_J,
// with d_I chip I's preset-1 object and u_k chip k's direction. Chips 90 degrees or more
// apart face away from each other's objects and hear nothing of each other.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

#include "Air.h"

namespace ussim {

inline constexpr double kRingRadius = 0.25;  // metres: a small indoor robot

struct RingChip {
    double angleDeg = 0.0;                 // where it sits and faces, from chip 0's direction
    std::array<double, 2> distance{};      // its object's, for preset 1 and preset 2
};

struct RingLayout {
    double radius = kRingRadius;
    std::vector<RingChip> chips;            // chip i is chips[i]
    std::vector<CrosstalkPath> paths;       // both ways for every pair less than 90 degrees apart
};

// Chip i's object for `preset` (0: preset 1, 1: preset 2).
constexpr double ringObjectMetres(int i, int preset) { return 0.35 + 0.05 * (i % 5) + (preset & 1 ? 0.04 : 0.0); }

// Whether chips i and j of a ring of n are less than 90 degrees apart (and not the same).
constexpr bool ringNeighbours(int n, int i, int j) {
    const int steps = ((i - j) % n + n) % n;
    const int apart = steps < n - steps ? steps : n - steps;
    return apart > 0 && 4 * apart < n;  // apart x 360/n < 90
}

inline RingLayout ringLayout(int n, double radius = kRingRadius) {
    RingLayout ring;
    ring.radius = radius;
    for (int i = 0; i < n; ++i)
        ring.chips.push_back({360.0 * i / n, {ringObjectMetres(i, 0), ringObjectMetres(i, 1)}});
    for (int from = 0; from < n; ++from)
        for (int to = 0; to < n; ++to) {
            if (!ringNeighbours(n, from, to)) continue;
            const double d = ring.chips[static_cast<std::size_t>(from)].distance[0];
            const double apart = 2 * std::numbers::pi * (to - from) / n;
            const double out = radius + d;
            const double back = std::sqrt(out * out + radius * radius - 2 * out * radius * std::cos(apart));
            ring.paths.push_back({from, to, d + back, 1.0});
        }
    return ring;
}

// The distance a listener reports for an echo by a path of `pathMetres` from a chip that
// fired `gapNs` before it (negative: after): half the way the sound went after the
// listener's own burst, at the library's default speed of sound.
inline double ghostMetres(double pathMetres, Nanos gapNs) {
    return (pathMetres / ultrasound::kDefaultSpeedOfSound - static_cast<double>(gapNs) * 1e-9) *
           ultrasound::kDefaultSpeedOfSound / 2;
}

enum class EchoKind { Own, Ghost, Other };

// What a reading of `metres` by chip `chip` with `preset` (0 or 1) is: its own object's
// echo, a ghost (another chip's burst by a path into this one, that chip having fired
// gapOf(from) before this one: nothing for a chip that did not fire near it), or other.
// `tolerance` in metres covers the jitter and how far the real gaps lie from the given ones.
inline EchoKind classifyEcho(const RingLayout& ring, int chip, int preset, double metres, double tolerance,
                             const std::function<std::optional<Nanos>(int from)>& gapOf) {
    if (std::abs(metres - ring.chips.at(static_cast<std::size_t>(chip)).distance[preset & 1]) <= tolerance)
        return EchoKind::Own;
    for (const CrosstalkPath& p : ring.paths) {
        if (p.to != chip) continue;
        const std::optional<Nanos> gap = gapOf(p.from);
        if (gap && std::abs(metres - ghostMetres(p.metres, *gap)) <= tolerance) return EchoKind::Ghost;
    }
    return EchoKind::Other;
}

}  // namespace ussim
