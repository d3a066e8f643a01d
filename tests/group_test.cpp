// The group's staggered cycle across several simulated chips.
#include <gtest/gtest.h>

#include <memory>

#include "protocol.h"
#include "support.h"

using ustest::kMs;
using ustest::StdoutCapture;

namespace {

// The last sensor's preset 1 result is asked for 7 ms after its trigger: echoes from
// beyond ~1.2 m are not back yet. The scenes stay well inside that.
// (The simulator's thread may run a few ms late on a loaded machine: keep margins.)
constexpr double kNear = ustest::reportedMetres(1749);     // 0.3 m
constexpr double kNearer = ustest::reportedMetres(1166);   // 0.2 m
constexpr double kPreset2 = ustest::reportedMetres(6997);  // 1.2 m, asked for 16 ms on
constexpr double kNoEcho = ustest::reportedMetres(0xFFFF);

struct Frame {
    int sensor;
    ustest::HostWrite write;
    int code() const { return write.bytes.at(1) & 0x1F; }
};

struct GroupRig {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::unique_ptr<UltraSoundGroup> group;

    explicit GroupRig(int n) {
        std::vector<std::pair<unsigned char, std::string>> list;
        for (int i = 0; i < n; ++i) {
            ussim::ChipOptions o;
            o.distance = {0.3, 1.2};
            chips.push_back(std::make_unique<ussim::SimChip>(o));
            list.emplace_back(0, chips.back()->path());
        }
        StdoutCapture quiet;
        group = std::make_unique<UltraSoundGroup>(list);
        ustest::clearHostWrites();
    }

    std::vector<double> cycle() {
        StdoutCapture quiet;
        return group->getDistance();
    }

    // Frames to all chips, in the order the host wrote them.
    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        for (std::size_t i = 0; i < chips.size(); ++i)
            for (const auto& w : ustest::hostWrites(chips[i]->path())) out.push_back({static_cast<int>(i), w});
        std::sort(out.begin(), out.end(), [](const Frame& a, const Frame& b) { return a.write.start < b.write.start; });
        return out;
    }
};

// Each distance as the scene gives it, give or take the chip's jitter.
void expectNear(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], ustest::kJitterMetres) << "sensor " << i;
}

std::vector<std::pair<int, int>> shape(const std::vector<Frame>& frames) {
    std::vector<std::pair<int, int>> s;
    for (const Frame& f : frames) s.emplace_back(f.sensor, f.code());
    return s;
}

TEST(Group, AllValidTriggersEveryoneThenCollectsInOrder) {
    GroupRig rig(3);
    rig.chips[1]->setDistance(0, 0.2);
    const usclock::Nanos start = usclock::now();
    const auto d = rig.cycle();
    const usclock::Nanos took = usclock::now() - start;
    expectNear(d, {kNear, kNearer, kNear});
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, true, true}));

    const auto f = rig.frames();
    // No preset 2 trigger when every preset 1 result is valid.
    EXPECT_EQ(shape(f), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 5}, {1, 5}, {2, 5}}));
    ASSERT_EQ(f.size(), 6u);
    for (int i = 1; i < 3; ++i) EXPECT_GE(f[i].write.start - f[i - 1].write.done, 1 * kMs);
    EXPECT_GE(f[3].write.start - f[2].write.done, 7 * kMs);  // 1 ms after the last trigger, then 6 ms
    // 3 x 1 ms + 6 ms, the collections, then 15 ms all the same.
    EXPECT_GE(took, 24 * kMs);
    EXPECT_LT(took, 500 * kMs);
}

TEST(Group, Preset2RetryOnlyForTheSensorsThatFailed) {
    GroupRig rig(3);
    rig.chips[1]->setDistance(0, std::nullopt);  // no echo on preset 1
    rig.chips[2]->inject(*ussim::parseFault("noreply,code=5"));  // first collection lost
    const auto d = rig.cycle();
    expectNear(d, {kNear, kPreset2, kPreset2});
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, true, true}));
    const auto f = rig.frames();
    // Sensor 2's lost reply could still come: a register read proves its line in step
    // before the retry's request. Sensor 1's reply came whole, so it needs none. What
    // sensor 2's chip held when its retry's reply came was never seen (its retry's
    // trigger may have been lost): a third round's preset 2 burst confirms it.
    EXPECT_EQ(shape(f), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 5}, {1, 5}, {2, 5}, {1, 1},
                                                          {2, 1}, {1, 5}, {2, 9}, {2, 5}, {2, 1}, {2, 5}}));
    ASSERT_EQ(f.size(), 13u);
    EXPECT_GE(f[12].write.start - f[11].write.done, 16 * kMs);
    EXPECT_GE(f[7].write.start - f[6].write.done, 1 * kMs);
    EXPECT_GE(f[8].write.start - f[7].write.done, 16 * kMs);  // 1 ms after the last retry, then 15 ms
}

TEST(Group, ValuesCarryOverWhenRepliesAreLost) {
    GroupRig rig(2);
    const auto first = rig.cycle();
    expectNear(first, {kNear, kNear});

    rig.chips[0]->setDistance(0, 0.2);
    rig.chips[1]->inject(*ussim::parseFault("noreply,code=5,always"));
    expectNear(rig.cycle(), {kNearer, kNear});  // sensor 1 keeps its old value
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, false}));
}

TEST(Group, FarPreset1WithLostRetryKeepsTheFarValue) {
    GroupRig rig(2);
    rig.chips[1]->setDistance(0, std::nullopt);
    rig.chips[1]->inject(*ussim::parseFault("noreply,code=5,skip=1"));
    expectNear(rig.cycle(), {kNear, kNoEcho});
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, false}));
}

TEST(Group, LostInTheFirstCycleGivesZero) {
    GroupRig rig(1);
    rig.chips[0]->inject(*ussim::parseFault("noreply,code=5,always"));
    expectNear(rig.cycle(), {0.0});
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({false}));
}

TEST(Group, EmptyGroupStillPauses) {
    UltraSoundGroup group(std::vector<unsigned char>{});
    EXPECT_TRUE(group.getValid().empty());
    const usclock::Nanos start = usclock::now();
    EXPECT_TRUE(group.getDistance().empty());
    EXPECT_GE(usclock::now() - start, 21 * kMs);
}

TEST(Group, EqualIdentifiersGiveTwoSensorsBroughtUpInTurn) {
    ussim::SimChip a, b;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = std::make_unique<UltraSoundGroup>(std::vector<std::pair<unsigned char, std::string>>{{3, a.path()}, {3, b.path()}});
    }
    auto upload = [](const ussim::SimChip& chip) {  // the threshold block write
        for (const auto& w : ustest::hostWrites(chip.path()))
            if (w.bytes.at(1) == usproto::kThresholdBulkWrite) return w.start;
        return usclock::Nanos{0};
    };
    ASSERT_NE(upload(a), 0);
    ASSERT_NE(upload(b), 0);
    EXPECT_GE(upload(b) - upload(a), 1600 * kMs);  // the second came up after the first
    EXPECT_EQ(group->getValid().size(), 2u);
}

TEST(Group, OneDeviceTwiceIsRefusedAtTheSecondOpen) {
    // Two sensors on one line would answer each other's requests. (The constructors
    // end the process on the second open, as for any port in use: see the link tests.)
    ussim::SimChip chip;
    std::string why;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = UltraSoundGroup::connect({{0, chip.path()}, {0, chip.path()}}, std::chrono::seconds(2), &why);
    }
    EXPECT_EQ(group, nullptr);
    const std::string tail = " (position 0): " + chip.path() + " is in use by another program";
    EXPECT_TRUE(why == "sensor 0" + tail || why == "sensor 1" + tail) << why;
}

TEST(Group, AHungUpMemberIsToldOnceAndTheOthersMeasureOn) {
    GroupRig rig(2);
    rig.chips[1]->hangUp();
    std::vector<std::string> printed;
    for (int cycle = 0; cycle < 2; ++cycle) {
        StdoutCapture out;
        const auto readings = rig.group->measure();
        EXPECT_EQ(readings[0].status, UltraSoundStatus::Good) << cycle;
        EXPECT_EQ(readings[1].status, UltraSoundStatus::LineLost) << cycle;
        for (const std::string& l : ustest::lines(out.text())) printed.push_back(l);
    }
    // No send error each cycle: the loss is told once, when it happens.
    EXPECT_EQ(printed, std::vector<std::string>{"[ERROR] Serial line lost: " + rig.chips[1]->path()});
    EXPECT_FALSE(rig.group->sensor(1).connected());
}

TEST(Group, DestroyingTheGroupClosesItsSensors) {
    const int before = ustest::openDescriptors();
    { GroupRig rig(2); }
    EXPECT_EQ(ustest::openDescriptors(), before);
}

}  // namespace
