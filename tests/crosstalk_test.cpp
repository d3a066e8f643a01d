// Chips sharing the air: a neighbour's burst heard within a chip's listening time, the
// earliest echo winning, the seeded p= draws, the ring's layout, and the library's firing
// schedules against a ring of simulated chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ChipModel.h"
#include "Ring.h"
#include "protocol.h"
#include "support.h"

using ussim::Air;
using ussim::ChipModel;
using ussim::CrosstalkPath;
using ussim::Nanos;
using ustest::Bytes;
using ustest::kMs;
using ustest::measReply;

namespace {

ussim::ParsedFrame frame(std::uint8_t code, Bytes data = {}) {
    Bytes b = {usproto::kSyncByte, code};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(usproto::checksumOf(std::span<const std::uint8_t>(b).subspan(1)));
    return {b, static_cast<std::uint8_t>(code & usproto::kCodeMask)};
}

const Bytes kThresholds(usproto::kThresholdBlockLength, 0x33);

unsigned tofOf(const Bytes& r) { return r.at(1) << 8 | r.at(2); }

// Chip models sharing one air, the clock in the test's hands: chip i sits at index i.
struct Room {
    std::shared_ptr<Air> air = std::make_shared<Air>();
    struct Chip {
        ussim::FaultPlan plan{1, 0, [] { return Nanos{0}; }};
        std::unique_ptr<ussim::Surroundings> seat;
        std::unique_ptr<ChipModel> model;
    };
    std::vector<std::unique_ptr<Chip>> chips;

    int add(std::optional<double> preset1, std::optional<double> preset2, bool jitter = false, std::uint64_t seed = 1,
            bool thresholds = true) {
        auto c = std::make_unique<Chip>();
        const int index = static_cast<int>(chips.size());
        c->seat = Air::seat(air, index);
        ChipModel::Options o;
        o.distance = {preset1, preset2};
        o.jitter = jitter;
        o.seed = seed;
        o.air = c->seat.get();
        c->model = std::make_unique<ChipModel>(o, c->plan);
        if (thresholds) c->model->onFrame(frame(16, kThresholds), 0);
        chips.push_back(std::move(c));
        return index;
    }
    ChipModel& operator[](int i) { return *chips.at(static_cast<std::size_t>(i))->model; }
    void fire(int i, int preset, Nanos t) { (*this)[i].onFrame(frame(static_cast<std::uint8_t>(preset - 1), {1}), t); }
    Bytes result(int i, Nanos t) { return (*this)[i].onFrame(frame(5), t).reply.value().bytes; }
};

// The whole microseconds from the listener's burst to the other's echo arriving.
unsigned ghostUs(double pathMetres, Nanos gap) {
    return static_cast<unsigned>(std::lround(static_cast<double>(ussim::travelNs(pathMetres) - gap) / 1000.0));
}

// Chip 0 fires, chip 1 `gap` later (negative: earlier) and is asked at `asked` after its
// own burst: what chip 1 reports, exactly (no jitter).
TEST(CrosstalkWindow, ANeighboursBurstIsHeardOnlyAfterTheBurstWithinTheListeningAndByTheRequest) {
    struct Case {
        const char* name;
        double metres;                // the path from chip 0 to chip 1
        Nanos gap;                    // chip 1's burst after chip 0's
        std::optional<double> own;    // chip 1's object, for the preset it fires
        int preset = 1;
        Nanos asked = 20 * kMs;       // after chip 1's burst
        std::optional<unsigned> tof;  // none: 0xFFFF; else the reply's
        double probability = 1.0;
        bool deaf = false;
    };
    const Case cases[] = {
        {"inside the window", 1.0, 1 * kMs, std::nullopt, 1, 20 * kMs, ghostUs(1.0, 1 * kMs)},
        {"the neighbour fired after the listener", 1.0, -1 * kMs, std::nullopt, 1, 20 * kMs, ghostUs(1.0, -1 * kMs)},
        {"back before the listener's burst", 0.2, 1 * kMs, std::nullopt, 1, 20 * kMs, std::nullopt},
        {"past preset 1's 4.096 ms", 2.0, 1 * kMs, std::nullopt, 1, 20 * kMs, std::nullopt},
        {"preset 2 of a fresh chip listens as long", 2.0, 1 * kMs, std::nullopt, 2, 20 * kMs, std::nullopt},
        {"just inside preset 1's listening", 0.343 * 5.095, 1 * kMs, std::nullopt, 1, 20 * kMs, 4095},
        {"asked before it arrived", 1.0, 1 * kMs, std::nullopt, 1, 1500'000, std::nullopt},
        {"asked as it arrived", 1.0, 1 * kMs, std::nullopt, 1, ussim::travelNs(1.0) - 1 * kMs, ghostUs(1.0, 1 * kMs)},
        {"its own nearer object wins", 1.0, 1 * kMs, 0.2, 1, 20 * kMs, ussim::echoTimeUs(0.2)},
        {"the neighbour's nearer echo wins", 1.0, 1 * kMs, 0.6, 1, 20 * kMs, ghostUs(1.0, 1 * kMs)},
        {"its own not back yet, the neighbour's is", 1.0, 1 * kMs, 0.6, 1, 2500'000, ghostUs(1.0, 1 * kMs)},
        {"p=0 is never heard", 1.0, 1 * kMs, std::nullopt, 1, 20 * kMs, std::nullopt, 0.0},
        {"a chip without thresholds hears no one", 1.0, 1 * kMs, std::nullopt, 1, 20 * kMs, std::nullopt, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.add(0.5, 0.5);
        const int listener = c.preset == 1 ? room.add(c.own, std::nullopt, false, 1, !c.deaf)
                                           : room.add(std::nullopt, c.own, false, 1, !c.deaf);
        room.air->addPath({0, listener, c.metres, c.probability});
        const Nanos t0 = 100 * kMs, t1 = t0 + c.gap;
        if (c.gap >= 0) {
            room.fire(0, 1, t0);
            room.fire(listener, c.preset, t1);
        } else {
            room.fire(listener, c.preset, t1);
            room.fire(0, 1, t0);
        }
        EXPECT_EQ(room.result(listener, t1 + c.asked), measReply(c.tof.value_or(0xFFFF)));
        EXPECT_EQ(room.result(0, t0 + 20 * kMs), measReply(ussim::echoTimeUs(0.5))) << "a path hears one way only";
    }
}

// Register 0x22 sets how long a crosstalk arrival may be heard, as it does the chip's own echo.
TEST(CrosstalkWindow, TheListeningRegisterWidensTheWindowForNeighboursToo) {
    for (const int preset : {1, 2}) {
        SCOPED_TRACE(preset);
        Room room;
        room.add(0.5, 0.5);
        room.add(std::nullopt, std::nullopt);
        room[1].onFrame(frame(10, {usproto::kListeningRegister, 0x02}), 0);  // 4.096 ms and 12.288 ms
        room.air->addPath({0, 1, 3.0, 1.0});                                // 8.746 ms: 7.746 ms after chip 1's
        room.fire(0, 1, 100 * kMs);
        room.fire(1, preset, 101 * kMs);
        EXPECT_EQ(room.result(1, 130 * kMs), measReply(preset == 2 ? ghostUs(3.0, 1 * kMs) : 0xFFFF));
    }
}

// Of two neighbours the earlier arrival wins; a burst of the neighbour's before the
// listener's last is not heard by it.
TEST(CrosstalkWindow, TheEarliestArrivalWinsAndOnlyTheLastBurstListens) {
    Room room;
    room.add(0.5, 0.5);
    room.add(0.5, 0.5);
    room.add(std::nullopt, std::nullopt);
    room.air->addPath({0, 2, 1.4, 1.0});
    room.air->addPath({1, 2, 1.0, 1.0});
    room.fire(0, 1, 100 * kMs);
    room.fire(1, 1, 100 * kMs);
    room.fire(2, 1, 101 * kMs);
    EXPECT_EQ(room.result(2, 120 * kMs), measReply(ghostUs(1.0, 1 * kMs)));
    room.fire(2, 1, 130 * kMs);  // nobody else fires: the last burst's window is empty
    EXPECT_EQ(room.result(2, 150 * kMs), measReply(0xFFFF));
}

// A ghost carries the chip's jitter as its own echo does.
TEST(CrosstalkWindow, AGhostCarriesTheChipsJitter) {
    Room room;
    room.add(0.5, 0.5);
    room.add(std::nullopt, std::nullopt, true, 9);
    room.air->addPath({0, 1, 1.0, 1.0});
    std::map<unsigned, int> seen;
    for (int i = 0; i < 200; ++i) {
        const Nanos t = (i + 1) * 100 * kMs;
        room.fire(0, 1, t);
        room.fire(1, 1, t + 1 * kMs);
        const Bytes r = room.result(1, t + 30 * kMs);
        EXPECT_NEAR(tofOf(r), ghostUs(1.0, 1 * kMs), ussim::kTofJitterUs);
        EXPECT_NEAR(r.at(3), ussim::kEchoWidth, ussim::kEchoWidthJitter);
        ++seen[tofOf(r)];
    }
    EXPECT_EQ(seen.size(), 2u * ussim::kTofJitterUs + 1);
}

// Chip 1's replies over `rounds` of chip 0 firing 1 ms before it, with a path of
// probability p: its own object (0.6 m) or chip 0's ghost, each with its jitter.
std::vector<Bytes> rounds(double p, std::uint64_t seed, int n = 200) {
    Room room;
    room.add(0.5, 0.5, true, seed);
    room.add(0.6, std::nullopt, true, seed + 1);
    room.air->addPath({0, 1, 1.0, p});
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
        const Nanos t = (i + 1) * 100 * kMs;
        room.fire(0, 1, t);
        room.fire(1, 1, t + 1 * kMs);
        out.push_back(room.result(1, t + 30 * kMs));
        // Asked again: the same draw, the same reply.
        EXPECT_EQ(room.result(1, t + 31 * kMs), out.back());
    }
    return out;
}

std::vector<bool> ghosts(const std::vector<Bytes>& replies) {
    std::vector<bool> g;
    for (const Bytes& r : replies) g.push_back(tofOf(r) < 3000);  // the ghost's 1915 us, its own 3499 us
    return g;
}

TEST(CrosstalkChance, ASeedRepeatsItsDrawsAnotherDrawsOthersAndTheJitterIsUntouched) {
    const std::vector<Bytes> a = rounds(0.5, 3), again = rounds(0.5, 3), other = rounds(0.5, 4);
    EXPECT_EQ(a, again);
    const std::vector<bool> heardA = ghosts(a);
    EXPECT_NE(heardA, ghosts(other));
    const auto heard = std::count(heardA.begin(), heardA.end(), true);
    EXPECT_GT(heard, 60);
    EXPECT_LT(heard, 140);
    // p=1 hears every arrival and p=0 none, and the draws move nothing in the jitter:
    // width and amplitude, and the time of flight's offset, are the same whatever is heard.
    const std::vector<Bytes> always = rounds(1.0, 3), never = rounds(0.0, 3);
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tofOf(always[i]) - ghostUs(1.0, 1 * kMs), tofOf(never[i]) - ussim::echoTimeUs(0.6));
        EXPECT_EQ(Bytes(a[i].begin() + 3, a[i].end() - 1), Bytes(never[i].begin() + 3, never[i].end() - 1));
        EXPECT_EQ(a[i], heardA[i] ? always[i] : never[i]);
    }
}

// --ring's numbers: neighbours less than 90 degrees apart hear each other both ways,
// others not at all; each chip's objects inside preset 1's reach and its own per preset.
TEST(CrosstalkRing, PathsJoinOnlyChipsLessThanAQuarterTurnApart) {
    for (const int n : {1, 2, 3, 4, 5, 6, 8, 12, 16}) {
        SCOPED_TRACE(n);
        const ussim::RingLayout ring = ussim::ringLayout(n);
        ASSERT_EQ(ring.chips.size(), static_cast<std::size_t>(n));
        std::set<std::pair<int, int>> joined;
        for (const CrosstalkPath& p : ring.paths) {
            const double apart = std::fmod(std::abs(ring.chips[p.from].angleDeg - ring.chips[p.to].angleDeg), 360.0);
            EXPECT_LT(std::min(apart, 360 - apart), 90.0) << p.from << " -> " << p.to;
            EXPECT_GT(p.metres, ring.chips[p.from].distance[0]);
            joined.insert({p.from, p.to});
        }
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double apart = std::abs(360.0 * (i - j) / n);
                const bool near = i != j && std::min(apart, 360 - apart) < 90 - 1e-9;
                EXPECT_EQ(joined.count({i, j}), near ? 1u : 0u) << i << " -> " << j;
            }
            const auto& d = ring.chips[i].distance;
            EXPECT_LE(d[0], 0.70);
            EXPECT_GE(d[1] - d[0], 0.03) << "preset 2's reply its own";
        }
    }
    EXPECT_TRUE(ussim::ringLayout(4).paths.empty()) << "90 degrees apart: none";
    // Ring of 8 at 0.25 m: chip 0's object at (0.60, 0), chip 1 at 0.25 m along 45 degrees.
    const auto eight = ussim::ringLayout(8);
    ASSERT_EQ(eight.paths.front().to, 1);
    EXPECT_NEAR(eight.paths.front().metres, 0.35 + 0.45866, 1e-4);
}

// A ring of simulated chips sharing the air, configured for position 0 (preset 1 hears
// 0.70 m), with the ring's objects and paths.
struct RingRig {
    ussim::RingLayout layout;
    std::shared_ptr<Air> air = std::make_shared<Air>();
    std::vector<std::unique_ptr<ussim::SimChip>> chips;

    explicit RingRig(int n) : layout(ussim::ringLayout(n)) {
        for (const CrosstalkPath& p : layout.paths) air->addPath(p);
        for (int i = 0; i < n; ++i) {
            const auto& d = layout.chips[static_cast<std::size_t>(i)].distance;
            ussim::ChipOptions o = ustest::configuredFor(0, ustest::objectsAt(d[0], d[1]));
            o.air = air;
            o.airIndex = i;
            o.seed = 40 + static_cast<std::uint64_t>(i);
            chips.push_back(std::make_unique<ussim::SimChip>(o));
        }
    }
};

const Bytes kTrigger1 = {0x55, 0x00, 0x01, 0xFE};
const Bytes kRequest = {0x55, 0x05, 0xFA};
const Bytes kThresholdFrame = [] {
    Bytes f = {usproto::kSyncByte, usproto::kThresholdBulkWrite};
    f.insert(f.end(), kThresholds.begin(), kThresholds.end());
    f.push_back(usproto::checksumOf(std::span<const std::uint8_t>(f).subspan(1)));
    return f;
}();

// When the chip's last preset-1 trigger ended on its wire.
Nanos lastTrigger(const ussim::SimChip& chip) {
    const auto f = ustest::framesOf(chip, usproto::kPreset1BurstListen);
    return f.empty() ? 0 : f.back().end;
}

// Frames sent to a ring of 8: chip 0 fires, then the listener 1 ms later. A neighbour
// 45 degrees away reports chip 0's ghost at the distance its arrival gives; 90 and 180
// degrees away, its own object.
TEST(CrosstalkRing, OnTheWireANeighbourHearsAGhostAndAChipAQuarterTurnAwayItsOwnObject) {
    RingRig ring(8);
    std::vector<std::unique_ptr<ustest::RawPort>> ports;
    for (const auto& c : ring.chips) {
        ports.push_back(std::make_unique<ustest::RawPort>(c->path()));
        ports.back()->send(kThresholdFrame);
    }
    usclock::pause(20 * kMs);  // the thresholds off every wire: a trigger would queue behind them
    for (const int listener : {1, 7, 2, 6, 4}) {
        SCOPED_TRACE(listener);
        ports[0]->send(kTrigger1);
        usclock::pause(1 * kMs);
        ports[static_cast<std::size_t>(listener)]->send(kTrigger1);
        usclock::pause(15 * kMs);
        ports[static_cast<std::size_t>(listener)]->send(kRequest);
        const Bytes r = ports[static_cast<std::size_t>(listener)]->read(6);
        ASSERT_EQ(r.size(), 6u);
        const double reported = ustest::reportedMetres(tofOf(r));
        const auto& own = ring.layout.chips[static_cast<std::size_t>(listener)].distance;
        const Nanos gap = lastTrigger(*ring.chips[static_cast<std::size_t>(listener)]) - lastTrigger(*ring.chips[0]);
        const bool neighbour = ussim::ringNeighbours(8, 0, listener);
        // What a benchmark would make of it, knowing when chip 0 fired.
        const auto gapOf = [&](int from) { return from == 0 ? std::optional<Nanos>(gap) : std::nullopt; };
        EXPECT_EQ(ussim::classifyEcho(ring.layout, listener, 0, reported, 0.005, gapOf),
                  neighbour ? ussim::EchoKind::Ghost : ussim::EchoKind::Own);
        if (neighbour) {
            const CrosstalkPath& p = *std::find_if(ring.layout.paths.begin(), ring.layout.paths.end(),
                                                   [&](const CrosstalkPath& q) { return q.from == 0 && q.to == listener; });
            EXPECT_NEAR(reported, ussim::ghostMetres(p.metres, gap), ustest::kJitterMetres + 0.001);
            EXPECT_LT(reported, own[0] - 0.05) << "nearer than anything in front of it";
        } else {
            EXPECT_NEAR(reported, own[0], ustest::kJitterMetres + 0.001);
        }
        usclock::pause(10 * kMs);
    }
}

struct Tally {
    int good = 0, ghosts = 0, other = 0;
};

// `cycles` of a group over the ring, each Good reading held against its own chip's
// objects: one matching neither preset's object is a ghost.
Tally cyclesOf(RingRig& ring, ultrasound::Group& group, int cycles) {
    Tally t;
    for (int c = 0; c < cycles; ++c) {
        const std::vector<ultrasound::Reading> readings = group.measure();
        for (std::size_t i = 0; i < readings.size(); ++i) {
            const ultrasound::Reading& r = readings[i];
            if (r.status != ultrasound::Status::Good) {
                ++t.other;
                continue;
            }
            ++t.good;
            const auto& own = ring.layout.chips[i].distance;
            if (std::abs(r.distance - own[static_cast<std::size_t>(r.preset - 1)]) > 0.01) {
                ++t.ghosts;
                EXPECT_LT(r.distance, own[0]) << "member " << i << ": a ghost is nearer than its object";
            }
        }
    }
    return t;
}

// A ring of 8 through the library: fired all staggered, neighbours report each other's
// echoes; by ringSets(8), or one at a time, never, and every reading is its own object's.
TEST(CrosstalkRing, TheRingsSetsAndOneAtATimeShowNoGhostsWhereStaggeredShowsThem) {
    RingRig ring(8);
    std::vector<ultrasound::Member> members;
    for (const auto& c : ring.chips) members.push_back({0, c->path()});
    ultrasound::Error e;
    const auto group = ultrasound::Group::connect(members, {}, &e);
    ASSERT_TRUE(group) << e.message;
    struct Schedule {
        const char* name;
        ultrasound::Firing firing;
        ultrasound::FiringSets sets;
        bool ghosts;
    };
    const Schedule schedules[] = {
        {"staggered", ultrasound::Firing::Staggered, {}, true},
        {"ring sets", ultrasound::Firing::Sets, ultrasound::ringSets(8), false},
        {"one at a time", ultrasound::Firing::OneAtATime, {}, false},
    };
    for (const Schedule& s : schedules) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(group->setFiring(s.firing, s.sets, &e)) << e.message;
        const Tally t = cyclesOf(ring, *group, 20);
        if (s.ghosts) {
            EXPECT_GT(t.ghosts, 20) << "good " << t.good << ", others " << t.other;
        } else {
            EXPECT_EQ(t.ghosts, 0);
            EXPECT_EQ(t.good, 20 * 8) << "others " << t.other;
        }
    }
}

}  // namespace
