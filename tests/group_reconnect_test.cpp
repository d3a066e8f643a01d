// A group that brings lost members back in the background while the others keep
// their cycle: unplugs, silent returns, late devices, and the group's end mid-way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ustest::kMs;
using ustest::StdoutCapture;

namespace {

// The lines the library printed, kept for the test to look at.
class Lines {
public:
    // The handler keeps a pointer to this object, so the object has to stay where it is for as
    // long as the handler is set.
    Lines() {
        UltraSoundLog::setHandler([this](const UltraSoundLogLine& l) {
            // Lines can come from a reconnecting thread while the test's thread counts them, so
            // both sides take the lock.
            std::lock_guard lock(mu_);
            lines_.emplace_back(l.text);
        });
    }
    // An empty handler replaces the one above, so that a later line does not reach a destroyed
    // object.
    ~Lines() { UltraSoundLog::setHandler({}); }
    // Counts lines, not occurrences: a line that holds the part twice adds one.
    long count(const std::string& part) const {
        std::lock_guard lock(mu_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// A directory for the chips' stable links, as udev rules give them.
struct LinkDir {
    std::string path;
    LinkDir() {
        // mkdtemp writes the chosen name over the Xs, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/ultrasound-group-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the links with the directory; remove_all does not follow a link to what it points
    // at.
    ~LinkDir() { std::filesystem::remove_all(path); }
};

using ustest::LinkedChip;

ussim::ChipOptions objectAt(double metres) {
    ussim::ChipOptions o;
    o.distance = {metres, metres};
    return o;
}

// Four chips behind stable links and a group that reconnects every 200 ms. The chips are declared
// first, so the group goes before the terminals it uses.
struct Ring : testing::Test {
    static constexpr std::chrono::milliseconds kRetry{200};
    // The distances are 0.3 m apart, so a reading within 0.01 m also tells which chip answered.
    static constexpr double kMetres[] = {0.4, 0.7, 1.0, 1.3};
    std::vector<std::unique_ptr<LinkedChip>> chips;
    std::unique_ptr<UltraSoundGroup> group;

    // Done here and not in a constructor so that a failed connect can stop the test with
    // ASSERT_TRUE.
    void SetUp() override {
        std::vector<std::pair<unsigned char, std::string>> list;
        for (int i = 0; i < 4; ++i) {
            chips.push_back(std::make_unique<LinkedChip>(objectAt(kMetres[i])));
            list.emplace_back(0, chips.back()->link);
        }
        UltraSoundConnectOptions o;
        o.timeout = 1000ms;
        o.autoReconnect = true;
        o.retryEvery = kRetry;
        UltraSoundError e;
        StdoutCapture quiet;
        group = UltraSoundGroup::connect(list, o, &e);
        ASSERT_TRUE(group) << e.message;
    }

    // Cycles until `done` holds for a cycle's readings or `limit` passes; every cycle's
    // readings and time.
    struct Cycle {
        std::vector<UltraSoundReading> readings;
        usclock::Nanos took;
    };
    // The limit is looked at only between cycles, so the last cycle may run past it. The last
    // entry is the one that met `done`, or else the last one tried; callers read back(), which
    // needs a limit long enough for one cycle.
    std::vector<Cycle> cycleUntil(const std::function<bool(const std::vector<UltraSoundReading>&)>& done,
                                  usclock::Nanos limit) {
        std::vector<Cycle> out;
        const usclock::Deadline end(limit);
        while (!end.expired()) {
            const usclock::Nanos start = usclock::now();
            auto r = group->measure();
            out.push_back({r, usclock::now() - start});
            if (done(r)) break;
        }
        return out;
    }
    // True for an empty list as well, so it says something only about readings that a group with
    // members returned.
    static bool allGood(const std::vector<UltraSoundReading>& r) {
        return std::all_of(r.begin(), r.end(), [](const UltraSoundReading& x) { return x.valid(); });
    }
};

TEST_F(Ring, UnpluggedMembersComeBackWhileTheOthersMeasureEveryCycle) {
    struct Case {
        const char* name;
        std::vector<int> unplugged;
        int times;
    };
    const Case cases[] = {{"one member for 2 s", {1}, 1}, {"the same member three times", {2}, 3},
                          {"two members at once", {0, 3}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.times; ++round) {
            // The single losses last 2 s, long enough for several failed attempts at 200 ms. The
            // repeated one lasts 0.5 s a round, to show that a second and third loss are handled
            // like the first.
            const double away = c.times == 1 ? 2.0 : 0.5;
            // New for each round, so the counts below are for one loss and not for the rounds
            // before it.
            Lines lines;
            for (int i : c.unplugged) chips[i]->chip.unplug(away);
            const usclock::Nanos pulled = usclock::now();
            const auto cycles = cycleUntil(allGood, static_cast<usclock::Nanos>(away * 1e9) + 5000 * kMs);
            ASSERT_TRUE(allGood(cycles.back().readings)) << "not every member came back";
            const usclock::Nanos backAfter = usclock::now() - pulled;
            // Back within retryEvery and a bring-up (no burn: the EEPROM kept its image).
            EXPECT_GE(backAfter, static_cast<usclock::Nanos>(away * 1e9));
            // For 2 s away, the first cycle with everybody good must end between 2.0 and 3.5 s
            // after the unplugging.
            EXPECT_LT(backAfter, static_cast<usclock::Nanos>(away * 1e9) + 1500 * kMs);

            std::vector<usclock::Nanos> times;
            for (const Cycle& cy : cycles) {
                times.push_back(cy.took);
                for (int i = 0; i < 4; ++i) {
                    const bool lost = std::count(c.unplugged.begin(), c.unplugged.end(), i) > 0;
                    const UltraSoundReading& r = cy.readings[static_cast<std::size_t>(i)];
                    if (!lost) {
                        // The members still plugged in must be valid in every cycle, including the
                        // one that finds the loss and the one in which the lost member joins
                        // again.
                        EXPECT_TRUE(r.valid()) << "member " << i << " missed a cycle: " << UltraSoundStatusName(r.status);
                    } else if (r.valid()) {
                        // While away the lost member's readings are not judged, but once valid
                        // they must show its own distance, so the link led back to the same chip.
                        EXPECT_NEAR(r.distance, kMetres[i], 0.01);
                    }
                }
            }
            std::vector<usclock::Nanos> sorted = times;
            std::sort(sorted.begin(), sorted.end());
            // The median stands for a normal cycle on this machine, and the slowest is held
            // against it: with a median of 30 ms the slowest may take up to 55 ms.
            const usclock::Nanos median = sorted[sorted.size() / 2];
            // The cycle never waits on a reconnection (generous: the machines are noisy).
            EXPECT_LT(sorted.back(), median * 3 / 2 + 10 * kMs);
            for (int i : c.unplugged) {
                const std::string about = "sensor 0 on " + chips[i]->link + ": ";
                // One line for the loss and one for the return, however many attempts lie between
                // them. The 0.2 s is kRetry as the library prints it.
                EXPECT_EQ(lines.count(about + "line lost, reconnecting every 0.2 s"), 1);
                EXPECT_EQ(lines.count(about + "back after "), 1);
            }
            EXPECT_EQ(lines.count("Test Connection"), 0) << "no line per attempt";
        }
    }
}

TEST_F(Ring, EveryMemberAwayReturnsAtOnceAndSpendsNoCpu) {
    // Three seconds outlast the two that are watched, so no member returns while the time and the
    // CPU are measured.
    for (auto& c : chips) c->chip.unplug(3.0);
    group->measure();  // finds them lost
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(group->away(i));
    // RUSAGE_SELF adds up all threads of the process, so a reconnecting thread that spins would
    // show here.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const usclock::Nanos start = usclock::now();
    usclock::Nanos slowest = 0;
    while (usclock::now() - start < 2000 * kMs) {
        const usclock::Nanos t = usclock::now();
        const auto r = group->measure();
        // Times the call alone; the caller's own pause comes after it and is not counted.
        slowest = std::max(slowest, usclock::now() - t);
        for (const auto& x : r) EXPECT_EQ(x.status, UltraSoundStatus::LineLost);
        usclock::pause(100 * kMs);  // a caller at 10 Hz
    }
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const rusage& u) {
        // User and system time together, in microseconds. The limit of 100,000 over 2 s is a
        // twentieth of one core.
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    EXPECT_LT(slowest, 5 * kMs) << "measure() waits on nothing";
    EXPECT_LT(us(after) - us(before), 100'000) << "the process, reconnecting threads included, over 2 s";  // ~1 ms
    EXPECT_EQ(group->awayReason(0).code, UltraSoundErrorCode::OpenFailed);  // the link is gone meanwhile
}

TEST_F(Ring, AChipThatComesBackSilentIsTriedAgainAfterItsTimeOut) {
    chips[1]->chip.unplug(0.3);
    // Back, but its first three connection tests go unanswered: at 0, 500 and 1000 ms
    // of the attempt, so the attempt's 1 s time-out ends it and the next one succeeds.
    chips[1]->chip.inject(*ussim::parseFault("silent:3,code=9"));
    const usclock::Nanos pulled = usclock::now();
    const auto cycles = cycleUntil(allGood, 8000 * kMs);
    ASSERT_TRUE(allGood(cycles.back().readings));
    // 300 ms unplugged and the full 1000 ms of the attempt that gets no answer. An earlier return
    // would mean that the silent attempt was cut short or never made.
    EXPECT_GE(usclock::now() - pulled, 1300 * kMs);
    // The three unanswered tests, and the one of the next attempt that found it.
    std::size_t tests = 0;
    for (const auto& f : ustest::framesOf(chips[1]->chip, usproto::kRegisterRead))
        tests += f.bytes.at(2) == usproto::kStatusRegister;
    EXPECT_GE(tests, 4u);
}

TEST_F(Ring, DestroyedMidReconnectItEndsAtOnceAndLetsEveryPortGo) {
    // The chip never answers again, so once its line is back the attempt hangs in the connection
    // test until its time-out.
    chips[2]->chip.inject(*ussim::parseFault("silent:1000000,always"));
    chips[2]->chip.unplug(0.05);
    const int before = ustest::openDescriptors();
    group->measure();
    ASSERT_TRUE(group->away(2));
    // The chip is back after 50 ms and the retry comes within 200 ms, so at 300 ms an attempt is
    // under way with most of its 1 s time-out still to run.
    usclock::pause(300 * kMs);  // in its connection test now
    const usclock::Nanos t = usclock::now();
    group.reset();
    EXPECT_LT(usclock::now() - t, 1000 * kMs);  // 50 ms on a quiet machine
    // Counted before the loss was found; with the group gone its ports must be closed, so fewer
    // descriptors are open.
    EXPECT_LT(ustest::openDescriptors(), before);
    for (auto& c : chips) {
        // This one cannot be proved free by connecting, since it answers nothing; its port is
        // opened raw after the loop instead.
        if (&c->chip == &chips[2]->chip) continue;  // silent for good
        UltraSoundError e;
        std::unique_ptr<UltraSound> again;
        {
            StdoutCapture quiet;
            UltraSoundConnectOptions o;
            o.timeout = 1000ms;
            again = UltraSound::connect(0, c->link, o, &e);
        }
        EXPECT_TRUE(again) << e.message;
    }
    ustest::RawPort free(chips[2]->link);  // let go, or it would be in use
}

TEST(GroupStart, MembersThatFailTheirFirstBringUpJoinWhenTheyCanWithoutRequireAll) {
    LinkDir dir;
    LinkedChip present(objectAt(0.6));
    ussim::SimChip late;
    // The chip runs already but its link does not exist yet, so opening it fails as for an adapter
    // that is not plugged in.
    const std::string lateLink = dir.path + "/late";  // enumerates after the start
    UltraSoundConnectOptions o;
    o.timeout = 500ms;
    o.retryEvery = 200ms;
    o.autoReconnect = true;
    o.requireAll = false;
    Lines lines;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        // One member that comes up, one whose link is missing and one with no device named. The
        // last two fail for different reasons, and awayReason must keep them apart by member.
        group = UltraSoundGroup::connect({{0, present.link}, {10, lateLink}, {1, ""}}, o);
    }
    ASSERT_TRUE(group);
    EXPECT_FALSE(group->away(0));
    EXPECT_TRUE(group->away(1));
    EXPECT_TRUE(group->away(2));
    EXPECT_EQ(group->awayReason(1).code, UltraSoundErrorCode::OpenFailed);
    EXPECT_EQ(group->awayReason(2).code, UltraSoundErrorCode::NoDevice);
    // The line names the sensor by its address, 10, while the calls above use its place in the
    // group, 1.
    EXPECT_EQ(lines.count("[ERROR] sensor 10: " + lateLink + ": No such file or directory; trying again every 0.2 s"), 1);
    // Set while member 1 has no connection, so the group must keep the value and hand it over at
    // the join; the speed of sound checked below is the one for 30 degrees.
    group->setAirTemperature(30.0);  // given to the late one when it joins
    auto r = group->measure();
    EXPECT_TRUE(r[0].valid());
    EXPECT_EQ(r[1].status, UltraSoundStatus::LineLost);
    EXPECT_EQ(r[2].status, UltraSoundStatus::LineLost);

    // From here the next attempt, at most about 200 ms away, can open the path.
    std::filesystem::create_symlink(late.path(), lateLink);
    const usclock::Deadline end(3000 * kMs);
    while (!end.expired() && !r[1].valid()) r = group->measure();
    ASSERT_TRUE(r[1].valid()) << group->awayReason(1).message;
    EXPECT_NEAR(group->sensor(1).speedOfSound(), UltraSound::kSpeedOfSoundAt0C + 30 * UltraSound::kSpeedOfSoundPerDegree, 1e-9);
    EXPECT_TRUE(group->away(2)) << "an empty device never comes";
    // The single line belongs to the member that was present. The late one joined in the
    // background, and that prints no connection test.
    EXPECT_EQ(lines.count("Test Connection"), 1) << "the first bring-ups only";

    // With requireAll, the default, the same failure fails the connect.
    o.requireAll = true;
    StdoutCapture quiet;
    EXPECT_FALSE(UltraSoundGroup::connect({{0, present.link}, {1, ""}}, o));
}

TEST(GroupStart, AMemberDownAtTheStartIsTriedAgainAfterRetryEveryAndOnlyWithAutoReconnect) {
    struct Case {
        const char* name;
        bool autoReconnect;
        std::chrono::milliseconds retryEvery;
    };
    const Case cases[] = {{"tried again one retryEvery after the start", true, 1000ms},
                          {"never tried again without autoReconnect", false, 200ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip up, slow;
        ustest::forgetWrites(slow.path());  // a terminal's number is reused once an earlier one closed
        // Both connection tests of the first bring-up (at 0 and at its time-out) go
        // unanswered; every later one is answered.
        slow.inject(*ussim::parseFault("silent:2,code=9"));
        UltraSoundConnectOptions o;
        o.timeout = 300ms;
        o.retryEvery = c.retryEvery;
        o.autoReconnect = c.autoReconnect;
        o.requireAll = false;
        std::unique_ptr<UltraSoundGroup> group;
        {
            StdoutCapture quiet;
            group = UltraSoundGroup::connect({{0, up.path()}, {0, slow.path()}}, o);
        }
        // Taken as soon as connect returns; the wait for the next attempt is measured from here.
        const usclock::Nanos returned = usclock::now();
        // The number of frames sent during the first bring-up, and so also the index of the first
        // frame of a later attempt.
        const std::size_t writtenAtStart = ustest::hostWrites(slow.path()).size();
        ASSERT_TRUE(group);
        // Away means that the group is trying to bring the member back. Without autoReconnect it
        // is false, although the readings still say LineLost.
        EXPECT_EQ(group->away(1), c.autoReconnect);
        bool back = false;  // member 1 gave a good reading
        // Ends 2.5 s after the retry is due: 3.5 s in the first case and 2.7 s in the second,
        // where the whole time is spent showing that nothing is tried.
        const usclock::Deadline end(std::chrono::nanoseconds(c.retryEvery + 2500ms).count());
        while (!end.expired() && !back) {
            const auto r = group->measure();
            EXPECT_TRUE(r[0].valid());
            back = r[1].valid();
            if (!back) {
                EXPECT_EQ(r[1].status, UltraSoundStatus::LineLost);
            }
        }
        const auto writes = ustest::hostWrites(slow.path());
        if (c.autoReconnect) {
            EXPECT_TRUE(back) << group->awayReason(1).message;
            // Not at once: the first frame of its next attempt goes out a retryEvery after the start.
            ASSERT_GT(writes.size(), writtenAtStart);
            // With 20 ms of slack for the clock readings, the first new frame may go out no sooner
            // than 980 ms after the connect returned.
            EXPECT_GE(writes[writtenAtStart].start - returned, std::chrono::nanoseconds(c.retryEvery - 20ms).count());
        } else {
            EXPECT_FALSE(back);
            EXPECT_FALSE(group->away(1));
            EXPECT_EQ(writes.size(), writtenAtStart) << "nothing tried after the start";
        }
    }
}

TEST(GroupStart, DestroyingTheGroupWakesMembersWaitingForTheirNextAttempt) {
    LinkDir dir;
    LinkedChip lost(objectAt(0.6));
    UltraSoundConnectOptions o;
    o.timeout = 500ms;
    // So much longer than the test that an ending which waited for the next attempt could not be
    // missed.
    o.retryEvery = 30s;
    o.autoReconnect = true;
    o.requireAll = false;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = UltraSoundGroup::connect({{0, lost.link}, {0, dir.path + "/never"}}, o);
    }
    ASSERT_TRUE(group);
    ASSERT_TRUE(group->away(1));  // away from the start: its first attempt is 30 s off
    // Brings the second way of waiting into play: member 0 was up and is lost now, while member 1
    // never came up. The group's end must wake both.
    lost.chip.unplug(60);
    {
        StdoutCapture quiet;
        EXPECT_EQ(group->measure()[0].status, UltraSoundStatus::LineLost);
    }
    ASSERT_TRUE(group->away(0));
    usclock::pause(200 * kMs);  // its attempt at once found no link; it waits 30 s for the next
    const usclock::Nanos t = usclock::now();
    group.reset();
    // Two seconds leave room for a slow machine and are still far below the 30 s that both members
    // are waiting.
    EXPECT_LT(usclock::now() - t, 2000 * kMs) << "well under retryEvery";
}

// With requireAll off, a group in which nobody came up is still a group, and its cycle must return
// at once with LineLost for each member.
TEST(GroupStart, EveryMemberMayStartAway) {
    UltraSoundConnectOptions o;
    o.requireAll = false;
    o.autoReconnect = true;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = UltraSoundGroup::connect({{0, "/nonexistent/a"}, {0, "/nonexistent/b"}}, o);
    }
    ASSERT_TRUE(group);
    const usclock::Nanos t = usclock::now();
    for (const auto& r : group->measure()) EXPECT_EQ(r.status, UltraSoundStatus::LineLost);
    EXPECT_LT(usclock::now() - t, 5 * kMs);
}

}  // namespace

namespace {

TEST(GroupOfConnectedSensors, ReconnectsOnlyOnceAskedAndAfterAChangeOfOptions) {
    LinkedChip a(objectAt(0.5)), b(objectAt(0.9));
    std::vector<std::unique_ptr<UltraSound>> up;
    {
        StdoutCapture quiet;
        up.push_back(UltraSound::connect(0, a.link, 2000ms));
        up.push_back(UltraSound::connect(0, b.link, 2000ms));
    }
    // Checked before the sensors are moved into the group, as afterwards the vector no longer
    // holds them.
    ASSERT_TRUE(up[0] && up[1]);
    UltraSoundGroup group(std::move(up));
    // One loss and what follows: unplug, let a cycle find it, wait until the chip is back on a new
    // terminal, then cycle. As the device is there by then, a missing reading can only mean that
    // nobody reconnected.
    auto lostThenBack = [&](bool expectBack) {
        // Copied before the unplug, because the wait below compares the chip's new path with it.
        const std::string old = b.chip.path();
        b.chip.unplug(0.2);
        EXPECT_EQ(group.measure()[1].status, UltraSoundStatus::LineLost);
        ASSERT_TRUE(b.chip.waitForNewPath(old, 3000 * kMs));
        // If a return is expected the loop stops at the first good reading, within 2 s; if not, it
        // runs the full 500 ms.
        const usclock::Deadline end((expectBack ? 2000 : 500) * kMs);
        std::vector<UltraSoundReading> r;
        // Runs at least once, so that r[1] exists when the condition reads it.
        do {
            r = group.measure();
            EXPECT_TRUE(r[0].valid());
        } while (!end.expired() && !r[1].valid());
        EXPECT_EQ(r[1].valid(), expectBack);
    };
    lostThenBack(false);  // off: the group made from sensors starts no thread
    // The first loss was left as it was, so the sensor is brought back by hand; the next loss
    // needs a line that is up.
    ASSERT_TRUE(group.sensor(1).reconnect(2000ms));
    group.setAutoReconnect(true, 100ms);
    lostThenBack(true);
    UltraSoundConnectOptions o;
    o.autoReconnect = true;
    o.retryEvery = 300ms;
    o.burn = UltraSoundBurn::Always;
    group.setAutoReconnect(o);  // a change: the next loss is brought back with these
    // Leaves only the frames of the coming bring-up in the log, so the count below is about the
    // new burn option.
    b.chip.clearLog();
    lostThenBack(true);
    EXPECT_EQ(ustest::framesOf(b.chip, usproto::kEepromBulkRead).size(), 0u) << "Always reads nothing back";
}

}  // namespace

namespace {

TEST(GroupStart, AMemberThatNeverCameUpIsNeverTriggered) {
    // Its bring-up failed, so it has no settings to build a frame from and no port; with
    // nobody to bring it back, or once reconnection is turned off, the cycle skips it.
    struct NeverUpCase {
        const char* name;
        bool autoReconnect;
        bool turnedOff;  // setAutoReconnect(false) after the connect
    };
    // Both end with nobody trying: in the first case reconnection was never on, in the second it
    // is stopped after the connect.
    const NeverUpCase cases[] = {{"without reconnection", false, false}, {"reconnection turned off", true, true}};
    for (const NeverUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip present, silent;
        // This path opens but nothing answers, while the other failing member's path does not
        // exist, so the bring-up fails at two different stages.
        silent.inject(*ussim::parseFault("silent:1000000,always"));
        UltraSoundConnectOptions o;
        o.timeout = 300ms;
        o.requireAll = false;
        o.autoReconnect = c.autoReconnect;
        std::unique_ptr<UltraSoundGroup> group;
        {
            StdoutCapture quiet;
            group = UltraSoundGroup::connect({{0, present.path()}, {0, "/nonexistent/tty"}, {0, silent.path()}}, o);
        }
        ASSERT_TRUE(group);
        if (c.turnedOff) group->setAutoReconnect(false);
        // The bring-up did send frames to this chip; with them cleared, one single frame in the
        // log means that a cycle triggered it.
        silent.clearLog();
        // Repeated, so that a member skipped in the first cycle is also seen to be skipped in the
        // later ones, while member 0 keeps measuring.
        for (int cycle = 0; cycle < 3; ++cycle) {
            std::vector<UltraSoundReading> r;
            {
                StdoutCapture quiet;
                r = group->measure();
            }
            EXPECT_TRUE(r[0].valid()) << UltraSoundStatusName(r[0].status);
            EXPECT_EQ(r[1].status, UltraSoundStatus::LineLost);
            EXPECT_EQ(r[2].status, UltraSoundStatus::LineLost);
        }
        EXPECT_TRUE(silent.frames().empty());
    }
}

TEST(GroupStart, ReconnectingByAKernelNameIsAdvisedOnceAndByALinkNot) {
    LinkedChip linked(objectAt(0.5));
    ussim::SimChip raw;
    UltraSoundConnectOptions o;
    // Up to about ten attempts fit into the 500 ms below, so advice given at each attempt would be
    // counted more than once.
    o.retryEvery = 50ms;
    o.timeout = 100ms;
    Lines lines;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = UltraSoundGroup::connect({{0, linked.link}, {1, raw.path()}}, o);
    }
    ASSERT_TRUE(group);
    // Away for longer than the loop runs, so this member goes through its attempts as well and has
    // every chance to print the advice wrongly.
    linked.chip.unplug(5);
    raw.hangUp();
    const usclock::Deadline end(500 * kMs);
    while (!end.expired()) {
        StdoutCapture quiet;
        group->measure();
    }
    EXPECT_TRUE(group->away(0) && group->away(1));
    // Counted over both members and then for sensor 1 by its full text; as both are 1, the member
    // on a link got no such line.
    EXPECT_EQ(lines.count("reconnecting by the kernel's name"), 1);
    EXPECT_EQ(lines.count("sensor 1 on " + raw.path() + ": reconnecting by the kernel's name, which another adapter may take"), 1);
}

}  // namespace
