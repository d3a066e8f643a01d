// What ultrasound/ultrasound.h tells a program without a sensor: the positions and
// their devices, a name for every status and error code, the version, and which air
// temperatures it takes.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "ultrasound/ultrasound.h"

namespace {

#define ULTRASOUND_STR2(x) #x
#define ULTRASOUND_STR(x) ULTRASOUND_STR2(x)

TEST(Facts, EachPositionHasItsDeviceAndNothingElseHasOne) {
    std::set<int> listed;
    for (const ultrasound::Position& p : ultrasound::positions()) {
        SCOPED_TRACE(p.position);
        EXPECT_TRUE(listed.insert(p.position).second) << "listed twice";
        EXPECT_EQ(ultrasound::defaultDevice(p.position), p.device ? p.device : "");
    }
    EXPECT_TRUE(listed.count(0) && listed.count(10));
    // Values a narrowing to 0-255 would turn into a listed position.
    for (int other : {-1, 256, 266, 4, 300, std::numeric_limits<int>::min()}) {
        EXPECT_EQ(ultrasound::defaultDevice(other), "") << other;
    }
}

TEST(Facts, EveryStatusAndErrorCodeHasANameOfItsOwn) {
    std::set<std::string> names;
    for (ultrasound::Status s : ultrasound::kStatuses) names.insert(ultrasound::statusName(s));
    EXPECT_EQ(names.size(), std::size(ultrasound::kStatuses));
    EXPECT_FALSE(names.count("unknown"));
    using C = ultrasound::ErrorCode;
    std::set<std::string> codes;
    for (C c : {C::OpenFailed, C::InUse, C::NotASerialPort, C::NoDevice, C::NoAnswer, C::SettingsRejected,
                C::LineLost, C::Cancelled, C::BurnFailed, C::BadArgument})
        codes.insert(ultrasound::errorCodeName(c));
    EXPECT_EQ(codes.size(), 10u);
    EXPECT_TRUE(codes.count("bad_argument"));
}

TEST(Facts, TheLibraryLoadedIsTheHeadersVersion) {
    EXPECT_STREQ(ultrasound::version(), ULTRASOUND_STR(ULTRASOUND_VERSION_MAJOR) "." ULTRASOUND_STR(
                                            ULTRASOUND_VERSION_MINOR) "." ULTRASOUND_STR(ULTRASOUND_VERSION_PATCH));
}

// The edges of the air a sensor works in, and what is no temperature at all.
static_assert(ultrasound::validAirTemperature(ultrasound::kMinAirTemperature));
static_assert(ultrasound::validAirTemperature(ultrasound::kMaxAirTemperature));
static_assert(!ultrasound::validAirTemperature(ultrasound::kMaxAirTemperature + 0.001));
static_assert(!ultrasound::validAirTemperature(ultrasound::kMinAirTemperature - 0.001));
static_assert(!ultrasound::validAirTemperature(std::numeric_limits<double>::quiet_NaN()));
static_assert(!ultrasound::validAirTemperature(std::numeric_limits<double>::infinity()));
static_assert(ultrasound::speedOfSoundAt(0) == ultrasound::kSpeedOfSoundAt0C);

}  // namespace
