/*
 * Pins down the bytes of the sensor's serial protocol: whole command frames, their checksums and
 * lengths, the blocks cut from a settings record, and the test a reply must pass. The expected
 * values are written out by hand, so a change in frame building cannot move both sides of a
 * comparison. Nothing here opens a port; the functions are called directly on Fields, on
 * HardwareSetting data or on literal replies.
 */
#include <gtest/gtest.h>

#include "UltraSound.h"
#include "protocol.h"
#include "support.h"

using ustest::Bytes;

namespace {

struct FrameCase {
    const char* name;
    std::uint8_t code;
    std::uint8_t address;
    std::uint8_t regAddr, regData;
    Bytes expected;  // sync .. checksum, as sent with these fields
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

// Frames of different lengths share one type, so only the first size bytes belong to the frame and
// are compared.
Bytes frameBytes(const usproto::Frame& f) { return {f.bytes.begin(), f.bytes.begin() + f.size}; }

class WorkedFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(WorkedFrames, BuildsTheExactBytes) {
    const FrameCase& c = GetParam();
    // objectCount is the 0x01 in the two trigger frames; the other commands listed do not carry
    // it.
    usproto::Fields f{.objectCount = 1, .regAddr = c.regAddr, .regData = c.regData};
    EXPECT_EQ(frameBytes(usproto::buildFrame(c.code, c.address, f)), c.expected);
}

// The checksum is the inverted sum of what follows the sync byte: 0x09 + 0x4C = 0x55 gives 0xAA.
// In address5read4C the code byte sent stays 0x09 while the sum counts 0xA9: 0xA9 + 0x4C = 0xF5
// gives 0x0A.
INSTANTIATE_TEST_SUITE_P(
    Protocol, WorkedFrames,
    testing::Values(FrameCase{"read4C", 9, 0, 0x4C, 0, {0x55, 0x09, 0x4C, 0xAA}},
                    FrameCase{"read40", 9, 0, 0x40, 0, {0x55, 0x09, 0x40, 0xB6}},
                    FrameCase{"write40_68", 10, 0, 0x40, 0x68, {0x55, 0x0A, 0x40, 0x68, 0x4D}},
                    FrameCase{"write40_69", 10, 0, 0x40, 0x69, {0x55, 0x0A, 0x40, 0x69, 0x4C}},
                    // 0x0A + 0x26 + 0xCF is exactly 255: not folded, so the checksum is 0.
                    FrameCase{"write26_CF_sum255", 10, 0, 0x26, 0xCF, {0x55, 0x0A, 0x26, 0xCF, 0x00}},
                    FrameCase{"triggerPreset1", 0, 0, 0, 0, {0x55, 0x00, 0x01, 0xFE}},
                    FrameCase{"triggerPreset2", 1, 0, 0, 0, {0x55, 0x01, 0x01, 0xFD}},
                    FrameCase{"resultRequest", 5, 0, 0, 0, {0x55, 0x05, 0xFA}},
                    // Address 5 goes into bits 7-5 of the covered byte (0xA9) for addressed codes...
                    FrameCase{"address5read4C", 9, 5, 0x4C, 0, {0x55, 0x09, 0x4C, 0x0A}},
                    // ...but not for broadcasts.
                    FrameCase{"address5broadcastWrite", 22, 5, 0x40, 0x68, {0x55, 0x16, 0x40, 0x68, 0x41}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Checksum, MasksTheCodeAndAnswersFFOutsideTheTable) {
    // 0x29 is code 9 with a 1 in the three address bits. The address is passed as its own
    // argument, so those bits must not reach the sum.
    usproto::Fields f{.regAddr = 0x4C};
    std::uint8_t a[usproto::kScratchLength], b[usproto::kScratchLength];
    EXPECT_EQ(usproto::checksum(0x29, 0, f, a), usproto::checksum(9, 0, f, b));
    EXPECT_EQ(usproto::checksum(0x29, 0, f, a), 0xAA);
    for (std::uint8_t code = 26; code <= 31; ++code) EXPECT_EQ(usproto::checksum(code, 0, f, a), 0xFF) << int(code);
    // An empty sum is 0, and inverted it is 0xFF.
    EXPECT_EQ(usproto::checksumOf({}), 0xFF);
}

TEST(CommandTable, FrameLengthsOfEveryCode) {
    // Lengths count the sync byte and the checksum, so a command without data, such as the result
    // request, has 3.
    const std::pair<std::vector<int>, std::size_t> lengths[] = {
        {{0, 1, 2, 3, 4, 9, 17, 18, 19, 20, 21}, 4}, {{5, 6, 7, 8, 11, 13, 15}, 3}, {{10, 22}, 5},
        {{12, 23}, 46},                              {{14, 24}, 10},                {{16, 25}, 35},
    };
    int covered = 0;
    for (const auto& [codes, len] : lengths) {
        for (int c : codes) {
            EXPECT_TRUE(usproto::command(static_cast<std::uint8_t>(c)).known) << c;
            EXPECT_EQ(usproto::frameLength(static_cast<std::uint8_t>(c)), len) << c;
            ++covered;
        }
    }
    // Guards the table above: a code left out of it would otherwise go unchecked without a
    // failure.
    EXPECT_EQ(covered, 26);
    for (int c = 26; c < 32; ++c) EXPECT_FALSE(usproto::command(static_cast<std::uint8_t>(c)).known) << c;
}

struct BlockCase {
    UltraSoundHardware kind;
    unsigned freqPosID;
    std::uint8_t tvg, threshold, eeprom;
};

TEST(BlockWrites, ChecksumsOfBothProfiles) {
    // Changing freqPosID from 0 to 1 lowers byte 14 by one, so the inverted EEPROM sum rises by
    // one, from 0xB7 to 0xB8. The other two blocks do not include that byte and keep their
    // checksums.
    const BlockCase cases[] = {
        {UltraSoundHardware::Profile0, 0, 0x02, 0x63, 0xB7},  // byte 14 = 2
        {UltraSoundHardware::Profile0, 1, 0x02, 0x63, 0xB8},  // byte 14 = 1
        {UltraSoundHardware::Profile1, 3, 0xD0, 0x43, 0x90},
        {UltraSoundHardware::Profile1, 2, 0xD0, 0x43, 0x91},
    };
    // Zeros add nothing to the sum, so the EEPROM checksum rests on the code and the settings
    // alone.
    const std::uint8_t userData[20] = {};
    for (const BlockCase& c : cases) {
        const HardwareSetting hs(c.kind, c.freqPosID);
        const usproto::Fields f{.userData = userData, .settings = hs.data()};
        const auto tvg = usproto::buildFrame(usproto::kTvgBulkWrite, 0, f);
        const auto thr = usproto::buildFrame(usproto::kThresholdBulkWrite, 0, f);
        const auto eep = usproto::buildFrame(usproto::kEepromBulkWrite, 0, f);
        SCOPED_TRACE(testing::Message() << "profile " << int(c.kind) << " freqPosID " << c.freqPosID);
        EXPECT_EQ(tvg.bytes[tvg.size - 1], c.tvg);
        EXPECT_EQ(thr.bytes[thr.size - 1], c.threshold);
        EXPECT_EQ(eep.bytes[eep.size - 1], c.eeprom);
        // The blocks carry the right settings bytes in the right places.
        EXPECT_EQ(Bytes(tvg.bytes.begin() + 2, tvg.bytes.begin() + 9), Bytes(hs.data(), hs.data() + 7));
        // Thresholds are settings bytes 25 to 56, and the EEPROM block takes bytes 0 to 22 after
        // its 20 user bytes. Bytes 23 and 24 therefore travel in none of the three blocks.
        EXPECT_EQ(Bytes(thr.bytes.begin() + 2, thr.bytes.begin() + 34), Bytes(hs.data() + 25, hs.data() + 57));
        EXPECT_EQ(Bytes(eep.bytes.begin() + 2, eep.bytes.begin() + 22), Bytes(20, 0));
        EXPECT_EQ(Bytes(eep.bytes.begin() + 22, eep.bytes.begin() + 45), Bytes(hs.data(), hs.data() + 23));
    }
}

TEST(Replies, OnlyADiagnosticByteBeginningWith01Passes) {
    // Each reply carries the right sum: only its first two bits decide.
    const std::pair<std::uint8_t, bool> cases[] = {
        {0x40, true}, {0x7F, true},    // 01: the chip's own
        {0xC0, false}, {0xFF, false},  // 11
        {0x80, false}, {0xBF, false},  // 10
        {0x00, false}, {0x3F, false},  // 00
    };
    // With the checksum added these are six and three bytes long, the first laid out like a
    // measurement result. Each reply is taken by value so that the checksum can be appended to it.
    for (const auto& [diag, passes] : cases) {
        for (Bytes reply : {Bytes{diag, 0x16, 0xC7, 0x10, 0x80}, Bytes{diag, 0xCF}}) {
            reply.push_back(usproto::replyChecksum(reply));
            EXPECT_EQ(usproto::replyIntact(reply), passes) << std::hex << int(diag) << " in a reply of " << reply.size();
        }
    }
}

}  // namespace
