// The simulator driven with raw frames through its pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "protocol.h"
#include "support.h"

using ustest::Bytes;
using ustest::kMs;
using ustest::RawPort;

namespace {

const Bytes kRead4C = {0x55, 0x09, 0x4C, 0xAA};
const Bytes kRead40 = {0x55, 0x09, 0x40, 0xB6};
const Bytes kArm = {0x55, 0x0A, 0x40, 0x68, 0x4D};
const Bytes kBurn = {0x55, 0x0A, 0x40, 0x69, 0x4C};
const Bytes kTrigger1 = {0x55, 0x00, 0x01, 0xFE};
const Bytes kTrigger2 = {0x55, 0x01, 0x01, 0xFD};
const Bytes kRequest = {0x55, 0x05, 0xFA};

Bytes withChecksum(Bytes reply) {
    reply.push_back(usproto::checksumOf(reply));
    return reply;
}

Bytes measReply(unsigned tof) {
    return withChecksum({0x40, static_cast<std::uint8_t>(tof >> 8), static_cast<std::uint8_t>(tof), 0x10, 0x80});
}

struct SimFixture : testing::Test {
    ussim::SimChip chip;
    RawPort port{chip.path()};

    Bytes measure(usclock::Nanos wait = 25 * kMs, std::size_t expect = 6, usclock::Nanos timeout = 100 * kMs) {
        port.send(kTrigger1);
        usclock::pause(wait);
        port.send(kRequest);
        return port.read(expect, timeout);
    }
};

TEST_F(SimFixture, RegisterReadsAnswerReady) {
    port.send(kRead4C);
    EXPECT_EQ(port.read(3), withChecksum({0x40, 0x00}));
}

TEST_F(SimFixture, BurnSetsBit2OnlyAfterTheTwoWrites) {
    port.send(kRead40);
    EXPECT_EQ(port.read(3), withChecksum({0x40, 0x00}));
    port.send(kBurn);  // 0x69 without 0x68 first does nothing
    port.send(kRead40);
    EXPECT_EQ(port.read(3).at(1) & 0x04, 0);

    Bytes eeprom = {0x55, 0x0C};
    for (int i = 0; i < 43; ++i) eeprom.push_back(static_cast<std::uint8_t>(i));
    eeprom.push_back(usproto::checksumOf(std::span<const std::uint8_t>(eeprom).subspan(1)));
    port.send(eeprom);
    port.send(kArm);
    port.send(kBurn);
    ASSERT_TRUE(chip.waitForFrames(6, 200 * kMs));
    usclock::pause(20 * kMs);  // past the programming time
    port.send(kRead40);
    EXPECT_EQ(port.read(3), withChecksum({0x40, 0x69 | 0x04}));
    EXPECT_TRUE(chip.programmed());
    EXPECT_EQ(chip.storedEeprom()[42], 42);
}

TEST_F(SimFixture, MeasurementOfOneMetre) {
    // 2 x 1.0 m / 343 m/s = 5831 us
    EXPECT_EQ(measure(25 * kMs), measReply(5831));
}

TEST_F(SimFixture, NoEchoYetNoObjectOrNoBurstGiveFFFF) {
    port.send(kRequest);  // never triggered
    EXPECT_EQ(port.read(6), measReply(0xFFFF));
    EXPECT_EQ(measure(0), measReply(0xFFFF));  // asked before the echo could return
    chip.setDistance(0, std::nullopt);
    EXPECT_EQ(measure(25 * kMs), measReply(0xFFFF));
    // Preset 2 keeps its own scene.
    port.send(kTrigger2);
    usclock::pause(25 * kMs);
    port.send(kRequest);
    EXPECT_EQ(port.read(6), measReply(5831));
}

TEST_F(SimFixture, RepliesArePacedAtTheBaudRate) {
    port.send(kTrigger1);
    usclock::pause(25 * kMs);
    const usclock::Nanos sent = usclock::now();
    port.send(kRequest);
    ASSERT_EQ(port.read(6).size(), 6u);
    // 3 request bytes and 6 reply bytes at ~95.5 us each, less a little tolerance.
    EXPECT_GE(usclock::now() - sent, 9 * usproto::kByteTimeNs - 100'000);
}

TEST_F(SimFixture, BadChecksumAndUnknownCodeGetNoReply) {
    port.send({0x55, 0x09, 0x4C, 0xAB});
    port.send({0x55, 0x1C, 0x00});
    EXPECT_TRUE(port.read(1, 30 * kMs).empty());
    EXPECT_EQ(chip.dropped(), 2);
    port.send(kRead4C);  // back in step
    EXPECT_EQ(port.read(3).size(), 3u);
}

TEST(Sim, LineSetWrongGetsNoReply) {
    ussim::SimChip chip;
    RawPort port(chip.path(), /*configure=*/false);  // a fresh terminal: 38400 baud, canonical
    port.send(kRead4C);
    ASSERT_TRUE(chip.waitFor([](const auto& log) { return !log.empty(); }, 500 * kMs));
    EXPECT_TRUE(port.read(1, 30 * kMs).empty());
    EXPECT_EQ(chip.rejected(), 1);
    EXPECT_EQ(chip.log().at(0).note, "speed is not 115200 baud");
}

struct FaultCase {
    const char* spec;
    std::function<void(SimFixture&)> check;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.spec; }
};

class SimFaults : public SimFixture, public testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaults, ShapeTheNextReply) {
    chip.inject(*ussim::parseFault(GetParam().spec));
    GetParam().check(*this);
}

const Bytes kOneMetre = measReply(5831);

INSTANTIATE_TEST_SUITE_P(
    Sim, SimFaults,
    testing::Values(
        FaultCase{"noreply",
                  [](SimFixture& f) {
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 40 * kMs).empty());
                      EXPECT_EQ(f.measure(), kOneMetre);  // once only
                  }},
        FaultCase{"noreply,always",
                  [](SimFixture& f) {
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 40 * kMs).empty());
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 40 * kMs).empty());
                  }},
        FaultCase{"noreply,code=9", [](SimFixture& f) { EXPECT_EQ(f.measure(), kOneMetre); }},
        FaultCase{"late:40",
                  [](SimFixture& f) {
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 30 * kMs).empty());
                      EXPECT_EQ(f.port.read(6, 100 * kMs), kOneMetre);
                  }},
        FaultCase{"short:4", [](SimFixture& f) { EXPECT_EQ(f.measure(25 * kMs, 6, 40 * kMs), Bytes(kOneMetre.begin(), kOneMetre.begin() + 4)); }},
        FaultCase{"split:20@2",
                  [](SimFixture& f) {
                      EXPECT_EQ(f.measure(25 * kMs, 6, 10 * kMs), Bytes(kOneMetre.begin(), kOneMetre.begin() + 2));
                      EXPECT_EQ(f.port.read(4, 100 * kMs), Bytes(kOneMetre.begin() + 2, kOneMetre.end()));
                  }},
        FaultCase{"extra:2",
                  [](SimFixture& f) {
                      Bytes want = kOneMetre;
                      want.insert(want.end(), {0xA5, 0xA5});
                      EXPECT_EQ(f.measure(25 * kMs, 8), want);
                  }},
        FaultCase{"corrupt:0x01@2",
                  [](SimFixture& f) {
                      Bytes want = kOneMetre;
                      want[2] ^= 0x01;
                      EXPECT_EQ(f.measure(), want);
                  }},
        FaultCase{"silent:2",
                  [](SimFixture& f) {
                      for (int i = 0; i < 2; ++i) {
                          f.port.send(kRead4C);
                          EXPECT_TRUE(f.port.read(3, 30 * kMs).empty()) << "read " << i;
                      }
                      f.port.send(kRead4C);
                      EXPECT_EQ(f.port.read(3).size(), 3u);
                  }},
        FaultCase{"burnfail",
                  [](SimFixture& f) {
                      f.port.send(kArm);
                      f.port.send(kBurn);
                      ASSERT_TRUE(f.chip.waitForFrames(2, 200 * kMs));
                      usclock::pause(20 * kMs);
                      f.port.send(kRead40);
                      EXPECT_EQ(f.port.read(3).at(1) & 0x04, 0);
                  }},
        FaultCase{"hangup",
                  [](SimFixture& f) {
                      f.port.send(kRead4C);
                      ASSERT_TRUE(f.chip.waitFor([](const auto& log) { return log.size() >= 2; }, 500 * kMs));
                      pollfd p{f.port.fd(), POLLIN, 0};
                      ASSERT_EQ(poll(&p, 1, 100), 1);
                      EXPECT_TRUE(p.revents & POLLHUP);
                      std::uint8_t b;
                      EXPECT_LE(read(f.port.fd(), &b, 1), 0);
                  }}),
    [](const auto& info) {
        std::string n;
        for (const char* p = info.param.spec; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

TEST(SimFaultText, RejectsWhatItCannotParse) {
    for (const char* bad : {"", "nosuch", "late", "late:x", "noreply:3", "short:2,sometimes", "noreply,code=40"})
        EXPECT_FALSE(ussim::parseFault(bad).has_value()) << bad;
    const auto f = ussim::parseFault("split:5@3,always,code=5");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, ussim::FaultKind::SplitReply);
    EXPECT_EQ(f->value, 5);
    EXPECT_EQ(f->position, 3);
    EXPECT_TRUE(f->persistent);
    EXPECT_EQ(f->code, 5);
}

}  // namespace
