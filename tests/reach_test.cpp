// How far a sensor hears: the reach worked out from the listening times of the settings
// its chip holds, objects on either side of it, settings of one's own that listen
// longer, "no echo" apart from "out of range", and when a reading's sound went out and
// met its object.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ultrasound::ErrorCode;
using ultrasound::Group;
using ultrasound::Member;
using ultrasound::Reach;
using ultrasound::Reading;
using ultrasound::Sensor;
using ultrasound::Settings;
using ultrasound::Status;
using ustest::kMs;
using ustest::objectsAt;

namespace {

// The tables give metres to three decimals, so a figure may be off by up to half a millimetre from
// rounding alone: 4.096 ms at 343 m/s, halved, is 0.702464 m, written 0.702.
constexpr double kMillimetre = 0.001;

// The chip's image for `settings`, as an earlier bring-up of them burned it: the
// bring-up then has nothing to write.
ussim::ChipOptions holding(const Settings& settings, ussim::ChipOptions options) {
    // This comes first because the writes below go into the EEPROM image it leaves in the options,
    // and it would overwrite them if called after. The image starts as position 0's whatever
    // position the chip is later connected as.
    options = ustest::configuredFor(0, options);
    for (std::size_t i = 0; i < usproto::kEepromBlockLength - usproto::kUserDataLength; ++i)
        (*options.eeprom)[usproto::kImageSettingsRegister + i] = settings.bytes[i];
    (*options.eeprom)[usproto::kSetupRegister] = usproto::kSetupValue;
    return options;
}

// Starts from position 0's settings and changes one byte, so a test sees the effect of the
// listening time alone. The high four bits plus one are preset 1's steps of 4.096 ms, the low four
// bits plus one preset 2's: 0x4A gives 5 and 11 steps, 0x02 gives 1 and 3.
Settings withListening(std::uint8_t listeningByte) {
    Settings s = *ultrasound::settingsFor(0);
    s.bytes[Settings::kListeningByte] = listeningByte;
    return s;
}

// Throws where an ASSERT cannot be used, since that needs a function returning void; googletest
// reports the exception as a failure of the test. Callers can therefore use the sensor without a
// null check. Without `settings` the position's own settings apply.
std::unique_ptr<Sensor> connectOrThrow(int position, const std::string& device, const Settings* settings = nullptr) {
    ultrasound::Error e;
    auto s = settings ? Sensor::connectWith(position, device, *settings, {}, &e) : Sensor::connect(position, device, {}, &e);
    if (!s) throw std::runtime_error("bring-up failed: " + e.message);
    return s;
}

// The order of `members` is the order of the group's readings and reaches. An empty `settings`
// leaves each member with those of its position, a single entry serves all members, and otherwise
// there must be one per member.
std::unique_ptr<Group> groupOrThrow(const std::vector<Member>& members, const std::vector<Settings>& settings = {}) {
    ultrasound::Error e;
    auto g = Group::connectWith(members, settings, {}, &e);
    if (!g) throw std::runtime_error("group failed: " + e.message);
    return g;
}

// ---- The figures ----------------------------------------------------------------------

struct PositionReach {
    int position;
    std::uint8_t listeningByte;
    // Half the listening time times the speed of sound, as the echo has to be back before
    // listening ends. For 0x02, preset 2 listens 12.288 ms: 0.012288 * 343 / 2 = 2.107 m.
    double preset1, preset2;  // metres at 343 m/s
};
// 4.096 ms per step of the listening byte, there and back at 343 m/s.
constexpr PositionReach kPositions[] = {
    {0, 0x02, 0.702, 2.107}, {1, 0x01, 0.702, 1.405}, {2, 0x01, 0.702, 1.405},
    {3, 0x02, 0.702, 2.107}, {10, 0x02, 0.702, 2.107},
};

// One group holds all the positions, so a member given another's settings shows up as a wrong
// reach. The temperature is set on the group alone, and both the group's figures and those of each
// of its sensors must follow it.
TEST(Reach, OfEachPositionFromItsChipsListeningTimeForMeasureAndTheCycle) {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::vector<Member> members;
    for (const PositionReach& p : kPositions) {
        chips.push_back(std::make_unique<ussim::SimChip>(ustest::configuredFor(p.position)));
        members.push_back({p.position, chips.back()->path()});
    }
    auto group = groupOrThrow(members);
    for (const double celsius : {20.0, -10.0}) {
        ASSERT_TRUE(group->setAirTemperature(celsius));
        const std::vector<Reach> cycle = group->reach();
        ASSERT_EQ(cycle.size(), std::size(kPositions));
        // The table holds for 343 m/s and reach grows in proportion to the speed. At 325.24 m/s,
        // the speed measure_test.cpp expects at -10 C, the factor is 0.948 and 2.107 m becomes
        // 1.998 m.
        const double scale = ultrasound::speedOfSoundAt(celsius) / 343.0;
        for (std::size_t i = 0; i < std::size(kPositions); ++i) {
            const PositionReach& p = kPositions[i];
            SCOPED_TRACE("position " + std::to_string(p.position) + " at " + std::to_string(celsius) + " C");
            // What the chip was given is what the figures come from.
            EXPECT_EQ(chips[i]->reg(usproto::kListeningRegister), p.listeningByte);
            const Reach lone = group->sensor(i).reach();
            for (const Reach& r : {lone, cycle[i]}) {
                EXPECT_NEAR(r.preset1, p.preset1 * scale, kMillimetre);
                EXPECT_NEAR(r.preset2, p.preset2 * scale, kMillimetre);
                EXPECT_DOUBLE_EQ(r.farthest(), r.preset2);
            }
        }
    }
}

TEST(Reach, AtTheDefaultSpeedOfSoundBeforeAnyIsSet) {
    ussim::SimChip chip(ustest::configuredFor(1));
    auto sensor = connectOrThrow(1, chip.path());
    EXPECT_NEAR(sensor->reach().preset1, 0.702, kMillimetre);
    EXPECT_NEAR(sensor->reach().preset2, 1.405, kMillimetre);
    ASSERT_TRUE(sensor->setSpeedOfSound(686.0));  // twice as fast: twice as far in the same time
    // The listening time stays 8.192 ms while the speed doubles, giving 2.810 m. The tolerance
    // doubles too, because the rounding of 1.405 is multiplied with it.
    EXPECT_NEAR(sensor->reach().preset2, 2 * 1.405, 2 * kMillimetre);
}

// ---- Objects on either side of the reach -----------------------------------------------

struct EdgeCase {
    const char* name;
    double metres;  // preset 1's object; preset 2's is 2 cm farther, so its reply shows
    Status status;
    // The preset whose reply ends the reading. It is 2 for "outside both" as well, since preset 2
    // is tried after preset 1 hears nothing.
    int preset;
};

// Just inside or outside each preset's reach of a position.
std::vector<EdgeCase> edgesOf(const PositionReach& p) {
    // The margins allow for preset 2's object standing 2 cm farther. At position 0, "just inside
    // preset 2" puts that object at 2.107 - 0.05 + 0.02 = 2.077 m, still within reach, while
    // "outside both" puts it at 2.157 m.
    return {
        {"inside preset 1", p.preset1 - 0.04, Status::Good, 1},
        {"outside preset 1, inside preset 2", p.preset1 + 0.03, Status::Good, 2},
        {"just inside preset 2", p.preset2 - 0.05, Status::Good, 2},
        {"outside both", p.preset2 + 0.03, Status::NoEcho, 2},
    };
}

// Checks the distance against the object of the preset that should have answered. With position
// 0's object at 0.732 m, a good reading by preset 2 must say 0.752 m. Statuses are compared by
// name so that a failure prints words.
void expectEdge(const EdgeCase& c, const Reading& r) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(ultrasound::statusName(r.status), ultrasound::statusName(c.status));
    EXPECT_EQ(r.preset, c.preset);
    if (c.status == Status::Good)
        EXPECT_NEAR(r.distance, c.metres + (c.preset == 2 ? 0.02 : 0.0), ustest::kJitterMetres);
    else
        EXPECT_EQ(r.distance, 0.0) << "no echo has no distance";
}

TEST(Reach, AnObjectJustInsideIsHeardAndJustOutsideIsNot) {
    // The two positions share preset 1's 0.702 m but differ in preset 2's reach, 2.107 m against
    // 1.405 m, so a reach fixed for all positions would fail on one of them.
    for (const PositionReach& p : {kPositions[0], kPositions[1]}) {
        SCOPED_TRACE("position " + std::to_string(p.position));
        // Each chip is declared before the sensor or group that uses it, so it is destroyed after
        // it and its device path outlives the connection.
        ussim::SimChip lone(ustest::configuredFor(p.position));
        auto sensor = connectOrThrow(p.position, lone.path());
        // The same edges for a lone sensor and for a group of two, the other member's
        // object always in reach.
        ussim::SimChip member(ustest::configuredFor(p.position)), other(ustest::configuredFor(0, objectsAt(0.5, 1.0)));
        auto group = groupOrThrow({{p.position, member.path()}, {0, other.path()}});
        for (const EdgeCase& c : edgesOf(p)) {
            // Both chips get the same scene before either is measured, so one expectation serves
            // the lone sensor and the group member.
            for (ussim::SimChip* chip : {&lone, &member}) {
                chip->setDistance(0, c.metres);
                chip->setDistance(1, c.metres + 0.02);
            }
            expectEdge(c, sensor->measure());
            const std::vector<Reading> cycle = group->measure();
            expectEdge(c, cycle[0]);
            // A neighbour that hears nothing, or needs its second preset, must not cost this
            // member its reading.
            EXPECT_EQ(cycle[1].status, Status::Good);
        }
    }
}

// ---- Settings of one's own --------------------------------------------------------------

TEST(OwnSettings, ThatListenLongerAreVerifiedOnTheChipAndReachFarther) {
    // 0x4A: preset 1 listens 5 steps (20.48 ms), preset 2 11 (45.06 ms).
    const Settings longer = withListening(0x4A);
    // The image already holds `longer`, so bring-up has to find it matching. The register and the
    // EEPROM are both checked below: the first is what the chip works with now, the second what it
    // keeps.
    ussim::SimChip chip(holding(longer, objectsAt(5.0, 5.05)));
    auto sensor = connectOrThrow(0, chip.path(), &longer);
    EXPECT_EQ(chip.reg(usproto::kListeningRegister), 0x4A);
    EXPECT_EQ(chip.eeprom()[usproto::kListeningRegister], 0x4A);
    EXPECT_EQ(sensor->settings().bytes, longer.bytes);
    // 5 steps are 20.48 ms, or 3.512 m, and 11 steps are 45.056 ms, or 7.727 m.
    EXPECT_NEAR(sensor->reach().preset1, 3.512, kMillimetre);
    EXPECT_NEAR(sensor->reach().preset2, 7.727, kMillimetre);

    // 5 m is beyond preset 1's 3.51 m: preset 2 hears it.
    ustest::clearHostWrites();
    const Reading far = sensor->measure();
    EXPECT_EQ(far.status, Status::Good);
    EXPECT_EQ(far.preset, 2);
    EXPECT_NEAR(far.distance, 5.05, ustest::kJitterMetres);
    // Each result is asked once the chip's listening for its burst is over.
    const auto writes = ustest::hostWrites(chip.path());
    int checked = 0;
    // Looks at neighbouring writes and keeps only a trigger directly followed by a result request;
    // any other pair is skipped. The gap runs from the end of the trigger's write to the start of
    // the request's.
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        const std::uint8_t code = writes[i].bytes.at(1) & usproto::kCodeMask;
        if (!usproto::isTrigger(code) || (writes[i + 1].bytes.at(1) & usproto::kCodeMask) != usproto::kMeasResult)
            continue;
        // Trigger codes 0 and 1 stand for presets 1 and 2, hence the + 1. The waits required here
        // are 20.48 ms and 45.056 ms, less 0.1 ms of tolerance.
        const usclock::Nanos listening = usproto::listeningTimeNs(0x4A, code + 1);
        EXPECT_GE(writes[i + 1].start - writes[i].done, listening - kMs / 10) << "preset " << code + 1;
        ++checked;
    }
    // One pair per preset. Without this count the loop would pass even if it matched no writes at
    // all.
    EXPECT_EQ(checked, 2);

    // 3 m is within preset 1's reach now.
    chip.setDistance(0, 3.0);
    chip.setDistance(1, 3.05);
    const Reading near = sensor->measure();
    EXPECT_EQ(near.status, Status::Good);
    EXPECT_EQ(near.preset, 1);
    EXPECT_NEAR(near.distance, 3.0, ustest::kJitterMetres);
}

TEST(OwnSettings, InAGroupOnePerMemberOrOneForAll) {
    const Settings longer = withListening(0x4A), shorter = withListening(0x00);
    // Each scene suits only its own member's settings: 5.05 m needs the long listening, while 0x00
    // gives both presets a single step, 0.702 m, which still covers 0.3 m. Settings handed to the
    // wrong member would show in the reaches below.
    ussim::SimChip a(holding(longer, objectsAt(5.0, 5.05))), b(holding(shorter, objectsAt(0.3, 0.5)));
    auto group = groupOrThrow({{0, a.path()}, {0, b.path()}}, {longer, shorter});
    const std::vector<Reach> reach = group->reach();
    EXPECT_NEAR(reach[0].preset2, 7.727, kMillimetre);
    EXPECT_NEAR(reach[1].preset2, 0.702, kMillimetre);
    const std::vector<Reading> r = group->measure();
    EXPECT_EQ(r[0].status, Status::Good);
    EXPECT_EQ(r[0].preset, 2);
    EXPECT_NEAR(r[0].distance, 5.05, ustest::kJitterMetres);
    EXPECT_EQ(r[1].status, Status::Good);
    EXPECT_NEAR(r[1].distance, 0.3, ustest::kJitterMetres);

    ussim::SimChip c(holding(longer, {})), d(holding(longer, {}));
    // One entry for two members of different positions. The second chip must end with 0x4A in its
    // register, not the 0x01 that belongs to position 1.
    auto all = groupOrThrow({{0, c.path()}, {1, d.path()}}, {longer});
    for (const Reach& each : all->reach()) EXPECT_NEAR(each.preset1, 3.512, kMillimetre);
    EXPECT_EQ(d.reg(usproto::kListeningRegister), 0x4A);
}

TEST(OwnSettings, AWrongCountIsRefusedBeforeAnyDeviceIsTouched) {
    ultrasound::Error e;
    const Settings s = withListening(0x4A);
    // Three settings are neither one for all nor one per member. The paths do not exist, so the
    // BadArgument expected below has to come from checking the arguments and not from opening a
    // device.
    EXPECT_FALSE(Group::connectWith({{0, "/nonexistent/a"}, {0, "/nonexistent/b"}}, {s, s, s}, {}, &e));
    EXPECT_EQ(e.code, ErrorCode::BadArgument);
    EXPECT_NE(e.message.find("3 settings for 2 sensors"), std::string::npos) << e.message;
    // Settings of one's own do not make up for an unknown position.
    EXPECT_FALSE(Sensor::connectWith(7, "/nonexistent/a", s, {}, &e));
    EXPECT_EQ(e.code, ErrorCode::BadArgument) << "a position with no settings, as connect()";
}

// ---- No echo and out of range -------------------------------------------------------------

TEST(NoEcho, IsNothingHeardAndOutOfRangeAnEchoFromTenMetresOrMore) {
    // 0xFF: 65.5 ms of listening, 11.24 m: an echo beyond the validity limit is heard.
    const Settings longest = withListening(0xFF);
    ussim::SimChip chip(holding(longest, objectsAt(10.5, 10.6)));
    auto sensor = connectOrThrow(0, chip.path(), &longest);
    const Reading beyond = sensor->measure();
    EXPECT_EQ(beyond.status, Status::OutOfRange);
    EXPECT_TRUE(beyond.measured());
    // Both presets listen 16 steps here and both objects lie past 10 m, so the reading moves on to
    // preset 2 and keeps that preset's distance, 10.6 m.
    EXPECT_NEAR(beyond.distance, 10.6, ustest::kJitterMetres);

    chip.setDistance(0, std::nullopt);
    chip.setDistance(1, std::nullopt);
    const Reading nothing = sensor->measure();
    EXPECT_EQ(nothing.status, Status::NoEcho);
    EXPECT_STREQ(ultrasound::statusName(nothing.status), "no_echo");
    EXPECT_FALSE(nothing.valid());
    EXPECT_FALSE(nothing.measured());
    EXPECT_EQ(nothing.preset, 2);
    EXPECT_NE(nothing.triggered, std::chrono::steady_clock::time_point{}) << "a reply came";
    EXPECT_EQ(nothing.heard, std::chrono::steady_clock::time_point{}) << "nothing was heard";
}

// ---- When ----------------------------------------------------------------------------------

usclock::Nanos nanosOf(std::chrono::steady_clock::time_point t) {
    // Gives steady_clock times as plain nanoseconds, to be subtracted from the times in the chip's
    // log. That is meaningful only while both count from the same epoch.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The chip's burst of `preset` nearest before `before`: when its trigger frame was on the wire.
std::optional<usclock::Nanos> burstBefore(const ussim::SimChip& chip, int preset, usclock::Nanos before) {
    std::optional<usclock::Nanos> at;
    // The log is in time order, so the last entry that passes is the latest one. The result stays
    // empty if the preset had no trigger by `before`.
    for (const ussim::LogEntry& f : ustest::framesOf(chip, static_cast<std::uint8_t>(preset - 1)))
        if (f.end <= before) at = f.end;
    return at;
}

// An ASSERT that fails here leaves only this helper; the calling test goes on with its next check.
void expectStampsOf(const ussim::SimChip& chip, const Reading& r) {
    ASSERT_EQ(r.status, Status::Good);
    // Bounded by the reading's own time, so that in a second round the newest burst is taken and
    // not one left in the log from the first.
    const auto burst = burstBefore(chip, r.preset, nanosOf(r.time));
    ASSERT_TRUE(burst);
    EXPECT_NEAR(static_cast<double>(nanosOf(r.triggered) - *burst), 0.0, 1e6) << "within 1 ms of the chip's burst";
    // The sound met the object half its time of flight after the burst.
    const double met = static_cast<double>(*burst) + r.distance / 343.0 * 1e9;
    // Half the flight, not the echo's return: for 0.6 m the sound meets the object 1.75 ms after
    // the burst and is back after 3.5 ms. The 1 ms tolerance is narrow enough to tell the two
    // apart.
    EXPECT_NEAR(static_cast<double>(nanosOf(r.heard)), met, 1e6);
    EXPECT_LT(r.heard, r.time);
}

TEST(Stamps, TriggeredAndHeardAreTheChipsBurstAndItsEchoForALoneSensorAndAGroup) {
    ussim::SimChip lone(ustest::configuredFor(0, objectsAt(0.6, 1.9)));
    auto sensor = connectOrThrow(0, lone.path());
    // The second chip has no object for preset 1, so its reading comes from preset 2 in both
    // rounds; 1.3 m is within the 1.405 m of position 1. The two members thus take their stamps
    // from different presets within one cycle.
    ussim::SimChip a(ustest::configuredFor(0, objectsAt(0.4, 1.0))), b(ustest::configuredFor(1, objectsAt(std::nullopt, 1.3)));
    auto group = groupOrThrow({{0, a.path()}, {1, b.path()}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Preset 1, then preset 2 alone.
        lone.setDistance(0, round == 0 ? std::optional(0.6) : std::nullopt);
        const Reading r = sensor->measure();
        EXPECT_EQ(r.preset, round + 1);
        expectStampsOf(lone, r);
        const std::vector<Reading> cycle = group->measure();
        expectStampsOf(a, cycle[0]);
        expectStampsOf(b, cycle[1]);
        EXPECT_EQ(cycle[1].preset, 2);
    }
}

// ---- Settings as data -----------------------------------------------------------------------

TEST(Settings, OfEachPositionAndTheirListeningTimes) {
    for (const PositionReach& p : kPositions) {
        const auto s = ultrasound::settingsFor(p.position);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->bytes[Settings::kListeningByte], p.listeningByte);
    }
    // Values around and between the known positions give an empty result instead of a neighbour's
    // settings.
    for (const int none : {-1, 4, 9, 256}) EXPECT_FALSE(ultrasound::settingsFor(none)) << none;
    struct ListeningCase {
        std::uint8_t byte;
        int preset;
        std::chrono::microseconds time;
    };
    // 0x02 and 0x01 differ only in preset 2, and 0x4A has different halves, so swapping the
    // presets would fail. Presets 0 and 3 do not exist and give a time of zero.
    const ListeningCase cases[] = {
        {0x02, 1, 4096us}, {0x02, 2, 12288us}, {0x01, 2, 8192us}, {0x4A, 1, 20480us},
        {0x4A, 2, 45056us}, {0xFF, 1, 65536us}, {0x00, 2, 4096us}, {0x4A, 0, 0us}, {0x4A, 3, 0us},
    };
    for (const ListeningCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.byte) + " preset " + std::to_string(c.preset));
        EXPECT_EQ(ultrasound::listeningTime(withListening(c.byte), c.preset), c.time);
    }
    EXPECT_NEAR(ultrasound::reachWithin(12288us), 2.107, kMillimetre);
}

// Mixes the forms the parser has to accept: bytes with and without 0x, upper and lower case,
// commas and plain spaces, comments on their own line and after bytes. The digit in "# 8 more"
// must not be counted as a byte.
std::string textOf(const Settings& s) {
    std::string out = "# position 0, listening longer\n";
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        char b[8];
        std::snprintf(b, sizeof b, i % 2 ? "%02x" : "0x%02X", s.bytes[i]);
        out += b;
        out += i % 8 == 7 ? "  # 8 more\n" : (i % 3 ? ", " : " ");
    }
    return out;
}

TEST(Settings, FromTextWithCommentsOrOneLineSayingWhatIsWrong) {
    const Settings longer = withListening(0x4A);
    std::string error;
    const auto read = ultrasound::parseSettings(textOf(longer), &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->bytes, longer.bytes);

    // The 57th byte is followed by a comma and a space, not a line end, so "00" is a separate 58th
    // byte on the same line.
    std::string lineTooMany = textOf(longer) + "00\n";
    std::string oneShort;
    // Stops one byte early. The remainder by 10 makes every byte a single digit, which reads as
    // valid hexadecimal, so only the count of 56 is wrong.
    for (std::size_t i = 0; i + 1 < longer.bytes.size(); ++i) oneShort += std::to_string(longer.bytes[i] % 10) + " ";
    std::string badByte = textOf(longer);
    badByte.replace(badByte.find("0x42"), 4, "0x4G");
    struct BadCase {
        const char* name;
        std::string text;
        const char* says;
    };
    const BadCase cases[] = {
        {"empty", "", "0 bytes where settings have 57"},
        {"one short", oneShort, "56 bytes where settings have 57"},
        {"one too many", lineTooMany, "more than 57 bytes"},
        {"not hexadecimal", badByte, "byte 0 (line 2): \"0x4G\" is not a hexadecimal byte"},
        {"three digits", "123", "\"123\" is not a hexadecimal byte"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a message left by the case before cannot satisfy this one.
        error.clear();
        EXPECT_FALSE(ultrasound::parseSettings(c.text, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

}  // namespace
