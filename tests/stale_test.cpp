// Replies out of step: a reply that comes after its request gave up on it is never
// taken for a later request's, however late it comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "support.h"

using ustest::Bytes;
using ustest::kMs;
using ustest::StdoutCapture;

namespace {

// Each preset sees its own distance, so a reply read under the wrong request shows.
constexpr double kScene[2] = {0.5, 1.0};
constexpr double kTolerance = 0.01;

const Bytes kRequest = {0x55, 0x05, 0xFA};

std::string pathOf(int fd) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Faults for the replies to chosen result requests on one chip's line (counted from
// 1), injected just before the request goes out, so each lands on that reply alone.
class ReplyPlan {
public:
    ReplyPlan(ussim::SimChip& chip, std::map<int, std::vector<std::string>> faults)
        : chip_(chip), path_(chip.path()), faults_(std::move(faults)) {
        ustest::beforeFrame([this](int fd, const Bytes& frame) {
            if (frame != kRequest || pathOf(fd) != path_) return;
            const auto it = faults_.find(++requests_);
            if (it == faults_.end()) return;
            for (const std::string& f : it->second) chip_.inject(*ussim::parseFault(f + ",code=5"));
        });
    }
    ~ReplyPlan() { ustest::beforeFrame({}); }
    ReplyPlan(const ReplyPlan&) = delete;
    ReplyPlan& operator=(const ReplyPlan&) = delete;

private:
    ussim::SimChip& chip_;
    std::string path_;
    std::map<int, std::vector<std::string>> faults_;
    int requests_ = 0;
};

ussim::ChipOptions twoDistances() {
    ussim::ChipOptions o;
    o.distance = {kScene[0], kScene[1]};
    return o;
}

// A good reading must carry its own preset's distance.
void expectInStep(const UltraSoundReading& r, const std::string& where) {
    if (r.status != UltraSoundStatus::Good) return;
    ASSERT_TRUE(r.preset == 1 || r.preset == 2) << where;
    EXPECT_NEAR(r.distance, kScene[r.preset - 1], kTolerance) << where << ": preset " << int(r.preset);
}

// Lets every late byte in, then measures until the line is in step again, so the next
// case starts as a clean one would.
void settle(ussim::SimChip& chip, UltraSound& s) {
    chip.clearFaults();
    usclock::pause(150 * kMs);
    StdoutCapture quiet;
    for (int i = 0; i < 3 && s.measure().status != UltraSoundStatus::Good; ++i) {
    }
}

// Every lateness from just past the 30 ms wait to well past the next exchange's own,
// so the old reply lands before, inside and after each step of what follows.
std::vector<int> latenesses() {
    std::vector<int> out;
    for (int ms = 31; ms <= 100; ms += 3) out.push_back(ms);
    return out;
}

TEST(Stale, APreset1ReplyLateIntoPreset2sExchangeIsNeverTakenForIt) {
    // Preset 2's own reply is lost, so nothing follows the late one: only knowing that
    // preset 1's exchange went wrong can tell them apart.
    ustest::Rig rig(twoDistances());
    for (int late : latenesses()) {
        UltraSoundReading r;
        {
            ReplyPlan plan(rig.chip, {{1, {"late:" + std::to_string(late)}}, {2, {"noreply"}}});
            StdoutCapture quiet;
            r = rig.sensor->measure();
        }
        EXPECT_NE(r.status, UltraSoundStatus::Good) << "late " << late << " ms: " << r.distance << " m";
        expectInStep(r, "late " + std::to_string(late));
        settle(rig.chip, *rig.sensor);
    }
}

TEST(Stale, APreset2ReplyLateIntoTheNextMeasurementIsNeverTakenForIt) {
    ustest::Rig rig(twoDistances());
    for (int late : latenesses()) {
        const std::string where = "late " + std::to_string(late) + " ms";
        std::vector<UltraSoundReading> readings;
        {
            ReplyPlan plan(rig.chip, {{1, {"noreply"}}, {2, {"late:" + std::to_string(late)}}, {3, {"noreply"}}});
            StdoutCapture quiet;
            readings.push_back(rig.sensor->measure());
            readings.push_back(rig.sensor->measure());
        }
        for (const auto& r : readings) expectInStep(r, where);
        // What follows is clean and the line in step again: preset 1's own distance.
        const UltraSoundReading next = rig.sensor->measure();
        EXPECT_EQ(next.status, UltraSoundStatus::Good) << where;
        expectInStep(next, where + ", next");
        settle(rig.chip, *rig.sensor);
    }
}

TEST(Stale, InAGroupAMembersLateReplyIsNeverTakenForItsNextOne) {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::vector<std::pair<unsigned char, std::string>> list;
    for (int i = 0; i < 2; ++i) {
        chips.push_back(std::make_unique<ussim::SimChip>(twoDistances()));
        list.emplace_back(0, chips.back()->path());
    }
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = UltraSoundGroup::connect(list, std::chrono::seconds(5));
    }
    ASSERT_TRUE(group);
    for (int late : latenesses()) {
        const std::string where = "late " + std::to_string(late) + " ms";
        {
            ReplyPlan plan(*chips[0], {{1, {"noreply"}}, {2, {"late:" + std::to_string(late)}}, {3, {"noreply"}}});
            StdoutCapture quiet;
            for (int cycle = 0; cycle < 3; ++cycle) {
                const auto readings = group->measure();
                for (std::size_t i = 0; i < readings.size(); ++i)
                    expectInStep(readings[i], where + ", cycle " + std::to_string(cycle) + ", sensor " + std::to_string(i));
                // The member without faults never waits on the other's line.
                EXPECT_EQ(readings[1].status, UltraSoundStatus::Good) << where;
            }
        }
        chips[0]->clearFaults();
        usclock::pause(150 * kMs);
        StdoutCapture quiet;
        group->measure();
    }
}

TEST(Stale, ALineInStepCostsAFaultlessCycleNothing) {
    // No register read and no quiet wait while every exchange goes right: a stray byte
    // 1.5 ms after a clean reply is the next exchange's to flush, not this one's.
    ustest::Rig rig(twoDistances());
    ustest::clearHostWrites();
    UltraSoundReading r;
    {
        ReplyPlan plan(rig.chip, {{1, {"extra:1", "split:1.5@6"}}});
        r = rig.sensor->measure();
    }
    EXPECT_EQ(r.status, UltraSoundStatus::Good);
    expectInStep(r, "clean");
    for (const auto& w : ustest::hostWrites(rig.chip.path())) EXPECT_NE(w.bytes.at(1), usproto::kRegisterRead);
}

TEST(Stale, AfterAFaultAByteSoonAfterTheReplyMeansItIsNotTheWholeStory) {
    // Preset 1's reply is lost; preset 2's is followed by a byte 1.5 ms later, inside
    // the 2 ms the line must stay quiet after the first reply once back in step. It
    // could be the rest of a reply shifted by an older one's tail: not taken.
    ustest::Rig rig(twoDistances());
    UltraSoundReading r;
    {
        ReplyPlan plan(rig.chip, {{1, {"noreply"}}, {2, {"extra:1", "split:1.5@6"}}});
        StdoutCapture quiet;
        r = rig.sensor->measure();
    }
    EXPECT_EQ(r.status, UltraSoundStatus::BadReply) << r.distance;
    // The exchange after it is proven in step again, and good.
    settle(rig.chip, *rig.sensor);
    const UltraSoundReading next = rig.sensor->measure();
    EXPECT_EQ(next.status, UltraSoundStatus::Good);
    expectInStep(next, "next");
}

TEST(Stale, ASynchronisingReadThatFailsSendsNoRequest) {
    // The register read after a lost reply fails: unanswered, its reply corrupted (no
    // proof, though whole and in time), or its line lost as it goes out. The line is not
    // proven in step, so no result request follows, and the reading says why.
    struct Case {
        const char* name;
        const char* syncFault;  // on the register read's reply; nullptr for none
        bool hangUpAtSync;      // the line goes as the register read is written
        UltraSoundStatus status;
    };
    // Every frame the library writes, or tries to: the register read is the last.
    const std::vector<int> upToSync = {usproto::kPreset1BurstListen, usproto::kMeasResult, usproto::kPreset2BurstListen,
                                       usproto::kRegisterRead};
    const Case cases[] = {
        {"unanswered", "noreply,code=9", false, UltraSoundStatus::NoReply},
        {"corrupted", "corrupt:0x01@1,code=9", false, UltraSoundStatus::BadReply},
        {"line lost as it is sent", nullptr, true, UltraSoundStatus::LineLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ustest::Rig rig(twoDistances());
        rig.chip.inject(*ussim::parseFault("noreply,code=5"));
        if (c.syncFault) rig.chip.inject(*ussim::parseFault(c.syncFault));
        const std::string path = rig.chip.path();
        std::vector<int> codes;
        ustest::beforeFrame([&](int fd, const Bytes& frame) {
            if (pathOf(fd) != path) return;
            codes.push_back(frame.at(1));
            if (c.hangUpAtSync && frame.at(1) == usproto::kRegisterRead) rig.chip.hangUp();
        });
        UltraSoundReading r;
        {
            StdoutCapture quiet;
            r = rig.sensor->measure();
        }
        ustest::beforeFrame({});
        EXPECT_STREQ(UltraSoundStatusName(r.status), UltraSoundStatusName(c.status));
        EXPECT_EQ(codes, upToSync);
        if (c.hangUpAtSync) {
            EXPECT_FALSE(rig.sensor->connected());
            continue;
        }
        // The next measurement proves the line again, and is good.
        const UltraSoundReading next = rig.sensor->measure();
        EXPECT_EQ(next.status, UltraSoundStatus::Good);
        expectInStep(next, "next");
    }
}

}  // namespace
