// ultrasound::Group against simulated chips: each member's own reading in one cycle, a
// failing or refused member at the start, and a member unplugged and brought back while
// the others are measured on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>

#include "support.h"

using namespace std::chrono_literals;
using ultrasound::ErrorCode;
using ultrasound::Group;
using ultrasound::Member;
using ultrasound::Reading;
using ultrasound::Status;
using ustest::kMs;
using ustest::objectsAt;

namespace {

using Clock = std::chrono::steady_clock;
// In metres, and smaller than the distances the objects are moved by in the tests that use it, so
// a reading left over from before a move fails.
constexpr double kTolerance = 0.01;

// Chips that hold their members' settings, each with objects of its own, and a group on
// them (preset 1's objects stay within the 0.70 m its chip listens for).
struct GroupRig {
    // Declared before the group so that it is destroyed after it: the sensors let go of their
    // lines while the chips still exist.
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::unique_ptr<Group> group;

    // The two vectors run in parallel: scenes[i] belongs to positions[i], so scenes must be at
    // least as long.
    GroupRig(const std::vector<int>& positions, const std::vector<ussim::ChipOptions>& scenes) {
        std::vector<Member> members;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>(ustest::configuredFor(positions[i], scenes[i])));
            members.push_back({positions[i], chips.back()->path()});
        }
        ultrasound::Error e;
        group = Group::connect(members, {}, &e);
        // A constructor cannot use ASSERT_, which returns from the function. The exception ends
        // the test instead, and GoogleTest reports its message.
        if (!group) throw std::runtime_error("group failed: " + e.message);
    }
};

TEST(GroupReading, EachMemberGivesItsOwnPresetsDistanceInTheOrderGiven) {
    struct MemberCase {
        int position;
        std::optional<double> preset1, preset2;  // its objects
        Status status;
        int preset;
    };
    // At position 2 an object at 0.8 m is past preset 1's 0.70 m, so preset 2 decides: it hears
    // 1.3 m but not 1.5 m, as its limit is 1.41 m. The table leaves room for the moves below: 1.3
    // m grows to at most 1.38 m and still counts as heard.
    const MemberCase cases[] = {
        {0, 0.35, 0.9, Status::Good, 1},
        {3, 0.5, 1.0, Status::Good, 1},
        {10, std::nullopt, 1.1, Status::Good, 2},
        {1, std::nullopt, std::nullopt, Status::NoEcho, 2},
        // Beyond what preset 1 hears (0.70 m); preset 2 hears 1.41 m at position 2.
        {2, 0.8, 1.3, Status::Good, 2},
        {2, 0.8, 1.5, Status::NoEcho, 2},
    };
    std::vector<int> positions;
    std::vector<ussim::ChipOptions> scenes;
    for (const MemberCase& c : cases) {
        positions.push_back(c.position);
        scenes.push_back(objectsAt(c.preset1, c.preset2));
    }
    GroupRig rig(positions, scenes);
    ASSERT_EQ(rig.group->size(), std::size(cases));
    // Checked before the first cycle: the order of the members and their being at home come from
    // connect alone.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rig.group->sensor(i).position(), cases[i].position);
        EXPECT_EQ(rig.group->sensor(i).device(), rig.chips[i]->path());
        EXPECT_FALSE(rig.group->away(i));
        EXPECT_FALSE(rig.group->awayReason(i).has_value()) << "at home";
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Gives 0, 0.04 and 0.08 m, each step four times the tolerance.
        const double moved = 0.04 * cycle;  // every object, so that no cycle repeats the one before
        // A missing object stays missing; only real distances are shifted.
        auto at = [&](std::optional<double> base) { return base ? std::optional(*base + moved) : std::nullopt; };
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            rig.chips[i]->setDistance(0, at(cases[i].preset1));
            rig.chips[i]->setDistance(1, at(cases[i].preset2));
        }
        const std::vector<Reading> r = rig.group->measure();
        ASSERT_EQ(r.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE("member " + std::to_string(i));
            const MemberCase& c = cases[i];
            EXPECT_STREQ(ultrasound::statusName(r[i].status), ultrasound::statusName(c.status));
            EXPECT_EQ(r[i].preset, c.preset);
            // The distance expected is that of the preset which answered. For the third member in
            // the last cycle that is preset 2's 1.1 m plus 0.08 m, so 1.18 m.
            const auto object = c.status == Status::Good ? at(c.preset == 1 ? c.preset1 : c.preset2) : std::nullopt;
            EXPECT_NEAR(r[i].distance, object.value_or(0.0), kTolerance);  // no echo: no distance
        }
    }
}

TEST(GroupReading, AMemberWhoseTriggersAreAllLostIsNoGoodReadingAndTheOthersAre) {
    GroupRig rig({0, 0}, {objectsAt(0.4, 1.0), objectsAt(0.6, 1.1)});
    // This cycle gives both chips a finished result; without one there would be nothing old for
    // member 0 to repeat later.
    ASSERT_EQ(rig.group->measure()[0].status, Status::Good);
    rig.chips[0]->setDistance(0, 0.55);  // moved since: a repeat of the last result shows
    rig.chips[1]->setDistance(0, 0.45);
    // Both codes are dropped on chip 0 so that neither preset starts a new measurement there,
    // while chip 1 is left alone. With "always" the faults last through both cycles.
    rig.chips[0]->inject(*ussim::parseFault("drop,code=0,always"));
    rig.chips[0]->inject(*ussim::parseFault("drop,code=1,always"));
    for (int cycle = 0; cycle < 2; ++cycle) {
        const auto r = rig.group->measure();
        EXPECT_EQ(r[0].status, Status::BadReply) << "member 0 read " << r[0].distance << " m";
        EXPECT_EQ(r[1].status, Status::Good);
        EXPECT_NEAR(r[1].distance, 0.45, kTolerance);
    }
}

TEST(GroupReading, MovingObjectsGiveFreshDistancesEveryCycle) {
    std::vector<ussim::ChipOptions> scenes(2);
    scenes[0].sweep = ussim::Sweep{0.3, 1.0, 2.0, 0.0, 0.25};
    scenes[1].sweep = ussim::Sweep{0.3, 1.0, 1.5, 0.5, -0.1};
    GroupRig rig({0, 10}, scenes);
    std::vector<int> good(2);
    // Starting values outside the expected range, so the first good reading replaces both. Without
    // a good reading the span would be negative and the last check would fail.
    std::vector<double> nearest(2, 10.0), farthest(2, 0.0);
    const usclock::Deadline end(1500 * kMs);
    while (!end.expired()) {
        // Taken before the request, so that followsScene can judge the reading against where the
        // object was from this moment on.
        const auto asked = Clock::now();
        const auto r = rig.group->measure();
        for (std::size_t i = 0; i < 2; ++i) {
            // A cycle without a good reading is left out here; the minimum of ten below keeps the
            // test from passing on too few.
            if (r[i].status != Status::Good) continue;
            ++good[i];
            EXPECT_TRUE(ustest::followsScene(*rig.chips[i], r[i], asked)) << "member " << i;
            nearest[i] = std::min(nearest[i], r[i].distance);
            farthest[i] = std::max(farthest[i], r[i].distance);
        }
        usclock::pause(10 * kMs);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_GE(good[i], 10) << "member " << i;
        // A member repeating one distance would have a span of 0.
        EXPECT_GT(farthest[i] - nearest[i], 0.4) << "member " << i << " followed its object";
    }
}

TEST(GroupReading, TheAirTemperatureReachesEveryMemberAndIsRefusedOutsideItsRange) {
    GroupRig rig({0, 0}, {objectsAt(0.3, 1.0), objectsAt(0.5, 1.1)});
    struct TempCase {
        double celsius;
        bool taken;
        double speed;  // every member's after it
    };
    // The order matters: the refused values follow an accepted 0 degrees, so the speed must stay
    // at that row's value. The last row shows that a valid temperature is still taken after
    // refusals.
    const TempCase cases[] = {
        {0.0, true, ultrasound::kSpeedOfSoundAt0C},
        {ultrasound::kMaxAirTemperature + 1, false, ultrasound::kSpeedOfSoundAt0C},
        {ultrasound::kMinAirTemperature - 1, false, ultrasound::kSpeedOfSoundAt0C},
        {std::nan(""), false, ultrasound::kSpeedOfSoundAt0C},
        {35.0, true, ultrasound::speedOfSoundAt(35.0)},
    };
    // Five steps of 0.03 m bring the objects to 0.45 m and 0.65 m at most, still within the 0.70 m
    // of preset 1.
    constexpr double kBase[] = {0.3, 0.5};
    double moved = 0;
    for (const TempCase& c : cases) {
        SCOPED_TRACE(c.celsius);
        EXPECT_EQ(rig.group->setAirTemperature(c.celsius), c.taken);
        moved += 0.03;  // so that each cycle's readings are fresh ones
        for (std::size_t i = 0; i < 2; ++i) rig.chips[i]->setDistance(0, kBase[i] + moved);
        const auto r = rig.group->measure();
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(rig.group->sensor(i).speedOfSound(), c.speed, 1e-9);
            ASSERT_EQ(r[i].status, Status::Good);
            const double metres = kBase[i] + moved;
            // The echo time is there and back, in microseconds, so it is halved in whole numbers
            // before the speed is applied: 2001 us becomes 1000 us, which at 340 m/s is 0.34 m.
            // The simulated echo is computed from the distance alone, so the reading follows the
            // speed the group was given.
            EXPECT_NEAR(r[i].distance, (ussim::echoTimeUs(metres) >> 1) * 1e-6 * c.speed, 0.002);
        }
    }
}

// ---- Connect -------------------------------------------------------------------------

TEST(GroupConnect, AFailingMemberFailsTheGroupNamingItAndReleasesTheOthers) {
    // Each chip already holds the settings of the position it is connected at below.
    ussim::SimChip a(ustest::configuredFor(0)), b(ustest::configuredFor(1));
    struct FailCase {
        const char* name;
        std::vector<Member> members;
        ErrorCode code;
        int systemError;
        std::vector<std::string> named;  // in the message
    };
    // The missing device stands between two good ones, so members on both sides of it have to be
    // released. Members are counted from 0 in the message, which makes the middle one "sensor 1".
    const FailCase cases[] = {
        {"a missing device",
         {{0, a.path()}, {3, "/nonexistent/ttyUSB7"}, {1, b.path()}},
         ErrorCode::OpenFailed,
         ENOENT,
         {"sensor 1", "position 3", "/nonexistent/ttyUSB7"}},
        // Two sensors on one line would answer each other's requests.
        {"one device twice", {{0, a.path()}, {1, a.path()}, {1, b.path()}}, ErrorCode::InUse, EBUSY, {a.path()}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        ultrasound::Error e;
        EXPECT_EQ(Group::connect(c.members, {}, &e), nullptr);
        EXPECT_EQ(e.code, c.code) << e.message;
        EXPECT_EQ(e.systemError, c.systemError);
        for (const std::string& part : c.named) EXPECT_NE(e.message.find(part), std::string::npos) << e.message;
        // Released: each comes up again at once.
        EXPECT_TRUE(ultrasound::Sensor::connect(0, a.path()));
        // Each temporary sensor is destroyed at the end of its statement, so both lines are free
        // again for the next case.
        EXPECT_TRUE(ultrasound::Sensor::connect(1, b.path()));
    }
}

TEST(GroupConnect, APositionWithoutSettingsOrNoMemberIsRefusedBeforeAnyDeviceIsOpened) {
    ussim::SimChip a, b;
    // Counted after the chips are made, as they hold descriptors of their own.
    const int before = ustest::openDescriptors();
    // Besides an unlisted number, values that would change if narrowed to one byte: 300 would
    // become 44 and -1 would become 255.
    for (int position : {300, -1, 4}) {
        SCOPED_TRACE(position);
        ultrasound::Error e;
        // The valid member comes first: opening members one by one before checking them all would
        // leave frames in chip a's log, or a descriptor open.
        EXPECT_EQ(Group::connect({{0, a.path()}, {position, b.path()}}, {}, &e), nullptr);
        EXPECT_EQ(e.code, ErrorCode::BadArgument);
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("position " + std::to_string(position)), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("sensor 1"), std::string::npos) << e.message;
    }
    ultrasound::Error e;
    EXPECT_EQ(Group::connect({}, {}, &e), nullptr);
    EXPECT_EQ(e.code, ErrorCode::BadArgument);
    EXPECT_TRUE(a.frames().empty());
    EXPECT_TRUE(b.frames().empty());
    EXPECT_EQ(ustest::openDescriptors(), before);
}

TEST(GroupConnect, WithoutRequireAllAMemberDownAtTheStartIsAwayWithItsReasonUntilItComes) {
    char tmpl[] = "/tmp/ultrasound-api-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    // Connect gets a path that does not exist yet; the link is created further down, while the
    // group is already measuring.
    const std::string lateLink = dir / "late";  // the adapter enumerates after the start
    ussim::SimChip present(ustest::configuredFor(0, objectsAt(0.6, 1.0)));
    ussim::SimChip late(ustest::configuredFor(10, objectsAt(0.45, 1.0)));
    ultrasound::Options o;
    o.timeout = 500ms;
    o.retryEvery = 200ms;
    o.requireAll = false;
    // Member 0 is there, member 1 comes later and member 2 has an empty device. With requireAll
    // off, connect must still return a group.
    const auto group = Group::connect({{0, present.path()}, {10, lateLink}, {1, ""}}, o);
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->away(0));
    EXPECT_FALSE(group->awayReason(0).has_value());
    struct AwayCase {
        std::size_t member;
        ErrorCode code;
        std::string device;
    };
    for (const AwayCase& c : {AwayCase{1, ErrorCode::OpenFailed, lateLink}, AwayCase{2, ErrorCode::NoDevice, ""}}) {
        SCOPED_TRACE(c.member);
        EXPECT_TRUE(group->away(c.member));
        const auto why = group->awayReason(c.member);
        ASSERT_TRUE(why);
        EXPECT_EQ(why->code, c.code) << why->message;
        EXPECT_EQ(why->device, c.device);
    }
    // A member that is away keeps its place in the result, so the indices stay those of the list
    // given to connect.
    auto r = group->measure();
    EXPECT_EQ(r[0].status, Status::Good);
    EXPECT_EQ(r[1].status, Status::LineLost);
    EXPECT_EQ(r[2].status, Status::LineLost);

    // From here on a retry can open the device. Nothing else is called for it: going on measuring
    // is enough to bring the member in.
    std::filesystem::create_symlink(late.path(), lateLink);
    const usclock::Deadline end(3000 * kMs);
    while (!end.expired() && r[1].status != Status::Good) r = group->measure();
    EXPECT_EQ(r[1].status, Status::Good);
    EXPECT_NEAR(r[1].distance, 0.45, kTolerance);
    EXPECT_FALSE(group->away(1));
    EXPECT_FALSE(group->awayReason(1).has_value());
    EXPECT_TRUE(group->away(2)) << "an empty device never comes";
    // Removes the link itself and not the terminal it points to.
    std::filesystem::remove_all(dir);
}

// ---- Riding out an unplug ----------------------------------------------------------

TEST(GroupReconnect, AnUnpluggedMemberIsAwayWithItsReasonWhileTheOthersMeasureThenBack) {
    constexpr double kMetres[] = {0.3, 0.45, 0.6};  // preset 1's; preset 2's 0.6 m beyond
    std::vector<std::unique_ptr<ustest::LinkedChip>> chips;
    std::vector<Member> members;
    for (double m : kMetres) {
        chips.push_back(std::make_unique<ustest::LinkedChip>(ustest::configuredFor(0, objectsAt(m, m + 0.6))));
        // Given by link and not by path, because the chip may come back under another path and the
        // link then follows it.
        members.push_back({0, chips.back()->link});
    }
    ultrasound::Options o;
    o.timeout = 1000ms;
    o.retryEvery = 200ms;
    ultrasound::Error e;
    const auto group = Group::connect(members, o, &e);
    ASSERT_TRUE(group) << e.message;
    // All three must work before the unplug, so that what happens to member 1 afterwards is due to
    // the unplug.
    for (const Reading& r : group->measure()) ASSERT_EQ(r.status, Status::Good);

    chips[1]->chip.unplug(1.0);
    chips[1]->chip.setDistance(0, 0.65);  // it moves while its sensor is away
    chips[1]->chip.setDistance(1, 1.25);
    const usclock::Nanos pulled = usclock::now();
    bool sawAway = false;
    std::vector<Reading> r;
    const usclock::Deadline end(6000 * kMs);
    while (!end.expired()) {
        r = group->measure();
        // The other two are checked in each pass, so a reconnection attempt that held up or
        // spoiled their cycle would show.
        for (std::size_t i : {0u, 2u}) {
            EXPECT_EQ(r[i].status, Status::Good) << "member " << i << " missed a cycle";
            EXPECT_NEAR(r[i].distance, kMetres[i], kTolerance);
        }
        // Leaves before the next check: until its first good reading member 1 may report nothing
        // but LineLost.
        if (r[1].status == Status::Good) break;
        EXPECT_EQ(r[1].status, Status::LineLost);
        if (group->away(1)) {
            sawAway = true;
            // "line lost" before the first attempt ends; then that attempt's error: the
            // link is gone with its adapter.
            const auto why = group->awayReason(1);
            ASSERT_TRUE(why);
            EXPECT_TRUE(why->code == ErrorCode::LineLost || why->code == ErrorCode::OpenFailed)
                << ultrasound::errorCodeName(why->code) << ": " << why->message;
            EXPECT_EQ(why->device, chips[1]->link);
        }
    }
    EXPECT_TRUE(sawAway);
    ASSERT_EQ(r[1].status, Status::Good) << "never came back";
    // The line was down for a second, so an earlier good reading could not have come from the
    // returned chip.
    EXPECT_GE(usclock::now() - pulled, 1000 * kMs);
    EXPECT_NEAR(r[1].distance, 0.65, kTolerance) << "a reading from before the unplug";
    EXPECT_FALSE(group->away(1));
    EXPECT_FALSE(group->awayReason(1).has_value());
    EXPECT_TRUE(group->sensor(1).connected());
}

TEST(GroupReconnect, OnlyWhileReconnectionIsOnAndWithTheOptionsLastGiven) {
    struct OptionCase {
        const char* name;
        std::function<void(Group&)> set;
        bool back;
        std::size_t burns;  // of the member's chip while it is brought back
    };
    ultrasound::Options always;
    always.retryEvery = 100ms;
    always.burn = ultrasound::Burn::Always;
    // The first case shows that turning reconnection off keeps the member lost. The second shows
    // that it can be turned on again with a new period, and the third that the options given last,
    // here the burn, are used for the reconnection.
    const OptionCase cases[] = {
        {"turned off", [](Group& g) { g.setAutoReconnect(false); }, false, 0},
        {"off, then on with its own period",
         [](Group& g) {
             g.setAutoReconnect(false);
             g.setAutoReconnect(true, 100ms);
         },
         true, 0},
        {"from options that burn always", [&](Group& g) { g.setReconnection(always); }, true, 1},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ustest::LinkedChip a(ustest::configuredFor(0, objectsAt(0.5, 1.0))), b(ustest::configuredFor(0, objectsAt(0.6, 1.0)));
        ultrasound::Options o;
        // Far longer than the 3 s allowed below, so a member that returns in time proves that the
        // new period is in force.
        o.retryEvery = 30s;  // what the change replaces
        const auto group = Group::connect({{0, a.link}, {0, b.link}}, o);
        ASSERT_TRUE(group);
        c.set(*group);
        const std::string old = b.chip.path();
        b.chip.unplug(0.2);
        EXPECT_EQ(group->measure()[1].status, Status::LineLost);
        // A member counts as away only while the group is trying to bring it back. With
        // reconnection off it reports LineLost without being away.
        EXPECT_EQ(group->away(1), c.back);
        ASSERT_TRUE(b.chip.waitForNewPath(old, 3000 * kMs));
        // Clears the log so that the burns counted at the end are those of the reconnection.
        b.chip.clearLog();
        // The case that must not come back runs its full second to show that; the others stop at
        // the first good reading.
        const usclock::Deadline end((c.back ? 3000 : 1000) * kMs);
        std::vector<Reading> r;
        // Runs at least once, so that r is filled before its members are read.
        do {
            r = group->measure();
            EXPECT_EQ(r[0].status, Status::Good);
        } while (!end.expired() && r[1].status != Status::Good);
        EXPECT_EQ(r[1].status == Status::Good, c.back) << ultrasound::statusName(r[1].status);
        // Holds in every case: the member is either back or was never treated as away.
        EXPECT_FALSE(group->away(1));
        // The chip already holds its settings, so a burn is expected only where the options demand
        // one.
        EXPECT_EQ(ustest::burnsOf(b.chip), c.burns);
    }
}

}  // namespace
