// Distance measurement of one sensor against the simulated chip.
#include <gtest/gtest.h>

#include <cmath>

#include "protocol.h"
#include "support.h"

using ustest::kMs;
using ustest::lines;
using ustest::Rig;
using ustest::runInChild;
using ustest::StdoutCapture;

namespace {

// A scene distance whose echo the chip reports as exactly `tofUs`.
double metresFor(unsigned tofUs) { return tofUs * 343.0 / 2e6; }

struct DecodeCase {
    unsigned tofUs;
    double metres;
    bool valid;
};

TEST(Decode, TimeOfFlightToMetresAndThe10mLimit) {
    Rig rig(ustest::withoutJitter());
    ustest::listenLongest(*rig.sensor, rig.chip);
    const DecodeCase cases[] = {
        {501, 0.08575, true},      // 250 us one way: the odd microsecond is dropped
        {0, 0.0, true},            //
        {0xE3C5, 9.999822, true},  // the last word below 10 m
        {0xE3C6, 10.000165, false},
        {0xFFFF, 11.239081, false},  // stored all the same
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "tof " << c.tofUs);
        rig.chip.setDistance(0, metresFor(c.tofUs));
        double d = -1;
        bool valid;
        {
            StdoutCapture quiet;
            rig.sensor->ultrasonicCmd(0);
            usclock::pause(80 * kMs);  // long enough for a 10 m echo
            valid = rig.sensor->pullUltrasonicMeasResult(d);
        }
        EXPECT_NEAR(d, c.metres, 5e-7);
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(Decode, FieldsAndSpeedOfSound) {
    Rig rig(ustest::withoutJitter());
    rig.chip.setDistance(0, metresFor(501));
    rig.sensor->ultrasonicCmd(0);
    usclock::pause(15 * kMs);
    double d = 0;
    ASSERT_TRUE(rig.sensor->pullUltrasonicMeasResult(d));
    EXPECT_DOUBLE_EQ(rig.sensor->printUltrasonicMeasResult(0), 250 * 1e-6 * 343);
    EXPECT_DOUBLE_EQ(rig.sensor->printUltrasonicMeasResult(1), 256.0);  // width 0x10 x 16
    EXPECT_DOUBLE_EQ(rig.sensor->printUltrasonicMeasResult(2), 128.0);  // amplitude 0x80
    EXPECT_DOUBLE_EQ(rig.sensor->printUltrasonicMeasResultExt(0, 340), 250 * 1e-6 * 340);
    StdoutCapture out;
    const double other = rig.sensor->printUltrasonicMeasResult(3);
    const std::string text = out.text();
    EXPECT_EQ(other, 0.0);
    EXPECT_EQ(text, "[ERROR] The umr error of printUltrasonicMeasResultExt\n");
}

TEST(Decode, BufferAfterLostAndShortReplies) {
    Rig rig(ustest::withoutJitter());
    rig.chip.setDistance(0, metresFor(501));
    double d = 4.0;
    bool valid;
    double afterLost, afterShort;
    {
        StdoutCapture quiet;
        rig.chip.inject(*ussim::parseFault("noreply"));
        rig.sensor->ultrasonicCmd(0);
        usclock::pause(15 * kMs);
        valid = rig.sensor->pullUltrasonicMeasResult(d);
        afterLost = rig.sensor->printUltrasonicMeasResult(0);
        rig.chip.inject(*ussim::parseFault("short:3,code=5"));
        rig.sensor->ultrasonicCmd(0);
        usclock::pause(15 * kMs);
        rig.sensor->pullUltrasonicMeasResult(d);
        afterShort = rig.sensor->printUltrasonicMeasResult(0);
    }
    EXPECT_FALSE(valid);
    EXPECT_EQ(d, 4.0);
    EXPECT_EQ(afterLost, 0.0);  // cleared before the request
    EXPECT_NEAR(afterShort, 0.08575, 1e-9);  // the bytes that did arrive
}

struct FallbackCase {
    const char* name;
    std::optional<double> preset1, preset2;  // scene
    std::vector<const char*> faults;
    bool result;
    double distance;  // what the caller's double holds afterwards (it starts at 4.0)
    int triggers;
    int lostReplies = 0;  // of the first request
    friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
};

class Fallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, Preset2WhenPreset1FailsAndTheCallersDouble) {
    const FallbackCase& c = GetParam();
    Rig rig;
    rig.chip.setDistance(0, c.preset1);
    rig.chip.setDistance(1, c.preset2);
    for (const char* f : c.faults) rig.chip.inject(*ussim::parseFault(f));
    rig.chip.clearLog();
    ustest::clearHostWrites();
    double d = 4.0;
    bool result;
    {
        StdoutCapture quiet;
        result = rig.sensor->measureDistance(d);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_NEAR(d, c.distance, ustest::kJitterMetres);
    const auto frames = rig.chip.frames();
    int triggers = 0;
    for (const auto& f : frames) triggers += f.code <= 1;
    EXPECT_EQ(triggers, c.triggers);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, ustest::Bytes({0x55, 0x00, 0x01, 0xFE}));
    if (c.triggers >= 2) {
        EXPECT_EQ(frames[2].bytes, ustest::Bytes({0x55, 0x01, 0x01, 0xFD}));
    }
    // After a reply that did not come, a register read proves the line in step before
    // the next request; after one that came whole (if far), none is needed.
    auto writes = ustest::hostWrites(rig.chip.path());
    const auto syncs = std::erase_if(writes, [](const ustest::HostWrite& w) { return w.bytes.at(1) == usproto::kRegisterRead; });
    EXPECT_EQ(syncs, c.lostReplies > 0 && c.triggers >= 2 ? 1u : 0u);
    // At least 15 ms from each trigger to its result request.
    ASSERT_EQ(writes.size(), 2u * c.triggers);
    for (std::size_t i = 0; i + 1 < writes.size(); i += 2) {
        EXPECT_EQ(writes[i + 1].bytes.at(1), usproto::kMeasResult);
        EXPECT_GE(writes[i + 1].start - writes[i].done, 15 * kMs);
    }
}

constexpr double kPreset1 = ustest::reportedMetres(3499);  // 0.6 m: within preset 1's 0.70 m
constexpr double kOneMetre = ustest::reportedMetres(5831);  // 0.999845
constexpr double kPreset2 = ustest::reportedMetres(6997);  // 1.2 m: back 7 ms after the trigger
constexpr double kNoEcho = ustest::reportedMetres(0xFFFF);  // 11.24 m

INSTANTIATE_TEST_SUITE_P(
    Measure, Fallback,
    testing::Values(FallbackCase{"preset1Valid", 0.6, 1.2, {}, true, kPreset1, 1},
                    FallbackCase{"preset1NoEcho", std::nullopt, 1.2, {}, true, kPreset2, 2},
                    // Back 5.2 ms after the burst, in time for the request but after the
                    // 4.096 ms that preset 1 listens.
                    FallbackCase{"preset1BeyondItsListening", 0.9, 1.2, {}, true, kPreset2, 2},
                    // Back 12.8 ms after the burst, before the request at 15 ms but after
                    // the 12.288 ms that preset 2 listens.
                    FallbackCase{"bothBeyondTheirListening", 0.9, 2.2, {}, false, kNoEcho, 2},
                    // What the chip held when preset 2's reply came was never seen: a
                    // second preset 2 burst confirms it (preset 2's trigger may have been lost).
                    FallbackCase{"preset1Lost", 0.6, 1.2, {"noreply,code=5"}, true, kPreset2, 3, 1},
                    FallbackCase{"bothNoEcho", std::nullopt, std::nullopt, {}, false, kNoEcho, 2},
                    // The preset 1 reading of 10 m or more is what the caller keeps.
                    FallbackCase{"preset1FarPreset2Lost", std::nullopt, 1.2, {"noreply,code=5,skip=1"}, false, kNoEcho, 2},
                    FallbackCase{"bothLost", 0.6, 1.2, {"noreply,code=5,always"}, false, 4.0, 2, 1},
                    FallbackCase{"splitReplyStillValid", 0.6, 1.2, {"split:3@1,code=5"}, true, kPreset1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Measure, ALatePreset1ReplyIsNotTakenForPreset2s) {
    // Preset 1's reply comes after the 30 ms wait, while preset 2's echo settles; the
    // queue is emptied before preset 2's request, so its own reply is what is read.
    Rig rig;
    rig.chip.setDistance(0, 0.5);
    rig.chip.setDistance(1, 1.0);
    rig.chip.inject(*ussim::parseFault("late:37,code=5"));
    double d = 0;
    bool valid;
    {
        StdoutCapture quiet;
        valid = rig.sensor->measureDistance(d);
    }
    EXPECT_TRUE(valid);
    EXPECT_NEAR(d, kOneMetre, ustest::kJitterMetres);
}

struct SpeedCase {
    const char* name;
    double metresPerSecond;
    unsigned tofUs;
    bool valid;
};

TEST(SpeedOfSound, AppliesToEveryDistanceAndToTheLimit) {
    Rig rig(ustest::withoutJitter());
    ustest::listenLongest(*rig.sensor, rig.chip);
    const SpeedCase cases[] = {
        {"default", 343.0, 0xE3C6, false},  // 10.000165 m
        {"slower air", 340.0, 0xE3C6, true},  // the same echo is 9.91 m
        {"faster air", 350.0, 0xDF7F, false},  // 10.0 m at 350, 9.8 m at 343
        {"default again", 343.0, 0xDF7F, true},
        {"exactly the limit", 400.0, 50000, false},  // 25,000 us one way at 400 m/s: 10.0 m, not below it
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        rig.sensor->setSpeedOfSound(c.metresPerSecond);
        rig.chip.setDistance(0, metresFor(c.tofUs));
        const double want = (c.tofUs >> 1) * 1e-6 * c.metresPerSecond;
        double d = -1;
        bool valid;
        {
            StdoutCapture quiet;
            rig.sensor->ultrasonicCmd(0);
            usclock::pause(80 * kMs);
            valid = rig.sensor->pullUltrasonicMeasResult(d);
        }
        EXPECT_EQ(valid, c.valid);
        EXPECT_DOUBLE_EQ(d, want);
        EXPECT_DOUBLE_EQ(rig.sensor->printUltrasonicMeasResult(0), want);
        EXPECT_DOUBLE_EQ(rig.sensor->printUltrasonicMeasResultExt(0, 343), (c.tofUs >> 1) * 1e-6 * 343);
    }
    // Air temperature: 331.3 m/s at 0 C, 0.606 m/s more per degree.
    const std::pair<double, double> temps[] = {{0, 331.3}, {20, 343.42}, {35, 352.51}, {-10, 325.24}};
    for (const auto& [celsius, speed] : temps) {
        rig.sensor->setAirTemperature(celsius);
        EXPECT_NEAR(rig.sensor->speedOfSound(), speed, 1e-9) << celsius;
    }
    StdoutCapture out;
    for (double bad : {0.0, -343.0, std::nan("")}) rig.sensor->setSpeedOfSound(bad);
    EXPECT_NEAR(rig.sensor->speedOfSound(), 325.24, 1e-9);  // unchanged
    EXPECT_EQ(lines(out.text()).size(), 3u);
}

TEST(Measure, BadPresetEndsTheProcess) {
    Rig rig;
    const auto r = runInChild([&] { rig.sensor->ultrasonicCmd(2); });
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "[ERROR] The preSet of ultrasonicCmd can only be 0 or 1\n");
}

}  // namespace
