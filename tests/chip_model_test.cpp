// The chip model on its own: frames in with their times, replies and state out, no terminal.
#include <gtest/gtest.h>

#include <numeric>
#include <set>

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

// Builds a well-formed frame the way the host would send it. The checksum runs over the code and
// the data but not the sync byte, which is why the span starts at 1; the second field holds the
// code with the bits outside kCodeMask removed.
ussim::ParsedFrame frame(std::uint8_t code, Bytes data = {}) {
    Bytes b = {usproto::kSyncByte, code};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(usproto::checksumOf(std::span<const std::uint8_t>(b).subspan(1)));
    return {b, static_cast<std::uint8_t>(code & usproto::kCodeMask)};
}

// A chip on its own, with no faults and the clock stopped.
struct Chip {
    explicit Chip(ChipModel::Options o = {}) : options(o) {}

    // The plan's clock stands at zero, so the only time that moves is the one a test passes with
    // each frame. Plan and options come before the model because members are initialised in
    // declaration order and the model is built from both.
    ussim::FaultPlan plan{1, 0, [] { return Nanos{0}; }};
    ChipModel::Options options;
    ChipModel model{options, plan};

    // The reply's bytes, or nothing when the chip stays silent.
    std::optional<Bytes> send(const ussim::ParsedFrame& f, Nanos t) {
        // Each reply's start time is checked here, so every test that sends through this helper
        // also checks the turnaround. EXPECT only records a failure, so the bytes are still
        // returned for the caller's own comparison.
        const ussim::ChipOutcome out = model.onFrame(f, t);
        if (!out.reply) return std::nullopt;
        EXPECT_EQ(out.reply->start, t + options.turnaround) << "a reply may start only after the turnaround";
        return out.reply->bytes;
    }
    std::optional<Bytes> readRegister(std::uint8_t address, Nanos t) { return send(frame(9, {address}), t); }
};

// Deriving from Chip lets a test call send() and model directly, and gtest builds a new fixture
// for each test. Tests that loop over cases and need a fresh chip for each one make a local Chip
// instead.
struct ChipModelFixture : testing::Test, Chip {};

ChipModel::Options withoutJitter() {
    ChipModel::Options o;
    o.jitter = false;
    return o;
}

// Replies compared byte for byte.
struct ExactChipFixture : testing::Test, Chip {
    ExactChipFixture() : Chip(withoutJitter()) {}
};

// The first read pins the register at zero, so the 0x7A seen later can only come from the write.
// The value is then checked both through the wire reply and through the model's own accessor.
TEST_F(ChipModelFixture, ARegisterWriteIsReadBack) {
    EXPECT_EQ(readRegister(0x1F, 0), withChecksum({0x40, 0x00}));
    EXPECT_FALSE(send(frame(10, {0x1F, 0x7A}), 1 * kMs)) << "writes are not answered";
    EXPECT_EQ(readRegister(0x1F, 2 * kMs), withChecksum({0x40, 0x7A}));
    EXPECT_EQ(model.reg(0x1F, 2 * kMs), 0x7A);
}

// The bulk read's reply for a block: the diagnostic byte, the block, the checksum.
Bytes blockReply(const Bytes& block) {
    Bytes body = {usproto::kDiagReady};
    body.insert(body.end(), block.begin(), block.end());
    return withChecksum(body);
}

// Consecutive values make a block that landed one register off, or in the wrong order, differ from
// what is expected, which a constant fill would hide: counting(3) gives 1, 2, 3.
Bytes counting(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Each bulk write, addressed or broadcast, lands where its read finds it: the EEPROM
// and time-varying-gain blocks in the image registers, the thresholds beside them.
TEST(ChipModelBlocks, EachBulkWriteIsReadBackByItsBulkReadAndTheImage) {
    struct Case {
        std::uint8_t write, read;
        std::optional<std::uint8_t> firstRegister;  // in the image; none: registers of its own
    };
    // The codes come in pairs, addressed then broadcast, and both of a pair share one bulk read:
    // 12 and 23 are both read back by 11.
    const Case cases[] = {
        {12, 11, usproto::kImageFirstRegister}, {23, 11, usproto::kImageFirstRegister},
        {14, 13, usproto::kTvgFirstRegister},   {24, 13, usproto::kTvgFirstRegister},
        {16, 15, std::nullopt},                 {25, 15, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(c.write));
        Chip f;  // a fresh chip each time
        // Holds the table against the protocol's own pairing first; the comparisons below mean
        // nothing if the wrong read is used, so a mismatch ends the test.
        ASSERT_EQ(usproto::readBackOf(usproto::addressedTwin(c.write)), c.read);
        const Bytes data = counting(usproto::command(c.write).dataLength());
        EXPECT_FALSE(f.send(frame(c.write, data), 0)) << "writes are not answered";

        const std::optional<Bytes> back = f.send(frame(c.read), 1 * kMs);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), usproto::bulkReplyLength(c.read));
        EXPECT_TRUE(usproto::replyIntact(*back));
        EXPECT_EQ(*back, blockReply(data));

        // The expected image is zero except where this write lands. For a threshold write nothing
        // is copied in, so the image has to stay all zero.
        Bytes image(usproto::kImageLength, 0);
        if (c.firstRegister) std::copy(data.begin(), data.end(), image.begin() + *c.firstRegister);
        EXPECT_EQ(f.send(frame(11), 2 * kMs), blockReply(image)) << "the rest of the image stays as it was";
        // The condition also tests firstRegister, so the loop runs zero times for the threshold
        // cases, which have no image registers to read one by one.
        for (std::size_t i = 0; i < data.size() && c.firstRegister; ++i)
            EXPECT_EQ(f.readRegister(static_cast<std::uint8_t>(*c.firstRegister + i), 3 * kMs),
                      withChecksum({0x40, data[i]}))
                << "register " << *c.firstRegister + i;
        // The check in the other direction: a write to an image block must leave the thresholds at
        // zero.
        const Bytes threshold = c.firstRegister ? Bytes(usproto::kThresholdBlockLength, 0) : data;
        EXPECT_EQ(f.send(frame(15), 4 * kMs), blockReply(threshold));
        EXPECT_EQ(f.model.storedEeprom(), ChipModel::Eeprom{}) << "only a burn programs the EEPROM";
    }
}

// A register write is a write into the image wherever it falls in 0x00-0x2A; one
// past the end is a register the image does not hold.
TEST_F(ChipModelFixture, RegisterWritesInTheImageShowInItsBulkReads) {
    // Starting from 0x80 gives every image register a different, non-zero value, so a single
    // register write that disturbs a neighbour shows up in the bulk read.
    const Bytes written = counting(usproto::kImageLength, 0x80);
    send(frame(12, written), 0);
    struct Case {
        std::uint8_t reg;
        bool inImage;
    };
    Bytes image = written;
    Nanos t = 1 * kMs;
    // The addresses include both ends of the image: 0x00 and 0x2A are its first and last
    // registers, and 0x2B is the first one beyond it.
    for (const Case c : {Case{0x00, true}, Case{0x13, true}, Case{0x14, true}, Case{0x1A, true},
                         Case{usproto::kSetupRegister, true}, Case{0x2A, true}, Case{0x2B, false}}) {
        SCOPED_TRACE(testing::Message() << "register 0x" << std::hex << int(c.reg));
        // Each frame goes out one millisecond after the one before. The expected image is carried
        // from case to case, so every bulk read also checks that the earlier register writes are
        // still there.
        send(frame(10, {c.reg, usproto::kSetupValue}), t += kMs);
        if (c.inImage) image[c.reg] = usproto::kSetupValue;
        EXPECT_EQ(send(frame(11), t += kMs), blockReply(image));
        // Cut from the expected image rather than kept apart, so a register write outside the gain
        // block must leave this read unchanged and one inside it must show.
        const Bytes tvg(image.begin() + usproto::kTvgFirstRegister,
                        image.begin() + usproto::kTvgFirstRegister + usproto::kTvgBlockLength);
        EXPECT_EQ(send(frame(13), t += kMs), blockReply(tvg));
    }
    EXPECT_EQ(model.reg(0x2B, t), usproto::kSetupValue) << "still a register of its own";
}

TEST_F(ChipModelFixture, TheBroadcastRegisterWriteActsAsTheAddressedOne) {
    EXPECT_FALSE(send(frame(22, {0x33, 0x5C}), 0));
    EXPECT_EQ(readRegister(0x33, 1 * kMs), withChecksum({0x40, 0x5C}));
}

TEST(ChipModelBurn, TheBurnNeedsArmThenGoAndTakesTheProgrammingTime) {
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
        Chip f;
        // One value in the whole image gives a burn something to store that differs from the
        // unprogrammed zeros and can be compared with a plain fill.
        f.send(frame(12, Bytes(43, 0x5A)), 0);
        Nanos t = 1 * kMs;
        // After the loop t is the time of the last write, and the programming time counts from
        // there: for arm then go, arm is sent at 2 ms and go at 3 ms.
        for (std::uint8_t v : c.writes) f.send(frame(10, {kBurn, v}), t += kMs);
        const std::uint8_t last = c.writes.back();
        const Nanos programTime = f.options.programTime;
        // One nanosecond before the end the register still reads back the last value written; at
        // exactly t + programTime the done bit must be there. The two checks together fix the
        // boundary.
        EXPECT_EQ(f.model.reg(kBurn, t + programTime - 1), last) << "not done before the programming time";
        EXPECT_FALSE(f.model.programmed(t + programTime - 1));
        // The done bit is added to the value last written and does not replace it. A sequence that
        // must not program expects that value unchanged.
        const std::uint8_t done = c.programs ? usproto::kBurnDoneBit : 0;
        EXPECT_EQ(f.readRegister(kBurn, t + programTime), withChecksum({0x40, std::uint8_t(last | done)}));
        EXPECT_EQ(f.model.programmed(t + programTime), c.programs);
        ChipModel::Eeprom written;
        written.fill(0x5A);
        EXPECT_EQ(f.model.storedEeprom(), c.programs ? written : ChipModel::Eeprom{});
    }
}

const Bytes kThresholds(usproto::kThresholdBlockLength, 0x33);

TEST_F(ExactChipFixture, TheResultIsTheTimeOfFlightOnceTheEchoCouldBeBack) {
    const unsigned tof = 3499;  // 2 x 0.6 m / 343 m/s
    model.setDistance(0, 0.6);
    model.setDistance(1, 1.5);
    send(frame(10, {usproto::kListeningRegister, 0x02}), 0);  // position 0's listening times
    EXPECT_EQ(send(frame(5), 0), measReply(0xFFFF)) << "no burst yet";
    send(frame(0, {1}), 1 * kMs);
    EXPECT_EQ(send(frame(5), 9 * kMs), measReply(0xFFFF)) << "no thresholds: deaf to any echo";
    send(frame(16, kThresholds), 9 * kMs);
    send(frame(0, {1}), 10 * kMs);
    EXPECT_EQ(send(frame(5), 10 * kMs + tof * 1000 - 1), measReply(0xFFFF)) << "before the echo could return";
    EXPECT_EQ(send(frame(5), 10 * kMs + tof * 1000), measReply(tof));
    send(frame(1, {1}), 20 * kMs);
    EXPECT_EQ(send(frame(5), 40 * kMs), measReply(8746)) << "preset 2 has its own scene";
    model.setDistance(0, std::nullopt);
    send(frame(0, {1}), 50 * kMs);
    EXPECT_EQ(send(frame(5), 80 * kMs), measReply(0xFFFF)) << "no object";
}

// The metres at which an object's echo is back `tofUs` after the burst.
double metresFor(unsigned tofUs) { return tofUs * 1e-6 * 343 / 2; }

// Settings byte 14 as bring-up's EEPROM bulk write carries it: the chip listens 4.096 ms
// a step, preset 1 the high nibble's steps, preset 2 the low one's; an echo back later
// is not heard, and the result is "no object" however long after it is asked.
TEST(ChipModelListening, AnEchoIsHeardOnlyWithinItsPresetsListeningTime) {
    struct Case {
        std::uint8_t listening;
        int preset;        // 1 or 2
        unsigned untilUs;  // the last microsecond heard
    };
    const Case cases[] = {
        {0x02, 1, 4096},  {0x02, 2, 12288},  // positions 0, 3 and 10: 0.70 m and 2.11 m
        {0x01, 1, 4096},  {0x01, 2, 8192},   // positions 1 and 2: 0.70 m and 1.41 m
        {0x4A, 1, 20480}, {0x4A, 2, 45056},  // nibbles of their own, none a neighbour's
        {0x00, 1, 4096},  {0x00, 2, 4096},   // a fresh chip's
    };
    for (const Case& c : cases) {
        for (const bool inside : {true, false}) {
            SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.listening) << std::dec << ", preset "
                                            << c.preset << (inside ? ", just inside" : ", just outside"));
            Chip f(withoutJitter());
            Bytes image(usproto::kImageLength, 0);
            image[usproto::kImageSettingsRegister + usproto::kListeningByte] = c.listening;
            f.send(frame(12, image), 0);
            f.send(frame(16, kThresholds), 1 * kMs);
            const unsigned tof = inside ? c.untilUs : c.untilUs + 1;
            // The other preset's object sits where this one's is heard: a mix-up shows.
            f.model.setDistance(c.preset - 1, metresFor(tof));
            f.model.setDistance(2 - c.preset, metresFor(100));
            const Nanos t = 10 * kMs;
            f.send(frame(static_cast<std::uint8_t>(c.preset - 1), {1}), t);
            if (inside) {
                EXPECT_EQ(f.send(frame(5), t + Nanos{tof} * 1000 - 1), measReply(0xFFFF)) << "asked before it is back";
            }
            EXPECT_EQ(f.send(frame(5), t + Nanos{tof} * 1000), measReply(inside ? tof : 0xFFFF));
            EXPECT_EQ(f.send(frame(5), t + 80 * kMs), measReply(inside ? tof : 0xFFFF)) << "asked long after";
        }
    }
}

// Every burst, addressed or broadcast, burst-and-listen or listen only, listens as
// long as its own preset's nibble says.
TEST(ChipModelListening, EachTriggerListensWithItsOwnPreset) {
    const unsigned preset1Us = 20480, preset2Us = 45056;  // byte 0x4A
    for (const std::uint8_t code : {0, 1, 2, 3, 17, 18, 19, 20}) {
        SCOPED_TRACE(testing::Message() << "code " << int(code));
        const bool preset2 = usproto::addressedTwin(code) & 1;
        Chip f(withoutJitter());
        f.send(frame(10, {usproto::kListeningRegister, 0x4A}), 0);
        f.send(frame(16, kThresholds), 1 * kMs);
        // Each preset's object just past the other preset's listening time.
        f.model.setDistance(0, metresFor(preset2Us - 1));
        f.model.setDistance(1, metresFor(preset1Us + 1));
        f.send(frame(code, {1}), 10 * kMs);
        EXPECT_EQ(f.send(frame(5), 90 * kMs), measReply(preset2 ? preset1Us + 1 : 0xFFFF));
    }
}

// What the chip listens with comes from its register 0x22 when the burst goes: as a
// register write set it or the stored EEPROM brought it back at power-up; a write after
// the burst is the next burst's.
TEST(ChipModelListening, TheListeningTimeIsTheRegistersAtTheBurst) {
    const unsigned far = 16000;  // heard with 0x4A's preset 1 (20.48 ms), not with 0x02's (4.096 ms)
    struct Case {
        const char* name;
        std::uint8_t storedByte;  // in the stored EEPROM
        std::optional<std::uint8_t> written;  // by a register write before the burst
        bool powerUp;  // between the write and the burst
        bool heard;
    };
    const Case cases[] = {
        {"a fresh chip", 0x00, std::nullopt, false, false},
        {"written", 0x00, 0x4A, false, true},
        {"written, then a power-up", 0x00, 0x4A, true, false},
        {"stored", 0x4A, std::nullopt, false, true},
        {"stored, then a power-up", 0x4A, std::nullopt, true, true},
        {"stored, written over", 0x4A, 0x02, false, false},
        {"stored, written over, then a power-up", 0x4A, 0x02, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChipModel::Options o = withoutJitter();
        o.stored[usproto::kListeningRegister] = c.storedByte;
        o.distance = {metresFor(far), std::nullopt};
        Chip f(o);
        if (c.written) f.send(frame(10, {usproto::kListeningRegister, *c.written}), 0);
        if (c.powerUp) f.model.powerUp();
        f.send(frame(16, kThresholds), 1 * kMs);
        f.send(frame(0, {1}), 10 * kMs);
        EXPECT_EQ(f.send(frame(5), 40 * kMs), measReply(c.heard ? far : 0xFFFF));
    }

    Chip f(withoutJitter());
    f.model.setDistance(0, metresFor(far));
    f.send(frame(16, kThresholds), 0);
    f.send(frame(0, {1}), 10 * kMs);
    f.send(frame(10, {usproto::kListeningRegister, 0x4A}), 11 * kMs);
    EXPECT_EQ(f.send(frame(5), 40 * kMs), measReply(0xFFFF)) << "the burst before the write listened 4.096 ms";
    f.send(frame(0, {1}), 50 * kMs);
    f.send(frame(10, {usproto::kListeningRegister, 0x00}), 51 * kMs);
    EXPECT_EQ(f.send(frame(5), 80 * kMs), measReply(far)) << "the burst after it, 20.48 ms";
}

// The replies to `n` bursts of preset 1 at 0.6 m, each asked for once its echo is surely back.
std::vector<Bytes> bursts(Chip& f, int n) {
    f.model.setDistance(0, 0.6);
    f.send(frame(16, kThresholds), 0);
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
        const Nanos t = (i + 1) * 100 * kMs;
        f.send(frame(0, {1}), t);
        out.push_back(f.send(frame(5), t + 80 * kMs).value_or(Bytes{}));
    }
    return out;
}

unsigned tofOf(const Bytes& r) { return r.at(1) << 8 | r.at(2); }

// Each burst's echo lies within its jitter of the scene's, takes every value of it, and
// is back at the time of flight it reports; "no object" carries none, a far echo is
// never turned into it, and whether an echo is heard is the echo's own time of flight.
TEST(ChipModelJitter, EachBurstsEchoWithinItsBoundsAndNoObjectWithout) {
    constexpr int kBursts = 300;
    struct Case {
        const char* name;
        std::optional<double> metres;
        unsigned lo, hi;             // the times of flight the replies may carry
        std::uint8_t listening = 0xF0;  // preset 1 listens 65.536 ms: the reply's whole word
    };
    const Case cases[] = {
        {"1 m", 1.0, 5831 - 2, 5831 + 2},
        {"at the transducer", 0.0, 0, 2},                  // held at 0
        {"the farthest echo", 11.239081, 65534 - 2, 65534},  // held below "no object"
        {"beyond the reply's word", 12.0, 0xFFFF, 0xFFFF},
        {"no object", std::nullopt, 0xFFFF, 0xFFFF},
        {"the jitter up to the last microsecond heard", metresFor(4094), 4094 - 2, 4096, 0x02},
        {"past the listening time by more than the jitter", metresFor(4099), 0xFFFF, 0xFFFF, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chip f;
        f.model.setDistance(0, c.metres);
        f.send(frame(10, {usproto::kListeningRegister, c.listening}), 0);
        f.send(frame(16, kThresholds), 0);
        std::set<unsigned> tofs, widths, amplitudes;
        int sameAsBefore = 0;
        Bytes before;
        for (int i = 0; i < kBursts; ++i) {
            const Nanos t = (i + 1) * 100 * kMs;
            f.send(frame(0, {1}), t);
            ASSERT_EQ(f.send(frame(5), t + Nanos{c.lo} * 1000 - 1), measReply(0xFFFF)) << "back before the earliest";
            const Bytes r = f.send(frame(5), t + 80 * kMs).value();
            ASSERT_EQ(r.size(), 6u);
            EXPECT_EQ(r, withChecksum(Bytes(r.begin(), r.end() - 1))) << "the checksum is the reply's own";
            const unsigned tof = tofOf(r);
            EXPECT_GE(tof, c.lo);
            EXPECT_LE(tof, c.hi);
            if (c.lo == 0xFFFF) {
                EXPECT_EQ(r, measReply(0xFFFF)) << "no jitter on no object";
                continue;
            }
            EXPECT_EQ(f.send(frame(5), t + Nanos{tof} * 1000 - 1), measReply(0xFFFF)) << "not back before its own time";
            tofs.insert(tof);
            widths.insert(r[3]);
            amplitudes.insert(r[4]);
            sameAsBefore += r == before;
            before = r;
        }
        if (c.lo == 0xFFFF) continue;
        EXPECT_EQ(tofs.size(), c.hi - c.lo + 1) << "every time of flight of the jitter";
        EXPECT_EQ(widths, (std::set<unsigned>{0x0F, 0x10, 0x11}));
        ASSERT_FALSE(amplitudes.empty());
        EXPECT_EQ(*amplitudes.begin(), 0x80 - 8);
        EXPECT_EQ(*amplitudes.rbegin(), 0x80 + 8);
        EXPECT_LT(sameAsBefore, kBursts / 20) << "a still object's replies differ from burst to burst";
    }
}

TEST(ChipModelJitter, TheSeedRepeatsItAndWithoutItEveryEchoIsTheScenes) {
    const auto run = [](std::uint64_t seed, bool jitter) {
        ChipModel::Options o;
        o.seed = seed;
        o.jitter = jitter;
        Chip f(o);
        return bursts(f, 40);
    };
    const std::vector<Bytes> first = run(7, true);
    EXPECT_EQ(run(7, true), first);
    EXPECT_NE(run(8, true), first);
    EXPECT_EQ(run(7, false), std::vector<Bytes>(40, measReply(3499)));
}

TEST_F(ChipModelFixture, CodesWithNothingToDoAreIgnored) {
    for (std::uint8_t code : {4, 6, 7, 8, 21, 26, 31}) {
        SCOPED_TRACE(testing::Message() << "code " << int(code));
        // The data length comes from the command table, so each frame is as long as its code
        // demands and is not ignored merely for being malformed.
        const ussim::ChipOutcome out = model.onFrame(frame(code, Bytes(usproto::command(code).dataLength(), 0)), 0);
        EXPECT_FALSE(out.reply);
        EXPECT_TRUE(out.event.empty());
    }
    EXPECT_EQ(readRegister(0x00, 1 * kMs), withChecksum({0x40, 0x00})) << "no register changed";
}

TEST_F(ChipModelFixture, ChipSideFaultsComeFromThePlan) {
    // The faults are added after the model was built and still take effect, so the model works
    // from this very plan object; the plan has to outlive it.
    plan.add(*ussim::parseFault("silent:2"));
    plan.add(*ussim::parseFault("burnfail"));
    for (int i = 0; i < 2; ++i) {
        const ussim::ChipOutcome out = model.onFrame(frame(9, {0x4C}), i * kMs);
        EXPECT_FALSE(out.reply) << "read " << i;
        EXPECT_EQ(out.event, "silent: still powering up");
    }
    EXPECT_TRUE(readRegister(0x4C, 2 * kMs)) << "the countdown is over";
    // The arm write goes through as usual; the fault shows at go, as an event, and the chip never
    // counts as programmed, even long afterwards.
    send(frame(10, {kBurn, usproto::kBurnArm}), 3 * kMs);
    EXPECT_EQ(model.onFrame(frame(10, {kBurn, usproto::kBurnGo}), 4 * kMs).event, "burn failed (fault)");
    EXPECT_FALSE(model.programmed(100 * kMs));
}

// Power-up loads the image from the stored EEPROM: what was burned comes back, a
// change made since (or never burned) does not; the thresholds and every other
// register read zero, and the burst and burn before are forgotten.
TEST(ChipModelPowerUp, TheImageComesBackFromTheStoredEepromOnly) {
    const Bytes image = counting(usproto::kImageLength, 0x20);
    for (const bool burned : {true, false}) {
        SCOPED_TRACE(burned ? "burned" : "never burned");
        Chip f;
        f.send(frame(12, image), 0);
        if (burned) {
            f.send(frame(10, {kBurn, usproto::kBurnArm}), 1 * kMs);
            f.send(frame(10, {kBurn, usproto::kBurnGo}), 2 * kMs);
        }
        f.send(frame(10, {usproto::kSetupRegister, usproto::kSetupValue}), 20 * kMs);  // not burned
        f.send(frame(16, Bytes(32, 0x33)), 21 * kMs);
        f.send(frame(10, {0x30, 0x01}), 22 * kMs);
        f.send(frame(0, {1}), 23 * kMs);
        f.model.powerUp();

        // The unburned setup write above must be gone in both cases. After a burn the register
        // reads its value from the counting image again, otherwise zero.
        const Bytes want = burned ? image : Bytes(usproto::kImageLength, 0);
        EXPECT_EQ(f.send(frame(11), 30 * kMs), blockReply(want));
        EXPECT_EQ(f.readRegister(usproto::kSetupRegister, 31 * kMs), withChecksum({0x40, want[usproto::kSetupRegister]}));
        EXPECT_EQ(f.send(frame(15), 32 * kMs), blockReply(Bytes(32, 0)));
        EXPECT_EQ(f.readRegister(0x30, 33 * kMs), withChecksum({0x40, 0x00}));
        EXPECT_EQ(f.readRegister(kBurn, 34 * kMs), withChecksum({0x40, 0x00}));
        // False even for the chip that was burned: power-up clears the programmed state, while the
        // stored EEPROM checked below keeps its contents.
        EXPECT_FALSE(f.model.programmed(100 * kMs));
        EXPECT_EQ(f.send(frame(5), 100 * kMs), measReply(0xFFFF)) << "the burst before is gone";
        EXPECT_EQ(Bytes(f.model.storedEeprom().begin(), f.model.storedEeprom().end()), want) << "kept for the next power-up";
    }
}

}  // namespace
