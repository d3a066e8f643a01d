/*
 * Checks the settings record byte for byte against expected tables, along with what its
 * constructor prints, and checks the library's version string. One table-driven test builds a
 * record per row and compares each byte, taking the frequency byte from the row and the rest from
 * a profile table. The other tests pin the record's size and layout, and compare version text.
 */
#include <gtest/gtest.h>

#include "UltraSound.h"
#include "support.h"

namespace {

const std::uint8_t kProfile0[57] = {
    0x42, 0x55, 0xAF, 0x6E, 0xBD, 0x7F, 0xFC, 0xCF, 0x32, 0x00, 0x03, 0x06, 0x44, 0xC4, 0x00, 0x00, 0xEE, 0x7C, 0xCA,
    0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x32, 0x32, 0x30, 0x00, 0x44, 0x44, 0x42, 0x0E, 0x73, 0x9C, 0xE7, 0x37, 0x37,
    0x32, 0x2D, 0x00, 0x11, 0x11, 0x11, 0x36, 0x88, 0x8F, 0x94, 0xA5, 0x29, 0x49, 0xA8, 0x2D, 0x23, 0x1E, 0x14, 0x00};
const std::uint8_t kProfile1[57] = {
    0x22, 0x34, 0x3F, 0x00, 0x0F, 0x7F, 0xFC, 0xC0, 0x32, 0x00, 0x01, 0x05, 0x44, 0xC4, 0x00, 0x00, 0xEE, 0x7C, 0xCA,
    0x00, 0x00, 0x08, 0x00, 0xDB, 0x00, 0x04, 0x42, 0x31, 0x12, 0x44, 0x44, 0xFF, 0xD6, 0xA4, 0x1C, 0xE8, 0x48, 0x4B,
    0x4A, 0x4C, 0x07, 0x66, 0x16, 0x87, 0x76, 0x86, 0xA6, 0xFF, 0xDC, 0x93, 0x94, 0xA5, 0x28, 0x24, 0x21, 0x22, 0x07};
// Expected for kinds 2 and 7, where only the frequency byte can differ from zero: kind 2 at
// position 0 still wants 0x02 there.
const std::uint8_t kZeros[57] = {};

struct Case {
    int kind;
    unsigned freqPosID;
    const std::uint8_t* profile;
    // Wanted at kFreqByte in place of the profile table's own entry, which is never compared.
    std::uint8_t byte14;
    bool message;
};

TEST(HardwareSetting, ProfilesAndFrequencyByte) {
    const Case cases[] = {
        {0, 0, kProfile0, 0x02, false}, {0, 1, kProfile0, 0x01, false}, {0, 2, kProfile0, 0x01, false},
        {0, 3, kProfile0, 0x02, false}, {0, 10, kProfile0, 0x02, false}, {1, 3, kProfile1, 0x02, false},
        {1, 0, kProfile1, 0x02, false}, {1, 2, kProfile1, 0x01, false},
        // Left unset: zero, never indeterminate.
        {0, 4, kProfile0, 0x00, true},  {1, 255, kProfile1, 0x00, true},
        // An unknown profile copies nothing and says nothing.
        {2, 0, kZeros, 0x02, false},    {7, 5, kZeros, 0x00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " freqPosID " << c.freqPosID);
        // Capture must start before construction, when the message is printed, and end before the
        // assertions: a failing ASSERT_EQ leaves the test at once and would leave stdout captured.
        testing::internal::CaptureStdout();
        const HardwareSetting hs(static_cast<UltraSoundHardware>(c.kind), c.freqPosID);
        const std::string out = testing::internal::GetCapturedStdout();
        for (std::size_t i = 0; i < HardwareSetting::kSize; ++i) {
            // For kind 0, position 1, this wants 0x01 at kFreqByte and kProfile0[i] everywhere
            // else.
            const std::uint8_t want = i == HardwareSetting::kFreqByte ? c.byte14 : c.profile[i];
            ASSERT_EQ(hs[i], want) << "byte " << i;
        }
        EXPECT_EQ(out, c.message ? "[ERROR] The freqPosID of HardwareSetting can only be 0 to 3\n" : "");
    }
}

TEST(HardwareSetting, PlainRecordOf57Bytes) {
    // Checked at compile time, so padding or an added field breaks the build.
    static_assert(sizeof(HardwareSetting) == 57);
    static_assert(std::is_standard_layout_v<HardwareSetting>);
    // Position 10 must give the same whole record as position 0, not just the same frequency byte.
    EXPECT_EQ(HardwareSetting(UltraSoundHardware::Profile0, 10).bytes, HardwareSetting(UltraSoundHardware::Profile0, 0).bytes);
}

}  // namespace

// The build's version is read from the header; the library must report the same.
TEST(Version, LibraryReportsTheBuildsVersion) {
    // Compares the characters, not the pointers.
    EXPECT_STREQ(UltraSoundVersion(), ULTRASOUND_PROJECT_VERSION);
}
