// The air that chips run together share: each chip's bursts, and the paths by which one
// chip's burst reaches another (out to a reflector and back to the listener). A chip's
// ChipModel asks it through a Surroundings, at each burst and each result request; the
// lock is here, since every SimChip runs a thread of its own and the model has none.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Scene.h"

namespace ussim {

// Chip `from`'s burst reaches chip `to` after travelling `metres`; each time it does, `to`
// hears it with `probability`, drawn from `to`'s seed.
struct CrosstalkPath {
    int from = 0, to = 0;
    double metres = 0.0;
    double probability = 1.0;
};

// The time sound takes over `metres`, at the speed the library converts with by default.
inline Nanos travelNs(double metres) {
    return static_cast<Nanos>(std::llround(metres / ultrasound::kDefaultSpeedOfSound * 1e9));
}

// Another chip's burst reaching a listener.
struct Arrival {
    Nanos time = 0;           // when it reaches the listener
    int from = 0;             // the chip that fired it
    std::size_t path = 0;     // the path it came by, in the order they were added
    std::uint64_t burst = 0;  // which of that chip's bursts it is (0: its first), for the draw
    double probability = 1.0;
};

// What a chip in a shared air asks of it.
class Surroundings {
public:
    virtual ~Surroundings() = default;
    virtual void fired(Nanos t) = 0;  // this chip burst at t
    // Others' bursts reaching this chip from `after` (not at it) until `until` (at it too).
    virtual std::vector<Arrival> arrivals(Nanos after, Nanos until) const = 0;
};

class Air {
public:
    void addPath(const CrosstalkPath& path);
    std::vector<CrosstalkPath> paths() const;

    void fired(int chip, Nanos t);
    std::vector<Arrival> arrivals(int chip, Nanos after, Nanos until) const;

    // Chip `index`'s place in `air`, for its ChipModel; the air lives as long as a seat does.
    static std::unique_ptr<Surroundings> seat(std::shared_ptr<Air> air, int index);

private:
    struct Bursts {
        std::uint64_t first = 0;  // the number of times.front()
        std::deque<Nanos> times;
    };

    mutable std::mutex mu_;
    std::vector<CrosstalkPath> paths_;
    std::map<int, Bursts> bursts_;
};

}  // namespace ussim
