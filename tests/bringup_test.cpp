// Bringing a sensor up against the simulated chip.
#include <gtest/gtest.h>

#include "protocol.h"
#include "support.h"

using ustest::Bytes;
using ustest::kMs;
using ustest::lines;
using ustest::Rig;

namespace {

Bytes block(const HardwareSetting& hs, std::size_t from, std::size_t n) {
    return Bytes(hs.data() + from, hs.data() + from + n);
}

Bytes framed(Bytes body) {  // sync + body + checksum over the body
    const std::uint8_t sum = usproto::checksumOf(body);
    body.insert(body.begin(), 0x55);
    body.push_back(sum);
    return body;
}

// Everything a sensor at this position sends while it comes up, in order.
std::vector<Bytes> expectedFrames(unsigned char positionID) {
    const HardwareSetting hs(positionID == 3 ? UltraSoundHardware::Profile1 : UltraSoundHardware::Profile0, positionID);
    Bytes threshold = {0x10}, eeprom = {0x0C}, tvg = {0x0E};
    const Bytes thr = block(hs, 25, 32), eep = block(hs, 0, 23), gain = block(hs, 0, 7);
    threshold.insert(threshold.end(), thr.begin(), thr.end());
    eeprom.insert(eeprom.end(), 20, 0x00);
    eeprom.insert(eeprom.end(), eep.begin(), eep.end());
    tvg.insert(tvg.end(), gain.begin(), gain.end());
    return {{0x55, 0x09, 0x4C, 0xAA},
            framed(threshold),
            framed(eeprom),
            {0x55, 0x0A, 0x26, 0xCF, 0x00},
            framed(tvg),
            {0x55, 0x0A, 0x40, 0x68, 0x4D},
            {0x55, 0x0A, 0x40, 0x69, 0x4C},
            {0x55, 0x09, 0x40, 0xB6}};
}

struct PositionCase {
    unsigned char positionID;
    std::uint8_t byte14;
    std::vector<std::string> output;  // with "%s" for the device
    friend void PrintTo(const PositionCase& c, std::ostream* os) { *os << "position " << int(c.positionID); }
};

class BringUp : public testing::TestWithParam<PositionCase> {};

TEST_P(BringUp, SendsTheProfileInOrderAndBurnsIt) {
    const PositionCase& c = GetParam();
    // connect() with UltraSoundBurn::Always runs the constructor's bring-up: the same frames and lines.
    for (ustest::Via via : {ustest::Via::Constructor, ustest::Via::ConnectAlways}) {
        SCOPED_TRACE(via == ustest::Via::Constructor ? "constructor" : "connect, always");
        Rig rig({}, c.positionID, {}, via);
        std::vector<Bytes> sent;
        for (const auto& f : rig.chip.frames()) sent.push_back(f.bytes);
        const std::vector<Bytes> want = expectedFrames(c.positionID);
        EXPECT_EQ(sent, want);
        EXPECT_EQ(want[2][2 + 20 + 14], c.byte14);  // settings byte 14 inside the EEPROM write
        EXPECT_EQ(rig.chip.storedEeprom()[20 + 14], c.byte14);

        std::vector<std::string> out;
        for (std::string l : c.output) {
            if (auto at = l.find("%s"); at != std::string::npos) l.replace(at, 2, rig.chip.path());
            out.push_back(l);
        }
        EXPECT_EQ(lines(rig.bringUpOutput), out);
        EXPECT_EQ(rig.chip.rejected(), 0) << "line not set to 115200 8N2 raw";
        EXPECT_TRUE(rig.sensor->burned());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, BringUp,
    testing::Values(PositionCase{0, 0x02, {"dev_name: %s", "Test Connection"}},
                    PositionCase{1, 0x01, {"dev_name: %s", "Test Connection"}},
                    PositionCase{2, 0x01, {"dev_name: %s", "Test Connection"}},
                    PositionCase{3, 0x02, {"dev_name: %s", "Test Connection"}},
                    PositionCase{10, 0x02, {"ID = 10", "dev_name: %s", "Test Connection"}},
                    // Outside the accepted set: both messages, byte 14 left 0.
                    PositionCase{7,
                                 0x00,
                                 {"[ERROR] The positionID of UltraSound should be 0 to 3", "dev_name: %s",
                                  "[ERROR] The freqPosID of HardwareSetting can only be 0 to 3", "Test Connection"}}),
    [](const auto& info) { return "position" + std::to_string(info.param.positionID); });

// The host's write of the first frame with these bytes.
ustest::HostWrite writeOf(const std::vector<ustest::HostWrite>& writes, const Bytes& bytes) {
    for (const auto& w : writes)
        if (w.bytes == bytes) return w;
    ADD_FAILURE() << "frame not sent";
    return {};
}

TEST(BringUpTiming, BurnPausesAndTotal) {
    Rig rig({}, 0, {}, ustest::Via::ConnectAlways);
    const auto writes = ustest::hostWrites(rig.chip.path());
    const auto arm = writeOf(writes, {0x55, 0x0A, 0x40, 0x68, 0x4D});
    const auto go = writeOf(writes, {0x55, 0x0A, 0x40, 0x69, 0x4C});
    const auto check = writeOf(writes, {0x55, 0x09, 0x40, 0xB6});
    EXPECT_GE(go.start - arm.done, 1 * kMs);
    EXPECT_GE(check.start - go.done, 1000 * kMs);
    EXPECT_GE(rig.bringUpTime, 1600 * kMs);
    EXPECT_LT(rig.bringUpTime, 5000 * kMs);
}

TEST(BringUpTiming, BurnPausesHoldOnTheChipsSideOfTheWire) {
    // The bulk writes are 9 ms of bytes at 115200 baud. A drain here waits as a real
    // UART's does, so the pauses must come after the bytes have left, not while
    // they are still queued.
    ussim::SimChip chip;
    ustest::onDrain([&](const std::string& path) {
        if (path == chip.path()) chip.waitForWireIdle(ustest::bytesWritten(path));
    });
    std::unique_ptr<UltraSound> s;
    {
        ustest::StdoutCapture quiet;
        s = UltraSound::connect(0, chip.path(), std::chrono::seconds(3));
    }
    ustest::onDrain({});
    ASSERT_TRUE(s);
    auto onWire = [&](const Bytes& bytes) {
        for (const auto& f : chip.frames())
            if (f.bytes == bytes) return f;
        ADD_FAILURE() << "frame not on the wire";
        return ussim::LogEntry{};
    };
    const auto arm = onWire({0x55, 0x0A, 0x40, 0x68, 0x4D});
    const auto go = onWire({0x55, 0x0A, 0x40, 0x69, 0x4C});
    const auto check = onWire({0x55, 0x09, 0x40, 0xB6});
    EXPECT_GE(go.start - arm.end, 1 * kMs);
    EXPECT_GE(check.start - go.end, 1000 * kMs);
}

TEST(BringUpConnection, RetriesWhileTheChipIsSilent) {
    Rig rig({}, 0, {*ussim::parseFault("silent:2")}, ustest::Via::ConnectAlways);
    std::vector<ustest::HostWrite> tests;
    for (const auto& w : ustest::hostWrites(rig.chip.path()))
        if (w.bytes == Bytes({0x55, 0x09, 0x4C, 0xAA})) tests.push_back(w);
    ASSERT_EQ(tests.size(), 3u);
    for (int i = 1; i < 3; ++i) EXPECT_GE(tests[i].start - tests[i - 1].done, 500 * kMs);
    const std::vector<std::string> want = {"dev_name: " + rig.chip.path(),
                                           "[ERROR] Serial communication: epoll wait error",
                                           "Test Connection",
                                           "[ERROR] Serial communication: epoll wait error",
                                           "Test Connection",
                                           "Test Connection"};
    EXPECT_EQ(lines(rig.bringUpOutput), want);
    EXPECT_GE(rig.bringUpTime, 2600 * kMs);
}

TEST(BringUpConnection, LateReplyIsReadByTheNextAttempt) {
    // The first answer comes after the 30 ms wait; the second attempt finds it queued.
    Rig rig({}, 0, {*ussim::parseFault("late:60,code=9")});
    EXPECT_EQ(ustest::framesOf(rig.chip, usproto::kRegisterRead).size(), 3u);  // two tests + burn check
    const auto out = lines(rig.bringUpOutput);
    EXPECT_EQ(std::count(out.begin(), out.end(), "Test Connection"), 2);
    // The second attempt's own answer is still on its way: the checking bring-up lets the
    // line settle before its first read, so nothing is shifted into that read.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) { return l.rfind("[ERROR] Reply failed its checks", 0) == 0; }),
              0)
        << rig.bringUpOutput;
    EXPECT_EQ(ustest::framesOf(rig.chip, usproto::kEepromBulkRead).size(), 3u);  // read, confirmed, read back
}

TEST(BringUpConnection, ShortReplyBeginningReadyEndsTheTest) {
    Rig rig({}, 0, {*ussim::parseFault("short:1,code=9")});
    const std::vector<std::string> want = {"dev_name: " + rig.chip.path(),
                                           "[ERROR] The received message length is : 1 but not 3", "Test Connection"};
    EXPECT_EQ(lines(rig.bringUpOutput), want);
}

TEST(BringUpBurn, FailureIsReportedAndConstructionCompletes) {
    Rig rig({}, 0, {*ussim::parseFault("burnfail")}, ustest::Via::Constructor);
    EXPECT_EQ(lines(rig.bringUpOutput).back(), "[ERROR] burnEEPROM failed");
    EXPECT_FALSE(rig.chip.programmed());
    EXPECT_FALSE(rig.sensor->burned());
    // A second burn, asked for by the caller, succeeds and is silent.
    ustest::StdoutCapture capture;
    EXPECT_TRUE(rig.sensor->burnEEPROM());
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(rig.chip.programmed());
    EXPECT_TRUE(rig.sensor->burned());
}

}  // namespace
