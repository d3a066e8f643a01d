/*
 * Feeds byte streams to the simulated chip's frame parser and checks which frames come out and
 * which drops are reported. parse() cuts a stream into pieces, pushes them in order into a new
 * parser and gathers the output of both callbacks in a Result, so one expectation holds for
 * several piece sizes. The reset test drives a parser by hand because it has to act between two
 * pushes.
 */
#include <gtest/gtest.h>

#include "FrameParser.h"
#include "support.h"

using ustest::Bytes;

namespace {

struct Result {
    std::vector<Bytes> frames;
    std::vector<std::string> drops;
};

// chunk must be above zero or the loop would not advance. The last piece is cut to what is left:
// 11 bytes in threes go in as 3, 3, 3 and 2.
Result parse(const Bytes& stream, std::size_t chunk) {
    Result r;
    ussim::FrameParser p([&](const ussim::ParsedFrame& f) { r.frames.push_back(f.bytes); },
                         [&](const Bytes&, const std::string& why) { r.drops.push_back(why); });
    for (std::size_t i = 0; i < stream.size(); i += chunk) p.push(stream.data() + i, std::min(chunk, stream.size() - i));
    return r;
}

const Bytes kRead4C = {0x55, 0x09, 0x4C, 0xAA};
const Bytes kTrigger = {0x55, 0x00, 0x01, 0xFE};
const Bytes kRequest = {0x55, 0x05, 0xFA};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    std::vector<std::string> drops;
};

TEST(FrameParser, FramesAndDropsWhateverTheFragmentation) {
    // In "stray sync" the second 0x55 is read as a command code: its low five bits are 21, a
    // four-byte command, and 0x55 + 0x09 = 0x5E calls for 0xA1 where 0x4C stands. The search then
    // resumes inside the dropped bytes, which is how the real frame is still found.
    const Case cases[] = {
        {"back to back", cat({kRead4C, kTrigger, kRequest}), {kRead4C, kTrigger, kRequest}, {}},
        {"noise before", cat({{0x00, 0xFF, 0x13}, kRequest}), {kRequest}, {}},
        {"bad checksum", cat({{0x55, 0x09, 0x4C, 0xAB}, kTrigger}), {kTrigger}, {"bad checksum"}},
        {"unknown code", cat({{0x55, 0x1B}, kRequest}), {kRequest}, {"unknown command code 27"}},
        // A stray sync byte must not swallow the frame behind it.
        {"stray sync", cat({{0x55}, kRead4C}), {kRead4C}, {"bad checksum"}},
        {"truncated then good", cat({{0x55, 0x0A, 0x40}, kRequest}), {kRequest}, {"bad checksum"}},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {1u, 2u, 3u, 64u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
            const Result r = parse(c.stream, chunk);
            EXPECT_EQ(r.frames, c.frames);
            EXPECT_EQ(r.drops, c.drops);
        }
    }
}

TEST(FrameParser, LongestFrameComesThroughWhole) {
    Bytes eeprom = {0x55, 0x0C};
    // Sync, code and 43 data bytes make 45; the checksum brings the frame to 46.
    eeprom.resize(45, 0x00);
    eeprom.push_back(0xF3);  // ~(0x0C) with all-zero data
    const Result r = parse(eeprom, 5);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].size(), 46u);
    EXPECT_TRUE(r.drops.empty());
}

// A chip that loses power mid-frame starts afresh: the half frame before is neither
// delivered nor reported as garbage, and the first whole frame after comes through.
TEST(FrameParser, ResetForgetsTheFrameInProgress) {
    Result r;
    ussim::FrameParser p([&](const ussim::ParsedFrame& f) { r.frames.push_back(f.bytes); },
                         [&](const Bytes&, const std::string& why) { r.drops.push_back(why); });
    // A register write has five bytes. Without the reset, the next push would complete it as 55 0A
    // 40 55 09 and report a bad checksum.
    const Bytes half = {0x55, 0x0A, 0x40};
    p.push(half.data(), half.size());
    EXPECT_FALSE(p.idle());
    p.reset();
    EXPECT_TRUE(p.idle());
    p.push(kRead4C.data(), kRead4C.size());
    EXPECT_EQ(r.frames, std::vector<Bytes>{kRead4C});
    EXPECT_TRUE(r.drops.empty());
}

}  // namespace
