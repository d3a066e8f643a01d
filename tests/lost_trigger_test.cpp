// A trigger spoilt on the wire fires no burst, and the chip then answers the result
// request with the result already read: a reading must never pass that off as new.
// Each preset sees its own distance and the object moves between readings, so a
// repeat of the last result shows as a wrong distance.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "support.h"

using ustest::kMs;
using ustest::StdoutCapture;

namespace {

constexpr double kTolerance = 0.01;

struct LostCase {
    const char* name;
    std::vector<const char*> faults;  // on the second reading's exchanges
    int preset;                       // of the good reading it must still give
    std::vector<int> codes;           // the frames of that reading
};

// The first reading finds the objects at 0.40 m (preset 1) and 1.00 m (preset 2); the
// second, whose frames the faults hit, at 0.55 m and 1.20 m.
constexpr double kBefore[2] = {0.40, 1.00};
constexpr double kAfter[2] = {0.55, 1.20};

const LostCase kCases[] = {
    // The repeat is confirmed by a second preset 1 burst, which changes the result.
    {"preset 1 trigger lost", {"drop,code=0"}, 1, {0, 5, 0, 5}},
    // Twice: the reading falls back to preset 2, as for any preset 1 failure.
    {"preset 1 trigger lost twice", {"drop,code=0", "drop,code=0"}, 2, {0, 5, 0, 5, 1, 5}},
    // Preset 1's reply is lost, so what the chip then holds was never seen: preset 2's
    // reply, here preset 1's result again, is confirmed by another preset 2 burst.
    // (A lost reply puts the line in doubt: a register read proves it in step first.)
    {"preset 1 reply lost, preset 2 trigger lost", {"noreply,code=5", "drop,code=1"}, 2, {0, 5, 1, 9, 5, 1, 5}},
    {"preset 1 reply lost", {"noreply,code=5"}, 2, {0, 5, 1, 9, 5, 1, 5}},
};

// What `call` returns, its lines kept from the test's output (appended to `said`).
template <class Call>
auto quietly(Call call, std::string* said = nullptr) {
    StdoutCapture capture;
    auto result = call();
    if (said) *said += capture.text();
    return result;
}

std::vector<int> codesOf(const std::vector<ustest::HostWrite>& writes) {
    std::vector<int> codes;
    for (const auto& w : writes) codes.push_back(w.bytes.at(1) & usproto::kCodeMask);
    return codes;
}

ussim::ChipOptions before() {
    ussim::ChipOptions o;
    o.distance = {kBefore[0], kBefore[1]};
    return o;
}

void expectFreshGood(const UltraSoundReading& r, const LostCase& c) {
    ASSERT_EQ(r.status, UltraSoundStatus::Good) << UltraSoundStatusName(r.status);
    EXPECT_EQ(r.preset, c.preset);
    EXPECT_NEAR(r.distance, kAfter[c.preset - 1], kTolerance) << "a result of the burst before";
}

TEST(LostTrigger, ALoneSensorNeverReportsTheResultBeforeAsNew) {
    for (const LostCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ustest::Rig rig(before());
        ASSERT_EQ(quietly([&] { return rig.sensor->measure(); }).status, UltraSoundStatus::Good);
        for (int p = 0; p < 2; ++p) rig.chip.setDistance(p, kAfter[p]);
        for (const char* f : c.faults) rig.chip.inject(*ussim::parseFault(f));
        ustest::clearHostWrites();
        expectFreshGood(quietly([&] { return rig.sensor->measure(); }), c);
        EXPECT_EQ(codesOf(ustest::hostWrites(rig.chip.path())), c.codes);
    }
}

TEST(LostTrigger, AGroupMemberNeverReportsTheResultBeforeAsNew) {
    for (const LostCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ussim::SimChip>> chips;
        std::vector<std::pair<unsigned char, std::string>> list;
        for (int i = 0; i < 2; ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>(before()));
            list.emplace_back(0, chips.back()->path());
        }
        const auto group = quietly([&] { return UltraSoundGroup::connect(list, std::chrono::seconds(5)); });
        ASSERT_TRUE(group);
        for (const auto& r : quietly([&] { return group->measure(); })) ASSERT_EQ(r.status, UltraSoundStatus::Good);
        for (auto& chip : chips)
            for (int p = 0; p < 2; ++p) chip->setDistance(p, kAfter[p]);
        for (const char* f : c.faults) chips[0]->inject(*ussim::parseFault(f));
        ustest::clearHostWrites();
        const auto readings = quietly([&] { return group->measure(); });
        expectFreshGood(readings[0], c);
        EXPECT_EQ(codesOf(ustest::hostWrites(chips[0]->path())), c.codes);
        // The other member's line was clean: its own exchange, nothing more.
        expectFreshGood(readings[1], LostCase{"clean", {}, 1, {}});
        EXPECT_EQ(codesOf(ustest::hostWrites(chips[1]->path())), (std::vector<int>{0, 5}));
    }
}

TEST(LostTrigger, ARepeatThatASecondBurstDoesNotChangeIsNoGoodReading) {
    // Every preset 1 trigger is lost: the chip holds preset 2's last result, which
    // each preset 1 request returns. Never good as preset 1's; preset 2 still measures.
    ustest::Rig rig(before());
    rig.chip.inject(*ussim::parseFault("noreply,code=5"));
    ASSERT_EQ(quietly([&] { return rig.sensor->measure(); }).preset, 2);
    rig.chip.inject(*ussim::parseFault("drop,code=0,always"));
    std::string said;
    for (int i = 0; i < 3; ++i) {
        rig.chip.setDistance(1, kAfter[1] + 0.05 * i);
        const UltraSoundReading r = quietly([&] { return rig.sensor->measure(); }, &said);
        ASSERT_EQ(r.status, UltraSoundStatus::Good);
        EXPECT_EQ(r.preset, 2);
        EXPECT_NEAR(r.distance, kAfter[1] + 0.05 * i, kTolerance);
    }
    EXPECT_NE(said.find("[ERROR] The chip repeated its result after a second burst"), std::string::npos) << said;
}

TEST(LostTrigger, TheFirstReadingAfterAConnectIsComparedWithWhatTheChipHeld) {
    // The chip kept a result from before (a program that ended without a power cycle):
    // the bring-up reads it, so a first trigger that is lost does not bring it back.
    ussim::SimChip chip(before());
    auto connect = [&] { return UltraSound::connect(0, chip.path(), std::chrono::seconds(5)); };
    {
        const auto s = quietly(connect);
        ASSERT_TRUE(s);
        ASSERT_EQ(quietly([&] { return s->measure(); }).status, UltraSoundStatus::Good);
    }
    chip.setDistance(0, kAfter[0]);
    const auto s = quietly(connect);
    ASSERT_TRUE(s);
    chip.inject(*ussim::parseFault("drop,code=0"));
    expectFreshGood(quietly([&] { return s->measure(); }), LostCase{"after connect", {}, 1, {}});
}

}  // namespace
