/*
 * Keeps each chip's recent burst times and works out, on request, which of them reach a given
 * listener within a span of time. A chip's model calls in through its Seat, which adds the chip's
 * index and shares ownership of the Air. One mutex guards both the paths and the bursts, so chips
 * on threads of their own can fire and ask at once.
 */
#include "Air.h"

namespace ussim {

namespace {

// Bursts older than this are forgotten: a second of sound travels 343 m, farther than
// any path a listening time (65.536 ms at most) could hear.
constexpr Nanos kMemory = 1'000'000'000;

class Seat final : public Surroundings {
public:
    Seat(std::shared_ptr<Air> air, int index) : air_(std::move(air)), index_(index) {}
    void fired(Nanos t) override { air_->fired(index_, t); }
    std::vector<Arrival> arrivals(Nanos after, Nanos until) const override {
        return air_->arrivals(index_, after, until);
    }

private:
    std::shared_ptr<Air> air_;
    int index_;
};

}  // namespace

void Air::addPath(const CrosstalkPath& path) {
    std::lock_guard lock(mu_);
    paths_.push_back(path);
}

std::vector<CrosstalkPath> Air::paths() const {
    std::lock_guard lock(mu_);
    return paths_;
}

void Air::fired(int chip, Nanos t) {
    std::lock_guard lock(mu_);
    Bursts& b = bursts_[chip];
    b.times.push_back(t);
    // The newest burst stays whatever its age. Counting each dropped one in first keeps burst
    // numbers steady: after three drops, times[0] is burst 3.
    while (b.times.size() > 1 && t - b.times.front() > kMemory) {
        b.times.pop_front();
        ++b.first;
    }
}

std::vector<Arrival> Air::arrivals(int chip, Nanos after, Nanos until) const {
    std::lock_guard lock(mu_);
    std::vector<Arrival> out;
    for (std::size_t n = 0; n < paths_.size(); ++n) {
        const CrosstalkPath& p = paths_[n];
        if (p.to != chip) continue;
        const auto it = bursts_.find(p.from);
        if (it == bursts_.end()) continue;
        const Nanos travel = travelNs(p.metres);
        for (std::size_t i = 0; i < it->second.times.size(); ++i) {
            const Nanos at = it->second.times[i] + travel;
            if (at > after && at <= until) out.push_back({at, p.from, n, it->second.first + i, p.probability});
        }
    }
    // Grouped by path, not sorted by time.
    return out;
}

std::unique_ptr<Surroundings> Air::seat(std::shared_ptr<Air> air, int index) {
    return std::make_unique<Seat>(std::move(air), index);
}

}  // namespace ussim
