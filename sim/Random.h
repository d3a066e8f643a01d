// The simulator's one generator: splitmix64, small, and the same sequence on every
// platform for a seed, so that a run repeats. Each use has a stream of its own, so
// that drawing for one (a burst's jitter) moves nothing in another (the faults).
#pragma once

#include <cstdint>

namespace ussim {

class SplitMix64 {
public:
    explicit constexpr SplitMix64(std::uint64_t seed) : state_(seed) {}

    // A stream of `seed` apart from the plain one: its start is the seed hashed with
    // the stream's number, not a neighbour of the seed.
    static constexpr SplitMix64 stream(std::uint64_t seed, std::uint64_t number) {
        return SplitMix64(mix(seed ^ mix(number + 0x9E3779B97F4A7C15ULL)));
    }

    constexpr std::uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ULL); }
    // Uniform in [0, 1).
    constexpr double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // Uniform in [-bound, bound].
    constexpr int within(int bound) {
        return static_cast<int>(next() % static_cast<std::uint64_t>(2 * bound + 1)) - bound;
    }
    // Uniform in [0, n), n above 0.
    constexpr std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    static constexpr std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
};

}  // namespace ussim
