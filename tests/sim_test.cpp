// The simulator driven with raw frames through its pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>

#include "Ring.h"
#include "SimProcess.h"
#include "protocol.h"
#include "support.h"

using ustest::Bytes;
using ustest::measReply;
using ustest::withChecksum;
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

// An addressed frame to chip 0: sync, code, data, checksum.
Bytes frameTo0(std::uint8_t code, const Bytes& data = {}) {
    Bytes f(2 + data.size());
    f[0] = usproto::kSyncByte;
    f[1] = code;
    std::copy(data.begin(), data.end(), f.begin() + 2);
    f.push_back(usproto::checksumOf(std::span<const std::uint8_t>(f).subspan(1)));
    return f;
}

// Without thresholds the chip hears no echo; the tests that measure give it some first.
const Bytes kThresholds = frameTo0(usproto::kThresholdBulkWrite, Bytes(usproto::kThresholdBlockLength, 0x33));

// A fresh chip listens 4.096 ms with either preset: its objects lie within 0.70 m.
constexpr double kPreset1Metres = 0.6, kPreset2Metres = 0.4;
constexpr unsigned kPreset1Tof = 3499, kPreset2Tof = 2332;  // 2 x d / 343 m/s
ussim::ChipOptions inFreshReach(ussim::ChipOptions o = {}) {
    o.distance = {kPreset1Metres, kPreset2Metres};
    return o;
}

// Register 0x22 as a bring-up may write it: 12.288 ms (2.1 m) with either preset.
const Bytes kListenLong = frameTo0(usproto::kRegisterWrite, {usproto::kListeningRegister, 0x22});

// A bulk read's reply carrying `block`.
Bytes blockReply(const Bytes& block) {
    Bytes body = {usproto::kDiagReady};
    body.insert(body.end(), block.begin(), block.end());
    return withChecksum(body);
}

template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// Replies compared byte for byte: the echoes without jitter.
struct SimFixture : testing::Test {
    ussim::SimChip chip{ustest::withoutJitter(inFreshReach())};
    RawPort port{chip.path()};

    SimFixture() {
        port.send(kThresholds);
        EXPECT_TRUE(chip.waitForFrames(1, 500 * kMs));
        chip.clearLog();
    }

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

TEST_F(SimFixture, OneReplyEndsBeforeTheNextBegins) {
    // The first reply's tail is held back past the second request: a chip has one
    // transmitter, so the second reply follows it, never threads through it.
    chip.inject(*ussim::parseFault("split:30@1,code=9"));
    port.send(kRead40);
    EXPECT_EQ(port.read(1), Bytes({0x40}));
    port.send(kArm);
    port.send(kRead40);
    Bytes want = withChecksum({0x40, 0x00});
    const Bytes second = withChecksum({0x40, 0x68});
    want.erase(want.begin());
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(port.read(5), want);
}

TEST_F(SimFixture, MeasurementOfTheScene) {
    EXPECT_EQ(measure(25 * kMs), measReply(kPreset1Tof));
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
    EXPECT_EQ(port.read(6), measReply(kPreset2Tof));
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

// A bulk read's reply is a reply like any other: after the turnaround, at the baud
// rate, and shaped by faults limited to its code.
TEST_F(SimFixture, BulkReadsArePacedAndShapedAsEveryReply) {
    const Bytes threshold(usproto::kThresholdBlockLength, 0x3C);
    const usclock::Nanos sent = usclock::now();
    port.send(frameTo0(usproto::kThresholdBulkWrite, threshold));
    port.send(frameTo0(usproto::kThresholdBulkRead));
    EXPECT_EQ(port.read(usproto::bulkReplyLength(usproto::kThresholdBulkRead)), blockReply(threshold));
    // Both frames and the 34-byte reply on the wire one after another, less a little tolerance.
    const std::size_t bytes = usproto::frameLength(usproto::kThresholdBulkWrite) +
                              usproto::frameLength(usproto::kThresholdBulkRead) +
                              usproto::bulkReplyLength(usproto::kThresholdBulkRead);
    EXPECT_GE(usclock::now() - sent, static_cast<usclock::Nanos>(bytes) * usproto::kByteTimeNs - 500'000);

    chip.inject(*ussim::parseFault("corrupt:0x01@3,code=11"));
    chip.inject(*ussim::parseFault("short:5,code=13"));
    port.send(frameTo0(usproto::kEepromBulkRead));
    Bytes image = blockReply(Bytes(usproto::kImageLength, 0));
    image[3] ^= 0x01;
    EXPECT_EQ(port.read(image.size()), image);
    port.send(frameTo0(usproto::kTvgBulkRead));
    const Bytes tvg = blockReply(Bytes(usproto::kTvgBlockLength, 0));
    EXPECT_EQ(port.read(tvg.size(), 50 * kMs), Bytes(tvg.begin(), tvg.begin() + 5));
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

const Bytes kEcho = measReply(kPreset1Tof);

INSTANTIATE_TEST_SUITE_P(
    Sim, SimFaults,
    testing::Values(
        FaultCase{"noreply",
                  [](SimFixture& f) {
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 40 * kMs).empty());
                      EXPECT_EQ(f.measure(), kEcho);  // once only
                  }},
        FaultCase{"noreply,always",
                  [](SimFixture& f) {
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 40 * kMs).empty());
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 40 * kMs).empty());
                  }},
        FaultCase{"noreply,code=9", [](SimFixture& f) { EXPECT_EQ(f.measure(), kEcho); }},
        FaultCase{"late:40",
                  [](SimFixture& f) {
                      EXPECT_TRUE(f.measure(25 * kMs, 6, 30 * kMs).empty());
                      EXPECT_EQ(f.port.read(6, 100 * kMs), kEcho);
                  }},
        FaultCase{"short:4", [](SimFixture& f) { EXPECT_EQ(f.measure(25 * kMs, 6, 40 * kMs), Bytes(kEcho.begin(), kEcho.begin() + 4)); }},
        FaultCase{"split:20@2",
                  [](SimFixture& f) {
                      EXPECT_EQ(f.measure(25 * kMs, 6, 10 * kMs), Bytes(kEcho.begin(), kEcho.begin() + 2));
                      EXPECT_EQ(f.port.read(4, 100 * kMs), Bytes(kEcho.begin() + 2, kEcho.end()));
                  }},
        FaultCase{"extra:2",
                  [](SimFixture& f) {
                      Bytes want = kEcho;
                      want.insert(want.end(), {0xA5, 0xA5});
                      EXPECT_EQ(f.measure(25 * kMs, 8), want);
                  }},
        FaultCase{"corrupt:0x01@2",
                  [](SimFixture& f) {
                      Bytes want = kEcho;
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

// As a frame the line spoilt: the host's bytes are in frames(), an event says the
// fault took them, and the chip neither acts on them nor answers.
TEST_F(SimFixture, ADroppedFrameIsLoggedButNeitherTakenNorAnswered) {
    chip.inject(*ussim::parseFault("drop,code=16"));
    chip.inject(*ussim::parseFault("drop,code=9"));
    const Bytes first = frameTo0(usproto::kThresholdBulkWrite, Bytes(usproto::kThresholdBlockLength, 0x11));
    const Bytes second = frameTo0(usproto::kThresholdBulkWrite, Bytes(usproto::kThresholdBlockLength, 0x22));
    port.send(first);
    port.send(kRead4C);
    EXPECT_TRUE(port.read(1, 30 * kMs).empty()) << "a dropped read is not answered";
    EXPECT_EQ(bytesOf(chip.threshold()), Bytes(kThresholds.begin() + 2, kThresholds.end() - 1))
        << "a dropped write is not taken";
    port.send(second);
    port.send(kRead4C);
    EXPECT_EQ(port.read(3), withChecksum({0x40, 0x00})) << "each fault was once";
    EXPECT_EQ(bytesOf(chip.threshold()), Bytes(second.begin() + 2, second.end() - 1));

    const auto frames = chip.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].bytes, first);
    EXPECT_EQ(frames[1].bytes, kRead4C);
    const auto log = chip.log();
    std::vector<std::uint8_t> dropped;
    for (std::size_t i = 0; i + 1 < log.size(); ++i)
        if (log[i].kind == ussim::LogEntry::Kind::Frame && log[i + 1].kind == ussim::LogEntry::Kind::Event &&
            log[i + 1].note == "frame dropped (fault)") {
            EXPECT_EQ(log[i + 1].code, log[i].code);
            dropped.push_back(log[i].code);
        }
    EXPECT_EQ(dropped, (std::vector<std::uint8_t>{usproto::kThresholdBulkWrite, usproto::kRegisterRead}));
}

TEST(SimFaultText, RejectsWhatItCannotParse) {
    for (const char* bad : {"", "nosuch", "late", "late:x", "noreply:3", "short:2,sometimes", "noreply,code=40",
                            "drop:1"})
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

// Line settings that are not raw, and the two a raw line may keep.
// (A missing CREAD cannot be tried here: a pseudo-terminal keeps the receiver on.)
struct LineCase {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t flag;
    bool set;             // set the flag, or clear it
    const char* problem;  // in the rejection's note; nullptr: answered
};
const LineCase kLineCases[] = {
    {"one stop bit", &termios::c_cflag, CSTOPB, false, "stop bit"},
    {"ISTRIP", &termios::c_iflag, ISTRIP, true, "ISTRIP"},
    {"INLCR", &termios::c_iflag, INLCR, true, "INLCR"},
    {"IGNCR", &termios::c_iflag, IGNCR, true, "IGNCR"},
    {"ICRNL", &termios::c_iflag, ICRNL, true, "ICRNL"},
    {"BRKINT", &termios::c_iflag, BRKINT, true, "BRKINT"},
    {"PARMRK", &termios::c_iflag, PARMRK, true, "PARMRK"},
    {"IXON", &termios::c_iflag, IXON, true, "IXON"},
    {"IXOFF", &termios::c_iflag, IXOFF, true, "IXOFF"},
    {"IXANY", &termios::c_iflag, IXANY, true, "IXANY"},
    {"IEXTEN", &termios::c_lflag, IEXTEN, true, "IEXTEN"},
    {"ECHONL", &termios::c_lflag, ECHONL, true, "ECHONL"},
    {"IGNPAR allowed", &termios::c_iflag, IGNPAR, true, nullptr},
    {"CLOCAL may be clear", &termios::c_cflag, CLOCAL, false, nullptr},
};

void spoil(termios& t, const LineCase& c) {
    if (c.set) t.*c.field |= c.flag;
    else t.*c.field &= ~c.flag;
}

// Every setting that would change bytes on their way, or the pace of the wire, gets
// the host's frames refused, not answered; the two a raw line may keep are answered.
TEST(SimLine, OnlyARawLineIsAnswered) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip chip;
        RawPort port(chip.path());
        termios t{};
        ASSERT_EQ(tcgetattr(port.fd(), &t), 0);
        spoil(t, c);
        ASSERT_EQ(tcsetattr(port.fd(), TCSANOW, &t), 0);

        port.send(kRead4C);
        ASSERT_TRUE(chip.waitFor([](const auto& log) { return !log.empty(); }, 500 * kMs));
        if (c.problem) {
            EXPECT_TRUE(port.read(1, 30 * kMs).empty());
            EXPECT_EQ(chip.rejected(), 1);
            EXPECT_NE(chip.log().at(0).note.find(c.problem), std::string::npos) << chip.log().at(0).note;
        } else {
            EXPECT_EQ(port.read(3), withChecksum({0x40, 0x00}));
            EXPECT_EQ(chip.rejected(), 0);
        }
    }
}

// A port that an earlier program left with every one of them spoiled: the library's
// bring-up makes the line raw, so the chip refuses none of its frames. A chip that
// did would name the first setting left over.
TEST(SimLine, TheLibraryMakesASpoiledPortRaw) {
    ussim::SimChip chip;
    {
        RawPort port(chip.path(), /*configure=*/false);  // and a fresh terminal's 38400 baud
        termios t{};
        ASSERT_EQ(tcgetattr(port.fd(), &t), 0);
        for (const LineCase& c : kLineCases)
            if (c.problem) spoil(t, c);
        ASSERT_EQ(tcsetattr(port.fd(), TCSANOW, &t), 0);
    }  // the chip holds the terminal open, so the settings stay
    std::string error;
    std::unique_ptr<UltraSound> sensor;
    {
        ustest::StdoutCapture quiet;
        sensor = UltraSound::connect(0, chip.path(), std::chrono::milliseconds(3000), &error);
    }
    EXPECT_TRUE(sensor) << error;
    EXPECT_EQ(chip.rejected(), 0) << (chip.log().empty() ? std::string() : chip.log().front().note);
}

// Register reads whose reply's second byte a fault flips, one character per read:
// '1' flipped, '0' clean.
std::string flips(const std::string& path, int reads) {
    RawPort port(path);
    std::string out;
    for (int i = 0; i < reads; ++i) {
        port.send(kRead4C);
        const Bytes r = port.read(3);
        if (r.size() != 3) return out + "?";  // lost: the caller's comparison shows where
        out += r[1] != 0x00 ? '1' : '0';
    }
    return out;
}

std::unique_ptr<ussim::SimChip> chipWith(const std::string& fault, std::uint64_t seed) {
    ussim::ChipOptions o;
    o.seed = seed;
    auto chip = std::make_unique<ussim::SimChip>(o);
    chip->inject(*ussim::parseFault(fault));
    return chip;
}

TEST(SimChance, FiresOnEachMatchWithItsProbability) {
    constexpr int kReads = 200;
    struct Case {
        const char* fault;
        int least, most;  // flipped replies of kReads
    };
    const Case cases[] = {
        {"corrupt:0xFF@1,code=9,p=0", 0, 0},
        {"corrupt:0xFF@1,code=9,p=1", kReads, kReads},  // stays armed: not once
        {"corrupt:0xFF@1,code=9,p=0.5", 70, 130},
        {"corrupt:0xFF@1,code=9,p=0.05", 1, 30},
        {"corrupt:0xFF@1,code=5,p=1", 0, 0},  // other commands draw nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        auto chip = chipWith(c.fault, 1);
        const std::string got = flips(chip->path(), kReads);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kReads)) << got;
        const auto n = std::count(got.begin(), got.end(), '1');
        EXPECT_GE(n, c.least) << got;
        EXPECT_LE(n, c.most) << got;
    }
}

TEST(SimChance, TheSameSeedRepeatsTheSameRun) {
    const std::string fault = "corrupt:0xFF@1,code=9,p=0.5";
    const std::string first = flips(chipWith(fault, 7)->path(), 64);
    EXPECT_EQ(flips(chipWith(fault, 7)->path(), 64), first);
    EXPECT_NE(flips(chipWith(fault, 8)->path(), 64), first);
    // skip= lets matches through before any draw.
    const std::string skipped = flips(chipWith(fault + ",skip=3", 7)->path(), 67);
    EXPECT_EQ(skipped, "000" + first);
}

// One burst of preset 1 and its reply; empty if none came.
Bytes burst(RawPort& port) {
    port.send(kTrigger1);
    usclock::pause(10 * kMs);  // anything a fresh chip hears is back within 4.1 ms
    port.send(kRequest);
    return port.read(6);
}

// Measurements of preset 1's object whose time-of-flight high byte a fault inverts, one
// character a reply: '1' inverted, '0' as sent. A reply without the echo (0xFFFF) tells it too.
std::string measuredFlips(ussim::SimChip& chip, int n) {
    RawPort port(chip.path());
    port.send(kThresholds);
    constexpr std::uint8_t high = kPreset1Tof >> 8;
    std::string out;
    for (int i = 0; i < n; ++i) {
        const Bytes r = burst(port);
        if (r.size() != 6) return out + "?";
        out += r[1] == (high ^ 0xFF) || r[1] == 0x00 ? '1' : (r[1] == high || r[1] == 0xFF ? '0' : '?');
    }
    return out;
}

// The jitter draws from a stream of its own: a seed's faults fall on the same replies
// with it and without it.
TEST(SimChance, TheJitterLeavesTheFaultDrawsOfASeedAsTheyAre) {
    std::string drawn[2];
    for (const bool jitter : {false, true}) {
        ussim::ChipOptions o = inFreshReach();
        o.seed = 7;
        o.jitter = jitter;
        ussim::SimChip chip(o);
        chip.inject(*ussim::parseFault("corrupt:0xFF@1,code=5,p=0.5"));
        drawn[jitter] = measuredFlips(chip, 48);
    }
    EXPECT_EQ(drawn[1], drawn[0]);
    EXPECT_NE(drawn[0].find('1'), std::string::npos) << drawn[0];
    EXPECT_NE(drawn[0].find('0'), std::string::npos) << drawn[0];
}

// flip: one byte before the checksum that is 0x00 or 0xFF becomes the other, picked
// from the seed where there are two; the checksum stays, and still passes, as it
// cannot see the change. A reply without such a byte is no match.
TEST(SimFlip, TurnsOneBlindByteIntoTheOtherUnseenByTheChecksum) {
    struct Case {
        const char* name;
        std::optional<double> metres;
        unsigned tof;
        std::set<std::size_t> blind;  // the bytes that may flip
    };
    const auto at = [](unsigned tof) { return tof * 343.0 / 2e6; };
    const Case cases[] = {
        {"low byte 0x00", at(0x0B00), 0x0B00, {2}},
        {"low byte 0xFF", at(0x0AFF), 0x0AFF, {2}},
        {"both bytes", at(0x00FF), 0x00FF, {1, 2}},
        {"no object", std::nullopt, 0xFFFF, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip chip(ustest::withoutJitter());
        chip.setDistance(0, c.metres);
        chip.inject(*ussim::parseFault("flip,code=5,always"));
        RawPort port(chip.path());
        port.send(kThresholds);
        const Bytes sent = measReply(c.tof);
        std::set<std::size_t> flipped;
        for (int i = 0; i < 24; ++i) {
            const Bytes r = burst(port);
            ASSERT_EQ(r.size(), 6u);
            EXPECT_EQ(r, withChecksum(Bytes(r.begin(), r.end() - 1))) << "passes the checksum";
            std::vector<std::size_t> changed;
            for (std::size_t k = 0; k < r.size(); ++k)
                if (r[k] != sent[k]) changed.push_back(k);
            ASSERT_EQ(changed.size(), 1u) << "reply " << i;
            EXPECT_EQ(r[changed[0]], sent[changed[0]] ^ 0xFF);
            flipped.insert(changed[0]);
        }
        EXPECT_EQ(flipped, c.blind);
    }

    // Once: the first reply that has such a byte, after the skip; others pass untouched.
    ussim::SimChip chip(ustest::withoutJitter(inFreshReach()));
    chip.inject(*ussim::parseFault("flip,code=5,skip=1"));
    RawPort port(chip.path());
    port.send(kThresholds);
    EXPECT_EQ(burst(port), measReply(kPreset1Tof)) << "no byte to flip";
    chip.setDistance(0, at(0x0B00));
    EXPECT_EQ(burst(port), measReply(0x0B00)) << "skipped";
    Bytes flipped = measReply(0x0B00);
    flipped[2] = 0xFF;  // and the checksum as it was
    EXPECT_EQ(burst(port), flipped) << "the first with a byte to flip";
    EXPECT_EQ(burst(port), measReply(0x0B00)) << "used up";
}

TEST(SimFaultText, ChanceTimeAndUnplug) {
    for (const char* bad : {"noreply,p=", "noreply,p=1.5", "noreply,p=-0.1", "noreply,after=x",
                            "noreply,after=-1", "unplug", "unplug:", "unplug:x", "unplug:-2", "unplug:1@2"})
        EXPECT_FALSE(ussim::parseFault(bad).has_value()) << bad;

    const auto chance = ussim::parseFault("noreply,code=5,p=0.05");
    ASSERT_TRUE(chance);
    EXPECT_DOUBLE_EQ(chance->probability, 0.05);
    EXPECT_TRUE(chance->persistent);  // a chance on every match

    const auto unplug = ussim::parseFault("unplug:2.5,after=6");
    ASSERT_TRUE(unplug);
    EXPECT_EQ(unplug->kind, ussim::FaultKind::Unplug);
    EXPECT_DOUBLE_EQ(unplug->seconds, 2.5);
    EXPECT_DOUBLE_EQ(unplug->after, 6.0);
    EXPECT_FALSE(unplug->persistent);
    EXPECT_DOUBLE_EQ(unplug->probability, 1.0);
}

// Probabilities and seconds as decimals, with an exponent where wanted; nothing else
// strtod would take.
TEST(SimFaultText, ProbabilitiesAndSecondsWithAnExponent) {
    struct Form {
        const char* text;
        std::optional<double> value;  // p=, after= or unplug's seconds; none: refused
    };
    const Form forms[] = {
        {"noreply,p=7e-05", 7e-05},  {"noreply,p=1E-3", 0.001},  {"noreply,p=5e-1", 0.5},
        {"noreply,p=.5", 0.5},       {"noreply,p=1.e-2", 0.01},  {"noreply,p=1e0", 1.0},
        {"noreply,after=2.5e1", 25}, {"noreply,after=1e+2", 100}, {"unplug:1e-1", 0.1},
        {"noreply,p=7e", std::nullopt},      {"noreply,p=e-5", std::nullopt},     {"noreply,p=1e1", std::nullopt},
        {"noreply,p=+0.5", std::nullopt},    {"noreply,p=-7e-05", std::nullopt},  {"noreply,p=inf", std::nullopt},
        {"noreply,p=nan", std::nullopt},     {"noreply,p=0x1p-3", std::nullopt},  {"noreply,p= 0.5", std::nullopt},
        {"noreply,p=0.5 ", std::nullopt},    {"noreply,p=1e-5e1", std::nullopt},  {"noreply,p=.", std::nullopt},
        {"noreply,p=1e-", std::nullopt},     {"noreply,after=1e7", std::nullopt}, {"unplug:2e", std::nullopt},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.text);
        std::string why;
        const auto fault = ussim::parseFault(f.text, &why);
        ASSERT_EQ(fault.has_value(), f.value.has_value()) << why;
        if (!fault) continue;
        const double got = fault->kind == ussim::FaultKind::Unplug ? fault->seconds
                           : std::string(f.text).find("after=") != std::string::npos ? fault->after
                                                                                     : fault->probability;
        EXPECT_DOUBLE_EQ(got, *f.value);
    }
    const auto flip = ussim::parseFault("flip,code=5,p=7e-05,after=4");
    ASSERT_TRUE(flip);
    EXPECT_EQ(flip->kind, ussim::FaultKind::Flip);
    EXPECT_EQ(flip->code, 5);
    EXPECT_TRUE(flip->persistent);
    EXPECT_FALSE(ussim::parseFault("flip:1")) << "flip takes no value";
}

TEST(SimAfter, AFaultIsArmedOnlyOnceTheChipHasRunThatLong) {
    constexpr double kAfter = 0.5;
    const usclock::Nanos before = usclock::now();
    ussim::SimChip chip;
    const usclock::Nanos started = usclock::now();  // the chip started in between
    chip.inject(*ussim::parseFault("corrupt:0xFF@1,code=9,always,after=0.5"));
    RawPort port(chip.path());

    port.send(kRead4C);
    const Bytes early = port.read(3);
    if (usclock::now() - before < static_cast<usclock::Nanos>(kAfter * 1e9)) {
        EXPECT_EQ(early, withChecksum({0x40, 0x00}));
    }

    usclock::sleepUntil(started + static_cast<usclock::Nanos>(kAfter * 1e9));
    for (int i = 0; i < 3; ++i) {
        port.send(kRead4C);
        EXPECT_EQ(port.read(3).at(1), 0xFF) << "read " << i;
    }
}

Bytes eepromFrame(std::uint8_t fill) {
    Bytes f = {0x55, 0x0C};
    f.resize(45, fill);
    f.push_back(usproto::checksumOf(std::span<const std::uint8_t>(f).subspan(1)));
    return f;
}

// An adapter pulled out and put back: the old line hangs up, the chip comes back
// after the time asked, on a terminal of another name, as after power-up: with the
// image its EEPROM holds, and nothing else the host set.
TEST(SimUnplug, TheChipComesBackWithItsBurnedImageOnANewTerminal) {
    constexpr double kAway = 0.4;
    struct Case {
        const char* name;
        bool byFault;     // the fault at a register read, or SimChip::unplug
        bool hostCloses;  // the host closes its end at once, freeing the terminal's name
    };
    for (const Case c : {Case{"unplug()", false, false}, Case{"unplug fault", true, false},
                         Case{"unplug() and the host lets go", false, true}}) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<std::string> returned;
        ussim::ChipOptions o = ustest::withoutJitter();  // its measurement compared byte for byte
        // Heard only with the burned image's listening time (0x5A: 24.576 ms for preset 1).
        o.distance = {1.0, std::nullopt};
        o.onReturn = [&](const std::string& path) {
            std::lock_guard lock(mu);
            returned.push_back(path);
        };
        ussim::SimChip chip(o);
        const std::string old = chip.path();
        std::optional<RawPort> port(std::in_place, old);

        // Configured: the image and thresholds, a burn, then an image register not burned.
        port->send(eepromFrame(0x5A));
        port->send(frameTo0(usproto::kThresholdBulkWrite, Bytes(usproto::kThresholdBlockLength, 0x33)));
        port->send(kArm);
        port->send(kBurn);
        port->send(frameTo0(usproto::kRegisterWrite, {usproto::kSetupRegister, usproto::kSetupValue}));
        ASSERT_TRUE(chip.waitForFrames(5, 500 * kMs));
        usclock::pause(20 * kMs);  // past the programming time
        ASSERT_TRUE(chip.programmed());
        const usclock::Nanos gone = usclock::now();
        if (c.byFault) {
            chip.inject(*ussim::parseFault("unplug:0.4,code=9"));
            port->send(kArm);      // other commands pass
            port->send(kRead40);   // this one pulls the plug
        } else {
            chip.unplug(kAway);
        }

        pollfd p{port->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        EXPECT_TRUE(port->read(1, 10 * kMs).empty()) << "the reply to the last read must be lost";
        if (c.hostCloses) port.reset();

        const auto back = chip.waitForNewPath(old, 10'000 * kMs);
        ASSERT_TRUE(back);
        EXPECT_GE(usclock::now() - gone, static_cast<usclock::Nanos>(kAway * 1e9) - 20 * kMs);
        EXPECT_NE(*back, old);
        EXPECT_EQ(chip.path(), *back);
        EXPECT_TRUE(chip.plugged());
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(returned, std::vector<std::string>{*back});
        }

        RawPort fresh(*back);
        fresh.send(kRead40);
        EXPECT_EQ(fresh.read(3), withChecksum({0x40, 0x00}));  // the arm value 0x68 is gone
        EXPECT_FALSE(chip.programmed());
        const Bytes burned(usproto::kImageLength, 0x5A);
        fresh.send(frameTo0(usproto::kEepromBulkRead));
        EXPECT_EQ(fresh.read(usproto::bulkReplyLength(usproto::kEepromBulkRead)), blockReply(burned));
        fresh.send(frameTo0(usproto::kThresholdBulkRead));
        EXPECT_EQ(fresh.read(usproto::bulkReplyLength(usproto::kThresholdBulkRead)),
                  blockReply(Bytes(usproto::kThresholdBlockLength, 0)));
        EXPECT_EQ(bytesOf(chip.storedEeprom()), burned);
        // Deaf until its thresholds are written again; then it measures.
        for (const bool given : {false, true}) {
            if (given) fresh.send(kThresholds);
            fresh.send(kTrigger1);
            usclock::pause(25 * kMs);
            fresh.send(kRequest);
            EXPECT_EQ(fresh.read(6), measReply(given ? 5831 : 0xFFFF));  // 1.0 m
        }
    }
}

// What a robot sees: a sensor behind a stable link, the adapter pulled out and put
// back under a new name; the link follows, as a udev rule would make it.
TEST(SimUnplug, TheLibraryFindsTheChipAgainBehindItsLink) {
    char dir[] = "/tmp/ussim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/sensor";
    const std::string temp = link + ".new";
    ussim::ChipOptions o = ustest::withoutJitter(inFreshReach());  // the distance before and after, exactly
    o.onReturn = [&](const std::string& path) {
        if (symlink(path.c_str(), temp.c_str()) == 0) rename(temp.c_str(), link.c_str());
    };
    ussim::SimChip chip(o);
    ASSERT_EQ(symlink(chip.path().c_str(), link.c_str()), 0);
    // The library's lines out of the way, the test's own failures still shown.
    struct Quiet {
        Quiet() { UltraSoundLog::setSink([](std::string_view) {}); }
        ~Quiet() { UltraSoundLog::setSink({}); }
    } quiet;

    std::string error;
    auto sensor = UltraSound::connect(0, link, std::chrono::milliseconds(3000), &error);
    ASSERT_TRUE(sensor) << error;
    UltraSoundReading r = sensor->measure();
    EXPECT_EQ(r.status, UltraSoundStatus::Good);
    EXPECT_DOUBLE_EQ(r.distance, ustest::reportedMetres(kPreset1Tof));
    const auto image = chip.eeprom();
    const auto threshold = chip.threshold();
    ASSERT_NE(threshold, decltype(chip.threshold()){});

    const std::string old = chip.path();
    chip.unplug(0.3);
    for (int i = 0; i < 2; ++i) {
        r = sensor->measure();
        EXPECT_EQ(r.status, UltraSoundStatus::LineLost) << "call " << i;
        EXPECT_FALSE(r.valid());
    }
    ASSERT_TRUE(chip.waitForNewPath(old, 10'000 * kMs));
    EXPECT_FALSE(chip.programmed());
    EXPECT_EQ(chip.eeprom(), image);
    EXPECT_EQ(chip.threshold(), decltype(chip.threshold()){});
    ASSERT_TRUE(sensor->reconnect(std::chrono::milliseconds(3000), &error)) << error;
    EXPECT_TRUE(sensor->burned());
    EXPECT_EQ(chip.eeprom(), image);
    EXPECT_EQ(chip.threshold(), threshold);  // brought up again
    r = sensor->measure();
    EXPECT_EQ(r.status, UltraSoundStatus::Good);
    EXPECT_DOUBLE_EQ(r.distance, ustest::reportedMetres(kPreset1Tof));

    sensor.reset();
    unlink(link.c_str());
    rmdir(dir);
}

TEST(SimUnplug, HangUpIsForGood) {
    ussim::SimChip chip;
    const std::string old = chip.path();
    chip.unplug(0.1);
    chip.hangUp();  // while it is away: it never comes back
    EXPECT_FALSE(chip.waitForNewPath(old, 500 * kMs));
    EXPECT_FALSE(chip.plugged());
}

// A directory of its own for a test's files, gone with it.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/ussim-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& file) const { return path + "/" + file; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

ussim::ChipOptions keptIn(const std::string& file) {
    ussim::ChipOptions o;
    o.eepromFile = file;
    return o;
}

// A chip on the bench keeps its EEPROM across power cycles; with a file, a simulated
// chip keeps it across runs. The first run finds no file and starts fresh.
TEST(SimEepromFile, ABurnedImageIsThereInTheNextRun) {
    TempDir dir;
    const std::string file = dir / "chip0.eeprom";
    Bytes image(usproto::kImageLength, 0x5A);
    image[usproto::kSetupRegister] = usproto::kSetupValue;
    {
        ussim::SimChip chip(keptIn(file));
        EXPECT_EQ(fileBytes(file), Bytes(usproto::kImageLength, 0)) << "created on first use";
        RawPort port(chip.path());
        port.send(eepromFrame(0x5A));
        port.send(frameTo0(usproto::kRegisterWrite, {usproto::kSetupRegister, usproto::kSetupValue}));
        port.send(kArm);
        port.send(kBurn);
        ASSERT_TRUE(chip.waitFor(
            [](const auto& log) {
                return std::any_of(log.begin(), log.end(), [](const auto& e) { return e.note.rfind("EEPROM saved", 0) == 0; });
            },
            1000 * kMs));
        EXPECT_EQ(fileBytes(file), image);
    }
    EXPECT_EQ(dir.files(), std::vector<std::string>{"chip0.eeprom"}) << "no temporary file left behind";

    ussim::SimChip next(keptIn(file));
    EXPECT_EQ(bytesOf(next.storedEeprom()), image);
    RawPort port(next.path());
    port.send(frameTo0(usproto::kEepromBulkRead));
    EXPECT_EQ(port.read(usproto::bulkReplyLength(usproto::kEepromBulkRead)), blockReply(image));
    EXPECT_EQ(next.threshold(), ussim::ChipModel::Threshold{});
    EXPECT_FALSE(next.programmed()) << "no burn in this run";
}

TEST(SimEepromFile, AFileOfAnotherSizeIsRefusedAndLeftAlone) {
    TempDir dir;
    const std::string file = dir / "chip.eeprom";
    for (std::size_t size : {std::size_t{0}, usproto::kImageLength - 1, usproto::kImageLength + 1}) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        const Bytes held(size, 0x77);
        writeFile(file, held);
        try {
            ussim::SimChip chip(keptIn(file));
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
        EXPECT_EQ(fileBytes(file), held);
    }
}

#ifdef ULTRASOUND_SIM
// ultrasound-sim as a child process, its standard error kept in a file.
struct SimCommand {
    std::FILE* err = std::tmpfile();
    std::unique_ptr<ussim::SimProcess> sim;

    SimCommand(const std::vector<std::string>& args, std::size_t chips) {
        const std::vector<std::string> words = ustest::commandFor(ULTRASOUND_EMULATOR, ULTRASOUND_SIM, args);
        std::fflush(stderr);
        const int saved = dup(2);
        dup2(fileno(err), 2);  // the child inherits it
        try {
            sim = std::make_unique<ussim::SimProcess>(words, chips);
        } catch (...) {
            dup2(saved, 2);
            close(saved);
            throw;
        }
        dup2(saved, 2);
        close(saved);
    }
    ~SimCommand() {
        sim.reset();
        std::fclose(err);
    }
    std::string errText() const {
        std::string s;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(fileno(err), buf, sizeof buf, off)) > 0; off += n) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    // The rest of the first line of standard error that starts with `prefix`.
    std::optional<std::string> waitForLine(const std::string& prefix, usclock::Nanos timeout) const {
        const usclock::Nanos deadline = usclock::now() + timeout;
        do {
            for (const std::string& l : ustest::lines(errText()))
                if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
            usclock::pause(10 * kMs);
        } while (usclock::now() < deadline);
        return std::nullopt;
    }
};

// --no-jitter: every reply the scene's own; without it a still object's replies differ,
// each within the jitter.
TEST(SimCommandLine, NoJitterGivesEveryEchoExactly) {
    for (const bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter" : "--no-jitter");
        std::vector<std::string> args = {"--distance", "0.6"};
        if (!jitter) args.push_back("--no-jitter");
        static_assert(kPreset1Metres == 0.6);
        SimCommand cmd(args, 1);
        RawPort port(cmd.sim->path(0));
        port.send(kThresholds);
        std::set<Bytes> replies;
        for (int i = 0; i < 12; ++i) {
            const Bytes r = burst(port);
            ASSERT_EQ(r.size(), 6u);
            if (!jitter) {
                EXPECT_EQ(r, measReply(kPreset1Tof));
            }
            EXPECT_NEAR(r[1] << 8 | r[2], kPreset1Tof, ussim::kTofJitterUs);
            EXPECT_NEAR(r[3], ussim::kEchoWidth, ussim::kEchoWidthJitter);
            EXPECT_NEAR(r[4], ussim::kEchoAmplitude, ussim::kEchoAmplitudeJitter);
            replies.insert(r);
        }
        if (jitter) {
            EXPECT_GT(replies.size(), 6u);
        }
    }
}

TEST(SimCommandLine, EachChipDrawsFromTheSeedPlusItsIndex) {
    const std::string fault = "corrupt:0xFF@1,code=9,p=0.5";
    {
        SimCommand cmd({"-n", "2", "--seed", "5", "--fault", fault}, 2);
        EXPECT_EQ(flips(cmd.sim->path(0), 64), flips(chipWith(fault, 5)->path(), 64));
        EXPECT_EQ(flips(cmd.sim->path(1), 64), flips(chipWith(fault, 6)->path(), 64));
    }
    SimCommand unseeded({"--fault", fault}, 1);  // a fixed default: runs repeat
    EXPECT_EQ(flips(unseeded.sim->path(0), 64), flips(chipWith(fault, 1)->path(), 64));
}

// ultrasound-sim run to its end, for how it exits.
ustest::ChildResult runSim(const std::vector<std::string>& args) {
    // Built before the fork: a child of a threaded process must not allocate.
    std::vector<std::string> words = ustest::commandFor(ULTRASOUND_EMULATOR, ULTRASOUND_SIM, args);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return ustest::runInChild([&] {
        execvp(argv[0], argv.data());
        _exit(127);
    });
}

// A command line the simulator refuses: one line saying so, exit 2, no chip announced.
struct Refused {
    std::vector<std::string> args;
    const char* says;
};
void expectRefused(const Refused& r) {
    SCOPED_TRACE(r.says);
    const ustest::ChildResult run = runSim(r.args);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    EXPECT_EQ(ustest::lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.out.empty()) << "no chip announced: " << run.out;
}

// --eeprom-file: one a chip, in chip order, or none at all; a file it cannot use
// stops it before any chip is announced.
TEST(SimCommandLine, EepromFilesAreOneAChipInOrder) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b", bad = dir / "bad";
    writeFile(bad, Bytes(7, 0));
    const Refused refused[] = {
        {{"-n", "2", "--eeprom-file", a}, "one --eeprom-file per chip"},
        {{"--eeprom-file", a, "--eeprom-file", b}, "one --eeprom-file per chip"},
        {{"-n", "2", "--eeprom-file", a, "--eeprom-file", bad}, bad.c_str()},
    };
    for (const Refused& r : refused) expectRefused(r);
    std::filesystem::remove(a);  // a refused run may have created it

    Bytes image(usproto::kImageLength);
    std::iota(image.begin(), image.end(), std::uint8_t{1});
    writeFile(b, image);
    SimCommand cmd({"-n", "2", "--eeprom-file", a, "--eeprom-file", b}, 2);
    const Bytes fresh(usproto::kImageLength, 0);
    for (const auto& [chip, want] : {std::pair{0, fresh}, std::pair{1, image}}) {
        RawPort port(cmd.sim->path(static_cast<std::size_t>(chip)));
        port.send(frameTo0(usproto::kEepromBulkRead));
        EXPECT_EQ(port.read(usproto::bulkReplyLength(usproto::kEepromBulkRead)), blockReply(want)) << "chip " << chip;
    }
    EXPECT_EQ(fileBytes(a), fresh);
}

std::string linkTarget(const std::string& link) {
    char buf[256] = {};
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Brought up, then unplugged by a timed fault; back behind the same link.
TEST(SimCommandLine, TheLinkFollowsAnUnplugAndReturn) {
    char dir[] = "/tmp/ussim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/sensor";
    const usclock::Nanos spawn = usclock::now();
    {
        SimCommand cmd({"--link", link, "--fault", "unplug:0.5,after=1"}, 1);
        const usclock::Nanos up = usclock::now();  // the chip started in between
        const std::string first = linkTarget(link);
        ASSERT_FALSE(first.empty());

        std::optional<RawPort> port(std::in_place, link);
        port->send(kArm);  // a register set, as a bring-up would
        port->send(kRead40);
        const Bytes configured = port->read(3);
        if (usclock::now() - spawn < 1000 * kMs) {
            EXPECT_EQ(configured, withChecksum({0x40, 0x68}));
        }

        usclock::sleepUntil(up + 1000 * kMs);
        const usclock::Nanos gone = usclock::now();
        port->send(kRead40);
        pollfd p{port->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        port.reset();
        struct stat st{};
        EXPECT_NE(lstat(link.c_str(), &st), 0);  // while the adapter is out, so is its link

        const auto back = cmd.waitForLine("chip 0: back on ", 10'000 * kMs);
        ASSERT_TRUE(back) << cmd.errText();
        EXPECT_GE(usclock::now() - gone, 500 * kMs - 20 * kMs);
        EXPECT_NE(*back, first);
        EXPECT_EQ(linkTarget(link), *back);

        RawPort fresh(link);
        fresh.send(kRead40);
        EXPECT_EQ(fresh.read(3), withChecksum({0x40, 0x00}));  // powered up afresh: the arm value is gone
    }
    EXPECT_NE(access(link.c_str(), F_OK), 0);  // the moved link goes at SIGTERM too
    unlink(link.c_str());
    rmdir(dir);
}
#endif

// A sweep's fourth field: preset 2 finds the same moving object that much farther at
// every point of its round, and each reply carries the distance as at its trigger.
TEST(SimSweep, Preset2FindsTheMovingObjectItsOffsetFarther) {
    ussim::ChipOptions o = ustest::withoutJitter();  // each reply as the scene at its trigger
    o.sweep = ussim::Sweep{0.3, 1.0, 2.0, 0.0, 0.5};
    ussim::SimChip chip(o);
    struct At {
        double seconds;  // into a round
        double preset1;  // metres
    };
    const At table[] = {{0.0, 0.3}, {0.25, 0.475}, {0.5, 0.65}, {1.0, 1.0}, {1.5, 0.65}, {1.75, 0.475}};
    const ussim::Nanos round = 2'000'000'000'000;  // 2000 s: the start of a round
    for (const At& a : table) {
        const ussim::Nanos t = round + static_cast<ussim::Nanos>(a.seconds * 1e9);
        EXPECT_NEAR(chip.distanceAt(0, t), a.preset1, 1e-9) << a.seconds << " s";
        EXPECT_NEAR(chip.distanceAt(1, t), a.preset1 + 0.5, 1e-9) << a.seconds << " s";
    }

    RawPort port(chip.path());
    port.send(kThresholds);
    port.send(kListenLong);  // the whole sweep in reach of either preset
    for (const Bytes& trigger : {kTrigger1, kTrigger2, kTrigger1, kTrigger2}) {
        const int preset = trigger[1] & 1;
        port.send(trigger);
        usclock::pause(25 * kMs);
        port.send(kRequest);
        const Bytes r = port.read(6);
        ASSERT_EQ(r.size(), 6u);
        const auto bursts = ustest::framesOf(chip, trigger[1]);
        ASSERT_FALSE(bursts.empty());
        const double metres = chip.distanceAt(preset, bursts.back().end);
        EXPECT_EQ(r, measReply(static_cast<unsigned>(std::lround(2 * metres / 343 * 1e6)))) << "preset " << preset + 1;
    }
}

// The library's settings for the position set each preset's reach, as its bring-up
// wrote them or as power-up brought them back from a burned EEPROM: at 1.7 m preset 2
// hears the object with position 0's (2.11 m), not with position 1's (1.41 m), and
// preset 1 with neither (0.70 m).
TEST(SimListening, TheBringUpsSettingsSetEachPresetsReach) {
    struct Case {
        int position;
        bool stored;  // burned by an earlier run, or a fresh chip brought up now
        bool heard;
    };
    const Case cases[] = {{0, false, true}, {1, false, false}, {0, true, true}, {1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << (c.stored ? ", stored" : ", written"));
        const ussim::ChipOptions scene = ustest::objectsAt(0.9, 1.7);
        std::optional<ussim::SimChip> fresh;
        std::optional<ustest::SensorRig> rig;
        std::unique_ptr<ultrasound::Sensor> sensor;  // gone before its chip
        if (c.stored) {
            rig.emplace(scene, c.position);
        } else {
            fresh.emplace(scene);
            ultrasound::Error e;
            sensor = ultrasound::Sensor::connect(c.position, fresh->path(), {}, &e);
            ASSERT_TRUE(sensor) << e.message;
            ASSERT_EQ(ustest::burnsOf(*fresh), 1u) << "written by this bring-up";
        }
        ultrasound::Sensor& s = c.stored ? *rig->sensor : *sensor;
        for (int i = 0; i < 3; ++i) {
            const ultrasound::Reading r = s.measure();
            EXPECT_EQ(r.preset, 2) << "preset 1 hears nothing beyond 0.70 m";
            if (c.heard) {
                EXPECT_EQ(r.status, ultrasound::Status::Good);
                EXPECT_NEAR(r.distance, 1.7, 0.01);
            } else {
                EXPECT_EQ(r.status, ultrasound::Status::NoEcho);
            }
        }
    }
}

#ifdef ULTRASOUND_SIM
// --sweep NEAR:FAR:PERIOD keeps both presets on the object; a fourth field moves preset
// 2's; anything else is refused.
TEST(SimCommandLine, SweepWithAndWithoutAnOffsetForPreset2) {
    struct Form {
        const char* text;
        std::optional<double> offset2;  // none: refused
    };
    const Form forms[] = {
        {"0.3:1:600", 0.0},       {"0.3:1:600:0.5", 0.5},      {"0.6:1:600:-0.25", -0.25},
        {"0.3:1", std::nullopt},  {"0.3:1:0:0.5", std::nullopt}, {"0.3:1:600:x", std::nullopt},
        {"0.3:1:600:0.5:1", std::nullopt}, {"0.3:1:600:-0.4", std::nullopt},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.text);
        SimCommand cmd({"--sweep", f.text}, 1);
        if (!f.offset2) {
            EXPECT_ANY_THROW(cmd.sim->path(0));
            EXPECT_NE(cmd.errText().find("--sweep: got '" + std::string(f.text) + "'"), std::string::npos)
                << cmd.errText();
            continue;
        }
        RawPort port(cmd.sim->path(0));
        port.send(kThresholds);
        port.send(kListenLong);  // the whole sweep in reach of either preset
        std::array<double, 2> tof{};
        for (int preset : {0, 1}) {
            port.send(preset ? kTrigger2 : kTrigger1);
            usclock::pause(25 * kMs);
            port.send(kRequest);
            const Bytes r = port.read(6);
            ASSERT_EQ(r.size(), 6u);
            tof[static_cast<std::size_t>(preset)] = r[1] << 8 | r[2];
        }
        const double nearM = std::stod(f.text);
        EXPECT_GE(tof[0], 2 * nearM / 343 * 1e6 - 1);
        EXPECT_LE(tof[0], 2 * 1.0 / 343 * 1e6 + 1);
        // 600 s a round: the object moves well under a millimetre between the two bursts.
        EXPECT_NEAR(tof[1] - tof[0], 2 * *f.offset2 / 343 * 1e6, 3);
    }
}
#endif

#ifdef ULTRASOUND_SIM
// --ring 4: four chips, each with its own object and none hearing another (90 degrees
// apart); a --crosstalk path on top lets chip 1 hear chip 0's burst, nearer than its object.
TEST(SimCommandLine, ARingOfFourServesFourChipsAndCrosstalkAddsAPath) {
    SimCommand cmd({"--ring", "4", "--crosstalk", "0:1:1.0"}, 4);
    std::vector<std::unique_ptr<RawPort>> ports;
    for (std::size_t i = 0; i < 4; ++i) {
        ports.push_back(std::make_unique<RawPort>(cmd.sim->path(i)));
        ports.back()->send(kThresholds);
    }
    usclock::pause(20 * kMs);  // every threshold frame off its wire
    for (const auto& p : ports) {
        p->send(kTrigger1);
        usclock::pause(1 * kMs);
    }
    usclock::pause(10 * kMs);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ports[i]->send(kRequest);
        const Bytes r = ports[i]->read(6);
        ASSERT_EQ(r.size(), 6u);
        const double reported = ustest::reportedMetres(r[1] << 8 | r[2]);
        const double own = ussim::ringObjectMetres(static_cast<int>(i), 0);
        if (i == 1) {
            // 1.0 m of path, chip 1 at least 1 ms later: at most 0.33 m after its burst.
            EXPECT_LE(reported, (1.0 / 343 - 1e-3) * 343 / 2 + ustest::kJitterMetres);
            EXPECT_GT(reported, 0.1);
        } else {
            EXPECT_NEAR(reported, own, ustest::kJitterMetres + 0.001);
        }
    }
}

// --crosstalk's p= through the simulator's --seed: which of chip 0's bursts chip 1 hears
// repeats with the seed and changes with another. Chip 1 has no object of its own, and the
// 3 m path lands well inside its 12.288 ms however late the second trigger goes.
std::string heardOf(const std::string& seed) {
    SimCommand cmd({"-n", "2", "--distance", "none", "--crosstalk", "0:1:3,p=0.5", "--seed", seed}, 2);
    RawPort first(cmd.sim->path(0)), second(cmd.sim->path(1));
    for (RawPort* p : {&first, &second}) {
        p->send(kThresholds);
        p->send(kListenLong);
    }
    usclock::pause(20 * kMs);
    std::string heard;
    for (int i = 0; i < 40; ++i) {
        first.send(kTrigger1);
        usclock::pause(1 * kMs);
        second.send(kTrigger1);
        usclock::pause(20 * kMs);
        second.send(kRequest);
        const Bytes r = second.read(6);
        if (r.size() != 6) return heard + "?";
        heard += (r[1] << 8 | r[2]) == 0xFFFF ? '0' : '1';
    }
    return heard;
}

TEST(SimCommandLine, CrosstalkChanceRepeatsWithItsSeed) {
    const std::string a = heardOf("11"), again = heardOf("11"), other = heardOf("12");
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    const auto n = std::count(a.begin(), a.end(), '1');
    EXPECT_GT(n, 8) << a;
    EXPECT_LT(n, 32) << a;
}

// A bad --ring or --crosstalk is one line naming the option, exit 2, no chip announced.
TEST(SimCommandLine, BadRingOrCrosstalkIsOneLineAndExit2) {
    const Refused refused[] = {
        {{"--ring", "0"}, "--ring: got '0'"},
        {{"--ring", "65"}, "--ring: got '65'"},
        {{"--ring", "8:0"}, "--ring: got '8:0'"},
        {{"--ring", "8:x"}, "--ring: got '8:x'"},
        {{"--ring", "4", "-n", "3"}, "--ring: got '4' with --chips 3"},
        {{"--ring", "4", "--distance", "1"}, "--ring: got '4' with --distance"},
        {{"--ring", "4", "--sweep", "0.3:1:6"}, "--ring: got '4' with --sweep"},
        {{"-n", "2", "--crosstalk", "0:1"}, "--crosstalk: got '0:1'"},
        {{"-n", "2", "--crosstalk", "1:1:1"}, "--crosstalk: got '1:1:1'"},
        {{"-n", "2", "--crosstalk", "0:1:0"}, "--crosstalk: got '0:1:0'"},
        {{"-n", "2", "--crosstalk", "0:1:1,p=1.5"}, "--crosstalk: got '0:1:1,p=1.5'"},
        {{"-n", "2", "--crosstalk", "0:1:1,q=1"}, "--crosstalk: got '0:1:1,q=1'"},
        {{"-n", "2", "--crosstalk", "0:2:1"}, "--crosstalk: got '0:2:1' (no chip 2 of 2)"},
        {{"-n", "2", "--first-chip", "3", "--crosstalk", "0:4:1"}, "(no chip 0 of 2 numbered from 3)"},
        {{"--ring", "4", "--crosstalk", "0:4:1"}, "(no chip 4 of 4)"},
    };
    for (const Refused& r : refused) expectRefused(r);
}
#endif
