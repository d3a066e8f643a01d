// The group's staggered cycle across several simulated chips.
#include <gtest/gtest.h>

#include <memory>

#include "protocol.h"
#include "support.h"

using ustest::kMs;
using ustest::StdoutCapture;
using Entry = ussim::LogEntry;

namespace {

constexpr double kOneMetre = (5831 >> 1) * 1e-6 * 343;
constexpr double kTwoMetres = (11662 >> 1) * 1e-6 * 343;
constexpr double kHalfMetre = (2915 >> 1) * 1e-6 * 343;  // preset 1 in a group sees at most ~1.2 m
constexpr double kNoEcho = (0xFFFF >> 1) * 1e-6 * 343;
constexpr usclock::Nanos kTol = 500'000;

struct Frame {
    int sensor;
    Entry entry;
};

struct GroupRig {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::unique_ptr<UltraSoundGroup> group;

    explicit GroupRig(int n) {
        std::vector<std::pair<unsigned char, std::string>> list;
        for (int i = 0; i < n; ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>());
            list.emplace_back(0, chips.back()->path());
        }
        StdoutCapture quiet;
        group = std::make_unique<UltraSoundGroup>(list);
        for (auto& c : chips) c->clearLog();
    }

    std::vector<double> cycle() {
        StdoutCapture quiet;
        return group->getDistance();
    }

    // Frames of all chips, in the order the host wrote them.
    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        for (std::size_t i = 0; i < chips.size(); ++i)
            for (const auto& e : chips[i]->frames()) out.push_back({static_cast<int>(i), e});
        std::sort(out.begin(), out.end(), [](const Frame& a, const Frame& b) { return a.entry.seen < b.entry.seen; });
        return out;
    }
};

std::vector<std::pair<int, int>> shape(const std::vector<Frame>& frames) {
    std::vector<std::pair<int, int>> s;
    for (const Frame& f : frames) s.emplace_back(f.sensor, f.entry.code);
    return s;
}

TEST(Group, AllValidTriggersEveryoneThenCollectsInOrder) {
    GroupRig rig(3);
    rig.chips[1]->setDistance(0, 0.5);
    const usclock::Nanos start = usclock::now();
    const auto d = rig.cycle();
    const usclock::Nanos took = usclock::now() - start;
    EXPECT_EQ(d, std::vector<double>({kOneMetre, kHalfMetre, kOneMetre}));
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, true, true}));

    const auto f = rig.frames();
    // No preset 2 trigger when every preset 1 result is valid.
    EXPECT_EQ(shape(f), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 5}, {1, 5}, {2, 5}}));
    ASSERT_EQ(f.size(), 6u);
    for (int i = 1; i < 3; ++i) EXPECT_GE(f[i].entry.seen - f[i - 1].entry.seen, 1 * kMs - kTol);
    EXPECT_GE(f[3].entry.seen - f[2].entry.seen, 7 * kMs - kTol);  // 1 ms after the last trigger, then 6 ms
    // 3 x 1 ms + 6 ms, the collections, then 15 ms all the same.
    EXPECT_GE(took, 24 * kMs);
    EXPECT_LT(took, 500 * kMs);
}

TEST(Group, Preset2RetryOnlyForTheSensorsThatFailed) {
    GroupRig rig(3);
    rig.chips[1]->setDistance(0, std::nullopt);  // no echo on preset 1
    rig.chips[1]->setDistance(1, 2.0);
    rig.chips[2]->inject(*ussim::parseFault("noreply,code=5"));  // first collection lost
    const auto d = rig.cycle();
    EXPECT_EQ(d, std::vector<double>({kOneMetre, kTwoMetres, kOneMetre}));
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, true, true}));
    const auto f = rig.frames();
    EXPECT_EQ(shape(f), (std::vector<std::pair<int, int>>{
                            {0, 0}, {1, 0}, {2, 0}, {0, 5}, {1, 5}, {2, 5}, {1, 1}, {2, 1}, {1, 5}, {2, 5}}));
    ASSERT_EQ(f.size(), 10u);
    EXPECT_GE(f[7].entry.seen - f[6].entry.seen, 1 * kMs - kTol);
    EXPECT_GE(f[8].entry.seen - f[7].entry.seen, 16 * kMs - kTol);  // 1 ms after the last retry, then 15 ms
}

TEST(Group, ValuesCarryOverWhenRepliesAreLost) {
    GroupRig rig(2);
    const auto first = rig.cycle();
    ASSERT_EQ(first, std::vector<double>({kOneMetre, kOneMetre}));

    rig.chips[0]->setDistance(0, 0.5);
    rig.chips[1]->inject(*ussim::parseFault("noreply,code=5,always"));
    EXPECT_EQ(rig.cycle(), std::vector<double>({kHalfMetre, kOneMetre}));  // sensor 1 keeps its old value
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, false}));
}

TEST(Group, FarPreset1WithLostRetryKeepsTheFarValue) {
    GroupRig rig(2);
    rig.chips[1]->setDistance(0, std::nullopt);
    rig.chips[1]->inject(*ussim::parseFault("noreply,code=5,skip=1"));
    EXPECT_EQ(rig.cycle(), std::vector<double>({kOneMetre, kNoEcho}));
    EXPECT_EQ(rig.group->getValid(), std::vector<bool>({true, false}));
}

TEST(Group, LostInTheFirstCycleGivesZero) {
    GroupRig rig(1);
    rig.chips[0]->inject(*ussim::parseFault("noreply,code=5,always"));
    EXPECT_EQ(rig.cycle(), std::vector<double>({0.0}));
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
    ussim::SimChip chip;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        group = std::make_unique<UltraSoundGroup>(std::vector<std::pair<unsigned char, std::string>>{{3, chip.path()}, {3, chip.path()}});
    }
    const auto burns = ustest::framesOf(chip, usproto::kThresholdBulkWrite);
    ASSERT_EQ(burns.size(), 2u);
    EXPECT_GE(burns[1].seen - burns[0].seen, 1600 * kMs);  // the second came up after the first
    EXPECT_EQ(group->getValid().size(), 2u);
}

TEST(Group, DestroyingTheGroupClosesItsSensors) {
    const int before = ustest::openDescriptors();
    { GroupRig rig(2); }
    EXPECT_EQ(ustest::openDescriptors(), before);
}

}  // namespace
