#include "firing.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Ring.h"
#include "SimChip.h"
#include "clock.h"
#include "protocol.h"
#include "stats.h"
#include "ultrasound/ultrasound.h"

namespace usbench {

namespace {

using Nanos = usclock::Nanos;
using ultrasound::Firing;

// A good reading within this of a distance is that distance: the chip's jitter (a
// micrometre or two of time of flight) and the odd microsecond the library drops.
constexpr double kTolerance = 0.002;

struct Schedule {
    const char* name;
    Firing firing;
    bool ring;  // the sets of ringSets(n)
};
constexpr Schedule kSchedules[] = {
    {"staggered", Firing::Staggered, false},
    {"one at a time", Firing::OneAtATime, false},
    {"ring sets (90 degrees)", Firing::Sets, true},
};

struct Ring {
    ussim::RingLayout layout;
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::unique_ptr<ultrasound::Group> group;

    explicit Ring(int n) : layout(ussim::ringLayout(n)) {
        auto air = std::make_shared<ussim::Air>();
        for (const auto& p : layout.paths) air->addPath(p);
        std::vector<ultrasound::Member> members;
        for (int i = 0; i < n; ++i) {
            ussim::ChipOptions o;
            const auto& c = layout.chips[static_cast<std::size_t>(i)];
            o.distance = {c.distance[0], c.distance[1]};
            o.air = air;
            o.airIndex = i;
            o.seed = static_cast<std::uint64_t>(1 + i);  // as ultrasound-sim -n seeds its chips: each its own jitter
            chips.push_back(std::make_unique<ussim::SimChip>(o));
            members.push_back({0, chips.back()->path()});
        }
        ultrasound::Error e;
        group = ultrasound::Group::connect(members, {}, &e);
        if (!group) std::fprintf(stderr, "firing table: the ring of %d did not come up: %s\n", n, e.message.c_str());
    }

    // Every chip's bursts since the last call, when they were on the wire.
    std::vector<std::vector<Nanos>> bursts() {
        std::vector<std::vector<Nanos>> out;
        for (auto& chip : chips) {
            auto& mine = out.emplace_back();
            for (const auto& f : chip->frames())
                if (usproto::isTrigger(f.code)) mine.push_back(f.end);
            chip->clearLog();
        }
        return out;
    }
};

Nanos nanosOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether `metres`, read by chip `to` after its burst at `burst`, is a neighbour's echo:
// one of that neighbour's bursts by its path into `to`.
bool ghost(const ussim::RingLayout& ring, int to, Nanos burst, double metres,
           const std::vector<std::vector<Nanos>>& bursts) {
    for (const auto& p : ring.paths) {
        if (p.to != to) continue;
        for (const Nanos b : bursts[static_cast<std::size_t>(p.from)])
            if (std::abs(metres - ussim::ghostMetres(p.metres, burst - b)) <= kTolerance) return true;
    }
    return false;
}

// The burst on the wire that the library stamped at `triggered`, just before writing it.
Nanos burstOf(const std::vector<Nanos>& bursts, Nanos triggered) {
    const auto it = std::lower_bound(bursts.begin(), bursts.end(), triggered);
    return it == bursts.end() ? triggered : *it;
}

constexpr Nanos kNever = -1;

// Milliseconds, or "never".
std::string ms(Nanos t) {
    if (t == kNever) return "never";
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", static_cast<double>(t) / 1e6);
    return b;
}

struct Result {
    long good = 0, own = 0, ghosts = 0, other = 0;
    Nanos cycleMedian = 0, cycleWorst = 0;
    Nanos updateMedian = 0;       // over every member's intervals between its own readings
    Nanos worstMemberMedian = 0;  // the slowest member's median
    Nanos worstUpdate = 0;        // the longest any member went without one
};

Result run(Ring& ring, const Schedule& s, int cycles) {
    const std::size_t n = ring.chips.size();
    ring.group->setFiring(s.firing, s.ring ? ultrasound::ringSets(n) : ultrasound::FiringSets{});
    for (int i = 0; i < 3; ++i) ring.group->measure();  // the schedule settled
    ring.bursts();
    Result r;
    std::vector<Nanos> cycleTimes;
    std::vector<std::vector<Nanos>> updates(n);
    std::vector<Nanos> last(n, 0);
    for (int c = 0; c < cycles; ++c) {
        const Nanos t0 = usclock::now();
        const std::vector<ultrasound::Reading> readings = ring.group->measure();
        cycleTimes.push_back(usclock::now() - t0);
        const auto bursts = ring.bursts();
        for (std::size_t i = 0; i < n; ++i) {
            const ultrasound::Reading& x = readings[i];
            if (!x.valid()) continue;
            ++r.good;
            const double own = ring.layout.chips[i].distance[static_cast<std::size_t>(x.preset - 1)];
            if (std::abs(x.distance - own) <= kTolerance) {
                ++r.own;
                const Nanos at = nanosOf(x.heard);
                if (last[i] != 0) updates[i].push_back(at - last[i]);
                last[i] = at;
            } else if (ghost(ring.layout, static_cast<int>(i), burstOf(bursts[i], nanosOf(x.triggered)), x.distance,
                             bursts)) {
                ++r.ghosts;
            } else {
                ++r.other;
            }
        }
    }
    r.cycleMedian = median(cycleTimes);
    r.cycleWorst = *std::max_element(cycleTimes.begin(), cycleTimes.end());
    std::vector<Nanos> all;
    for (const auto& u : updates) {
        all.insert(all.end(), u.begin(), u.end());
        // A member that never read its own object twice was never updated.
        r.worstMemberMedian = u.empty() ? kNever : std::max(r.worstMemberMedian, median(u));
        for (const Nanos x : u) r.worstUpdate = std::max(r.worstUpdate, x);
        if (u.empty()) r.worstUpdate = kNever;
        if (r.worstMemberMedian == kNever) break;
    }
    r.updateMedian = median(all);
    return r;
}

}  // namespace

bool benchFiring(std::FILE* out, int cycles, std::FILE* data) {
    std::fprintf(out,
                 "\nfiring schedules on a ring facing outward (ultrasound-sim --ring N: neighbours less than 90 degrees "
                 "apart hear each other), %d cycles each\n",
                 cycles);
    std::fprintf(out, "%5s  %-24s %7s %7s %9s %10s %10s %10s %10s %10s %6s\n", "ring", "schedule", "good", "ghosts",
                 "per 1000", "cycle ms", "worst", "update ms", "slowest", "worst", "other");
    if (data) std::fprintf(data, "# ring schedule ghosts_per_1000 update_median_ms slowest_member_median_ms worst_ms\n");
    bool clean = true;
    for (const int n : {4, 8, 12}) {
        Ring ring(n);
        if (!ring.group) return false;
        for (const Schedule& s : kSchedules) {
            const Result r = run(ring, s, cycles);
            const double perThousand = r.good ? 1000.0 * static_cast<double>(r.ghosts) / static_cast<double>(r.good) : 0;
            std::fprintf(out, "%5d  %-24s %7ld %7ld %9.1f %10s %10s %10s %10s %10s %6ld\n", n, s.name, r.good, r.ghosts,
                         perThousand, ms(r.cycleMedian).c_str(), ms(r.cycleWorst).c_str(), ms(r.updateMedian).c_str(),
                         ms(r.worstMemberMedian).c_str(), ms(r.worstUpdate).c_str(), r.other);
            if (data)  // "never" as a gap the plot marks
                std::fprintf(data, "%d \"%s\" %.1f %.3f %.3f %.3f\n", n, s.name, perThousand, r.updateMedian / 1e6,
                             r.worstMemberMedian == kNever ? -1.0 : r.worstMemberMedian / 1e6,
                             r.worstUpdate == kNever ? -1.0 : r.worstUpdate / 1e6);
            clean = clean && r.other == 0;
        }
    }
    std::fprintf(out,
                 "ghosts: good readings of a neighbour's echo; update: the time between a member's readings of its own "
                 "object (median over all members; the slowest member's median; the longest gap of any)\n");
    return clean;
}

}  // namespace usbench
