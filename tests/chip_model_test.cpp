// The chip model on its own: frames in with their times, replies and state out, no terminal.
#include <gtest/gtest.h>

#include <numeric>

#include "ChipModel.h"
#include "support.h"

using ussim::ChipModel;
using ussim::Nanos;
using ustest::Bytes;
using ustest::measReply;
using ustest::withChecksum;
using ustest::kMs;

namespace {

constexpr std::uint8_t kBurn = usproto::kBurnRegister;

ussim::ParsedFrame frame(std::uint8_t code, Bytes data = {}) {
    Bytes b = {usproto::kSyncByte, code};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(usproto::checksumOf(std::span<const std::uint8_t>(b).subspan(1)));
    return {b, static_cast<std::uint8_t>(code & usproto::kCodeMask)};
}

struct ModelFixture : testing::Test {
    ussim::FaultPlan plan{1, 0, [] { return Nanos{0}; }};
    ChipModel::Options options;
    ChipModel model{options, plan};

    // The reply's bytes, or nothing when the chip stays silent.
    std::optional<Bytes> send(const ussim::ParsedFrame& f, Nanos t) {
        const ussim::ChipOutcome out = model.onFrame(f, t);
        if (!out.reply) return std::nullopt;
        EXPECT_EQ(out.reply->start, t + options.turnaround) << "a reply may start only after the turnaround";
        return out.reply->bytes;
    }
    std::optional<Bytes> readRegister(std::uint8_t address, Nanos t) { return send(frame(9, {address}), t); }
};

TEST_F(ModelFixture, ARegisterWriteIsReadBack) {
    EXPECT_EQ(readRegister(0x1F, 0), withChecksum({0x40, 0x00}));
    EXPECT_FALSE(send(frame(10, {0x1F, 0x7A}), 1 * kMs)) << "writes are not answered";
    EXPECT_EQ(readRegister(0x1F, 2 * kMs), withChecksum({0x40, 0x7A}));
    EXPECT_EQ(model.reg(0x1F, 2 * kMs), 0x7A);
}

// Each bulk write fills its own block, and its broadcast twin does the same.
TEST_F(ModelFixture, BulkWritesLandInTheirBlocks) {
    struct Case {
        std::uint8_t code;
        std::size_t length;
        std::function<Bytes(const ChipModel&)> block;
    };
    auto bytes = [](const auto& a) { return Bytes(a.begin(), a.end()); };
    const Case cases[] = {
        {12, 43, [&](const ChipModel& m) { return bytes(m.eeprom()); }},
        {23, 43, [&](const ChipModel& m) { return bytes(m.eeprom()); }},
        {14, 7, [&](const ChipModel& m) { return bytes(m.tvg()); }},
        {24, 7, [&](const ChipModel& m) { return bytes(m.tvg()); }},
        {16, 32, [&](const ChipModel& m) { return bytes(m.threshold()); }},
        {25, 32, [&](const ChipModel& m) { return bytes(m.threshold()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(c.code));
        model.powerUp();
        Bytes data(c.length);
        std::iota(data.begin(), data.end(), std::uint8_t{1});
        EXPECT_FALSE(send(frame(c.code, data), 0));
        EXPECT_EQ(c.block(model), data);
        const Bytes all[] = {bytes(model.eeprom()), bytes(model.tvg()), bytes(model.threshold())};
        unsigned written = 0;
        for (const Bytes& block : all) written += std::accumulate(block.begin(), block.end(), 0u);
        EXPECT_EQ(written, std::accumulate(data.begin(), data.end(), 0u)) << "the other blocks stay as they were";
        EXPECT_EQ(model.storedEeprom(), ChipModel::Eeprom{}) << "only a burn programs the EEPROM";
    }
}

TEST_F(ModelFixture, TheBroadcastRegisterWriteActsAsTheAddressedOne) {
    EXPECT_FALSE(send(frame(22, {0x33, 0x5C}), 0));
    EXPECT_EQ(readRegister(0x33, 1 * kMs), withChecksum({0x40, 0x5C}));
}

TEST_F(ModelFixture, TheBurnNeedsArmThenGoAndTakesTheProgrammingTime) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> writes;  // values written to the burn register, in order
        bool programs;
    };
    const Case cases[] = {
        {"arm then go", {usproto::kBurnArm, usproto::kBurnGo}, true},
        {"go alone", {usproto::kBurnGo}, false},
        {"go then arm", {usproto::kBurnGo, usproto::kBurnArm}, false},
        {"arm, another value, go", {usproto::kBurnArm, 0x00, usproto::kBurnGo}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.powerUp();
        send(frame(12, Bytes(43, 0x5A)), 0);
        Nanos t = 1 * kMs;
        for (std::uint8_t v : c.writes) send(frame(10, {kBurn, v}), t += kMs);
        const std::uint8_t last = c.writes.back();
        EXPECT_EQ(model.reg(kBurn, t + options.programTime - 1), last) << "not done before the programming time";
        EXPECT_FALSE(model.programmed(t + options.programTime - 1));
        const std::uint8_t done = c.programs ? usproto::kBurnDoneBit : 0;
        EXPECT_EQ(readRegister(kBurn, t + options.programTime), withChecksum({0x40, std::uint8_t(last | done)}));
        EXPECT_EQ(model.programmed(t + options.programTime), c.programs);
        ChipModel::Eeprom written;
        written.fill(0x5A);
        EXPECT_EQ(model.storedEeprom(), c.programs ? written : ChipModel::Eeprom{});
    }
}

TEST_F(ModelFixture, TheResultIsTheTimeOfFlightOnceTheEchoCouldBeBack) {
    const unsigned tof = 5831;  // 2 x 1.0 m / 343 m/s
    EXPECT_EQ(send(frame(5), 0), measReply(0xFFFF)) << "no burst yet";
    send(frame(0, {1}), 10 * kMs);
    EXPECT_EQ(send(frame(5), 10 * kMs + tof * 1000 - 1), measReply(0xFFFF)) << "before the echo could return";
    EXPECT_EQ(send(frame(5), 10 * kMs + tof * 1000), measReply(tof));
    model.setDistance(1, 0.5);
    send(frame(1, {1}), 20 * kMs);
    EXPECT_EQ(send(frame(5), 40 * kMs), measReply(2915)) << "preset 2 has its own scene";
    model.setDistance(0, std::nullopt);
    send(frame(0, {1}), 50 * kMs);
    EXPECT_EQ(send(frame(5), 80 * kMs), measReply(0xFFFF)) << "no object";
}

TEST_F(ModelFixture, CodesWithNothingToDoAreIgnored) {
    for (std::uint8_t code : {4, 6, 7, 8, 11, 13, 15, 21, 26, 31}) {
        SCOPED_TRACE(testing::Message() << "code " << int(code));
        const ussim::ChipOutcome out = model.onFrame(frame(code, Bytes(usproto::command(code).dataLength(), 0)), 0);
        EXPECT_FALSE(out.reply);
        EXPECT_TRUE(out.event.empty());
    }
    EXPECT_EQ(readRegister(0x00, 1 * kMs), withChecksum({0x40, 0x00})) << "no register changed";
}

TEST_F(ModelFixture, ChipSideFaultsComeFromThePlan) {
    plan.add(*ussim::parseFault("silent:2"));
    plan.add(*ussim::parseFault("burnfail"));
    for (int i = 0; i < 2; ++i) {
        const ussim::ChipOutcome out = model.onFrame(frame(9, {0x4C}), i * kMs);
        EXPECT_FALSE(out.reply) << "read " << i;
        EXPECT_EQ(out.event, "silent: still powering up");
    }
    EXPECT_TRUE(readRegister(0x4C, 2 * kMs)) << "the countdown is over";
    send(frame(10, {kBurn, usproto::kBurnArm}), 3 * kMs);
    EXPECT_EQ(model.onFrame(frame(10, {kBurn, usproto::kBurnGo}), 4 * kMs).event, "burn failed (fault)");
    EXPECT_FALSE(model.programmed(100 * kMs));
}

TEST_F(ModelFixture, PowerUpForgetsWhatTheHostConfigured) {
    send(frame(10, {0x10, 0x01}), 0);
    send(frame(14, Bytes(7, 0x22)), 0);
    send(frame(0, {1}), 0);
    model.powerUp();
    EXPECT_EQ(model.reg(0x10, 1 * kMs), 0);
    EXPECT_EQ(model.tvg(), ChipModel::Tvg{});
    EXPECT_EQ(send(frame(5), 50 * kMs), measReply(0xFFFF)) << "the burst before is gone";
}

}  // namespace
