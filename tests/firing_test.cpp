// A group's firing schedules on the wire: which members fire together, in what order,
// with members away, and the sets a caller may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ultrasound::Firing;
using ultrasound::FiringSets;
using ultrasound::Group;
using ultrasound::Status;
using ustest::kMs;

namespace {

// What went on the wire, by member: a preset-1 or preset-2 burst, a result request, or
// another frame (a register read that proves a line in step).
enum class Kind { P1, P2, Result, Other };
// Equality covers member and kind but no times, so a whole cycle can be compared with a literal
// list; timing is checked separately.
struct Sent {
    std::size_t member;
    Kind kind;
    bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by argument lookup and uses it in failure messages. The strings are
// indexed by the enumerator's value, so they must keep the order of Kind; a preset-2 burst of
// member 0 prints as P20.
void PrintTo(const Sent& s, std::ostream* os) {
    const char* k[] = {"P1", "P2", "R", "other"};
    *os << k[static_cast<int>(s.kind)] << s.member;
}

struct Write {
    std::size_t member;
    ustest::HostWrite write;
    // The code sits in the second byte of the frame under kCodeMask. A frame shorter than two
    // bytes makes at() throw, which fails the test instead of reading past the end.
    Kind kind() const {
        switch (write.bytes.at(1) & usproto::kCodeMask) {
            case usproto::kPreset1BurstListen: return Kind::P1;
            case usproto::kPreset2BurstListen: return Kind::P2;
            case usproto::kMeasResult: return Kind::Result;
            default: return Kind::Other;
        }
    }
};

// The chips are declared before the group, so the group is destroyed first, while the terminals it
// has open still exist.
struct FiringRig {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::unique_ptr<Group> group;

    // Member i's preset 1 finds its object at preset1[i] (none: preset 2 must try), its
    // preset 2 at 1.2 m plus a centimetre per member, so every reply is its own.
    explicit FiringRig(const std::vector<std::optional<double>>& preset1) {
        std::vector<ultrasound::Member> members;
        for (std::size_t i = 0; i < preset1.size(); ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>(
                ustest::configuredFor(0, ustest::objectsAt(preset1[i], 1.2 + 0.01 * static_cast<double>(i)))));
            // Every member has address 0, since each has a path to itself. Chip i is also group
            // member i, and writes() relies on that to name members.
            members.push_back({0, chips.back()->path()});
        }
        ultrasound::Error e;
        group = Group::connect(members, {}, &e);
        // ASSERT macros cannot be used in a constructor, so a failed connect is thrown and
        // GoogleTest reports the message.
        if (!group) throw std::runtime_error("group failed: " + e.message);
        // Drops the frames of the bring-up, so that writes() starts with the first cycle.
        ustest::clearHostWrites();
    }

    // Each path has its own log, so the logs are joined with the member's index added and then put
    // on one time line by when each write began.
    std::vector<Write> writes() const {
        std::vector<Write> out;
        for (std::size_t i = 0; i < chips.size(); ++i)
            for (const auto& w : ustest::hostWrites(chips[i]->path())) out.push_back({i, w});
        std::sort(out.begin(), out.end(), [](const Write& a, const Write& b) { return a.write.start < b.write.start; });
        return out;
    }
};

// Leaves out the times so that the order alone can be compared with a case's expected wire.
std::vector<Sent> shape(const std::vector<Write>& writes) {
    std::vector<Sent> s;
    for (const Write& w : writes) s.push_back({w.member, w.kind()});
    return s;
}

constexpr Sent P1(std::size_t m) { return {m, Kind::P1}; }
constexpr Sent P2(std::size_t m) { return {m, Kind::P2}; }
constexpr Sent R(std::size_t m) { return {m, Kind::Result}; }

// The wire field is the full expected sequence of one cycle: a missing, extra or swapped frame
// fails the case.
struct ScheduleCase {
    const char* name;
    Firing firing;
    FiringSets sets;
    std::vector<std::optional<double>> preset1;  // each member's object for preset 1
    std::vector<std::size_t> away;               // members unplugged before the cycle
    std::vector<Sent> wire;
};

TEST(Firing, EachScheduleFiresItsSetsInOrderOnTheWire) {
    const std::vector<std::optional<double>> near = {0.30, 0.35, 0.40, 0.45};
    // Member 2's preset 1 finds nothing here, so its preset 2 has to run. With sets {0, 2} and {1,
    // 3} that gives P1(0), P1(2), R(0), R(2), P2(2), R(2), and only then the second set's bursts.
    std::vector<std::optional<double>> thirdFar = near;
    thirdFar[2] = std::nullopt;
    const ScheduleCase cases[] = {
        {"staggered", Firing::Staggered, {}, near, {},
         {P1(0), P1(1), P1(2), P1(3), R(0), R(1), R(2), R(3)}},
        {"one at a time", Firing::OneAtATime, {}, near, {},
         {P1(0), R(0), P1(1), R(1), P1(2), R(2), P1(3), R(3)}},
        {"sets", Firing::Sets, {{0, 2}, {1, 3}}, near, {},
         {P1(0), P1(2), R(0), R(2), P1(1), P1(3), R(1), R(3)}},
        {"sets in the order given", Firing::Sets, {{3, 1}, {2, 0}}, near, {},
         {P1(3), P1(1), R(3), R(1), P1(2), P1(0), R(2), R(0)}},
        {"preset 2 within its set", Firing::Sets, {{0, 2}, {1, 3}}, thirdFar, {},
         {P1(0), P1(2), R(0), R(2), P2(2), R(2), P1(1), P1(3), R(1), R(3)}},
        {"staggered with preset 2", Firing::Staggered, {}, thirdFar, {},
         {P1(0), P1(1), P1(2), P1(3), R(0), R(1), R(2), R(3), P2(2), R(2)}},
        {"a member away", Firing::Sets, {{0, 2}, {1, 3}}, near, {1},
         {P1(0), P1(2), R(0), R(2), P1(3), R(3)}},
        {"a set all away", Firing::Sets, {{0, 2}, {1}, {3}}, near, {1},
         {P1(0), P1(2), R(0), R(2), P1(3), R(3)}},
        {"one at a time, one away", Firing::OneAtATime, {}, near, {0},
         {P1(1), R(1), P1(2), R(2), P1(3), R(3)}},
    };
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because a case may hang up chips and turns reconnection off,
        // and neither is undone.
        FiringRig rig(c.preset1);
        ultrasound::Error e;
        ASSERT_TRUE(rig.group->setFiring(c.firing, c.sets, &e)) << e.message;
        EXPECT_EQ(rig.group->firing(), c.firing);
        // Lost for good: no reconnection opens the path again (another test's terminal may
        // take its number) while the cycle is watched.
        rig.group->setAutoReconnect(false);
        for (const std::size_t i : c.away) rig.chips[i]->hangUp();
        if (!c.away.empty()) {
            // The line is found lost only by using it, so this cycle takes the discovery and the
            // watched one starts with the members already known to be away.
            const auto first = rig.group->measure();  // finds the lines lost
            for (const std::size_t i : c.away) ASSERT_EQ(first[i].status, Status::LineLost);
            for (const std::size_t i : c.away) ASSERT_FALSE(rig.group->sensor(i).connected());
            for (auto& chip : rig.chips) chip->setDistance(1, 1.3);  // moved: no repeat to confirm
            // The discovery cycle's frames must not count towards the expected wire.
            ustest::clearHostWrites();
        }
        const auto started = std::chrono::steady_clock::now();
        const auto readings = rig.group->measure();
        const auto took = std::chrono::steady_clock::now() - started;
        const auto writes = rig.writes();
        EXPECT_EQ(shape(writes), c.wire);
        for (std::size_t i = 0; i < readings.size(); ++i) {
            // A member away still has its entry in the readings, at its own index, with LineLost;
            // the others must be Good in the same cycle.
            const bool away = std::find(c.away.begin(), c.away.end(), i) != c.away.end();
            EXPECT_EQ(readings[i].status, away ? Status::LineLost : Status::Good) << "member " << i;
        }
        // Each result asked no sooner than 1 ms and 6 ms after its own burst (15 ms for
        // preset 2), whatever the schedule.
        for (std::size_t k = 0; k < writes.size(); ++k) {
            if (writes[k].kind() != Kind::Result) continue;
            // Walks back from the request to the nearest earlier write of the same member, which
            // is the burst it asks about. Testing j before the decrement lets the unsigned index
            // stop at 0. In the second R(2) of a preset-2 case the walk stops at P2(2), not at the
            // older P1(2).
            for (std::size_t j = k; j-- > 0;) {
                if (writes[j].member != writes[k].member) continue;
                const usclock::Nanos least = writes[j].kind() == Kind::P2 ? 16 * kMs : 7 * kMs;
                // Measured from the end of the burst's write to the start of the request, with 0.1
                // ms of slack: at least 6.9 ms after preset 1 and 15.9 ms after preset 2.
                EXPECT_GE(writes[k].write.start - writes[j].write.done, least - kMs / 10) << "write " << k;
                break;
            }
        }
        // Staggered keeps its preset-2 pause when nobody needs it; the others do not.
        if (c.firing == Firing::Staggered) {
            // A floor of 25 ms, which the first staggered case reaches only if the preset-2 pause
            // is kept although all four members were found by preset 1.
            EXPECT_GE(took, 4ms + 6ms + 15ms);
        }
    }
}

// The schedules without a list of their own still report sets: Staggered is one set of everybody,
// OneAtATime a set for each member. A given list comes back as given, so {2, 0} is not sorted.
TEST(Firing, TheSetsEachScheduleReports) {
    FiringRig rig({0.3, 0.3, 0.3});
    EXPECT_EQ(rig.group->firing(), Firing::Staggered) << "the default";
    EXPECT_EQ(rig.group->firingSets(), (FiringSets{{0, 1, 2}}));
    ASSERT_TRUE(rig.group->setFiring(Firing::OneAtATime));
    EXPECT_EQ(rig.group->firingSets(), (FiringSets{{0}, {1}, {2}}));
    ASSERT_TRUE(rig.group->setFiring(Firing::Sets, {{2, 0}, {1}}));
    EXPECT_EQ(rig.group->firingSets(), (FiringSets{{2, 0}, {1}}));
    EXPECT_STREQ(ultrasound::firingName(Firing::OneAtATime), "one_at_a_time");
}

TEST(Firing, ABadSetListIsRefusedWithOneLineAndChangesNothing) {
    FiringRig rig({0.3, 0.3, 0.3, 0.3});
    // Starts from a valid schedule that is not the default, so both a partly applied list and a
    // fall back to the default would show below.
    ASSERT_TRUE(rig.group->setFiring(Firing::Sets, {{0, 2}, {1, 3}}));
    struct BadCase {
        Firing firing;
        FiringSets sets;
        const char* says;
    };
    // Four members, 0 to 3, and each entry breaks one rule. The messages count sets from 0 too, so
    // the empty set in the middle of three is set 1.
    const BadCase cases[] = {
        {Firing::Sets, {}, "the sets schedule needs sets"},
        {Firing::Sets, {{0, 1}, {1, 2, 3}}, "sensor 1 is in firing set 0 and in set 1"},
        {Firing::Sets, {{0, 1, 1}, {2, 3}}, "sensor 1 is in firing set 0 twice"},
        {Firing::Sets, {{0, 1, 2}}, "sensor 3 is in no firing set"},
        {Firing::Sets, {{0, 1}, {2, 3, 4}}, "firing set 1 names sensor 4, and the group has 4 (0-3)"},
        {Firing::Sets, {{0, 1}, {}, {2, 3}}, "firing set 1 is empty"},
        {Firing::OneAtATime, {{0, 1}, {2, 3}}, "firing sets are for the sets schedule, not one_at_a_time"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.says);
        ultrasound::Error e;
        EXPECT_FALSE(rig.group->setFiring(c.firing, c.sets, &e));
        EXPECT_EQ(e.code, ultrasound::ErrorCode::BadArgument);
        EXPECT_EQ(e.message, c.says);
        ultrasound::Error before;  // as a caller checks before any group exists
        // The free function gets the member count in place of a group and must refuse with the
        // same words.
        EXPECT_FALSE(ultrasound::checkFiring(c.firing, c.sets, 4, &before));
        EXPECT_EQ(before.message, c.says);
        // Checked after every refusal, as all the cases share one group and a change let in by one
        // would carry over to the next.
        EXPECT_EQ(rig.group->firing(), Firing::Sets);
        EXPECT_EQ(rig.group->firingSets(), (FiringSets{{0, 2}, {1, 3}}));
    }
}

TEST(Firing, RingSetsHoldOnlyMembersAQuarterTurnApart) {
    struct RingCase {
        std::size_t n;
        FiringSets sets;
    };
    // With 5 members the step is 72 degrees: 0 and 2 are 144 apart, but 4 is only 72 from 0 and
    // from 3, so it fires alone. With 8 the step is 45, and every second member is exactly 90
    // apart.
    const RingCase cases[] = {
        {0, {}},
        {1, {{0}}},
        {4, {{0, 1, 2, 3}}},
        {5, {{0, 2}, {1, 3}, {4}}},
        {6, {{0, 2, 4}, {1, 3, 5}}},
        {8, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
        {12, {{0, 3, 6, 9}, {1, 4, 7, 10}, {2, 5, 8, 11}}},
    };
    for (const RingCase& c : cases) EXPECT_EQ(ultrasound::ringSets(c.n), c.sets) << c.n;
    for (std::size_t n = 1; n <= 24; ++n) {
        SCOPED_TRACE(n);
        std::vector<int> seen(n);
        for (const auto& set : ultrasound::ringSets(n))
            for (const std::size_t a : set) {
                ++seen.at(a);
                for (const std::size_t b : set) {
                    // The angle the long way round counts as its complement: of 8 members, 0 and 6
                    // differ by 270 degrees, which the minimum below turns into 90.
                    const double degrees = std::abs(static_cast<double>(a) - static_cast<double>(b)) * 360.0 / n;
                    if (a != b) {
                        EXPECT_GE(std::min(degrees, 360.0 - degrees), 90.0 - 1e-9) << a << " and " << b;
                    }
                }
            }
        // A member left out counts 0 and one used twice counts 2, so n entries equal to 1 prove
        // that the sets split the ring exactly.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n)) << "each member once";
    }
}

}  // namespace
