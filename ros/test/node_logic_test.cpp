// The node's decisions without ROS: what a reading publishes, when a sensor is
// unhealthy and how often it came back, which parameters are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "node_logic.h"

namespace {

using usros::Level;
using usros::NodeConfig;
using usros::SensorHealth;
using S = ultrasound::Status;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ultrasound::Reading reading(S status, double distance = 0.0) {
    ultrasound::Reading r;
    r.status = status;
    r.distance = distance;
    return r;
}

struct RangeCase {
    const char* what;
    S status;
    double distance, minRange, maxRange;
    double expected;  // kInf, -kInf, kNaN or a distance
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.what; }

class RangeValue : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeValue, FollowsTheRangeMessageConventions) {
    const RangeCase& c = GetParam();
    const float got = usros::rangeValue(reading(c.status, c.distance), c.minRange, c.maxRange);
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else if (std::isinf(c.expected)) {
        EXPECT_EQ(got, static_cast<float>(c.expected));
    } else {
        EXPECT_FLOAT_EQ(got, static_cast<float>(c.expected));
    }
}

// With no_echo_range max, no object within range is max_range; the rest is as with inf.
TEST(RangeValue, NoEchoAsMaxRange) {
    using usros::NoEcho;
    EXPECT_FLOAT_EQ(usros::rangeValue(reading(S::OutOfRange), 0.0, 8.0, NoEcho::Max), 8.0f);
    EXPECT_FLOAT_EQ(usros::rangeValue(reading(S::NoEcho), 0.0, 1.405, NoEcho::Max), 1.405f);
    EXPECT_FLOAT_EQ(usros::rangeValue(reading(S::Good, 9.0), 0.0, 8.0, NoEcho::Max), 8.0f);
    EXPECT_FLOAT_EQ(usros::rangeValue(reading(S::Good, 2.0), 0.0, 8.0, NoEcho::Max), 2.0f);
    EXPECT_EQ(usros::rangeValue(reading(S::Good, 0.1), 0.2, 8.0, NoEcho::Max), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(usros::rangeValue(reading(S::NoReply), 0.0, 8.0, NoEcho::Max)));
    EXPECT_TRUE(std::isnan(usros::rangeValue(reading(S::LineLost), 0.0, 8.0, NoEcho::Max)));
    EXPECT_EQ(usros::noEchoFromName("max"), NoEcho::Max);
    EXPECT_EQ(usros::noEchoFromName("inf"), NoEcho::Inf);
    EXPECT_FALSE(usros::noEchoFromName("Inf"));
}

INSTANTIATE_TEST_SUITE_P(
    Readings, RangeValue,
    ::testing::Values(
        RangeCase{"good", S::Good, 1.0, 0.0, 10.0, 1.0},
        RangeCase{"goodShort", S::Good, 0.08575, 0.0, 10.0, 0.08575},
        RangeCase{"goodAtMin", S::Good, 0.2, 0.2, 5.0, 0.2},
        RangeCase{"goodAtMax", S::Good, 5.0, 0.2, 5.0, 5.0},
        RangeCase{"goodTooClose", S::Good, 0.1, 0.2, 5.0, -kInf},
        RangeCase{"goodBeyondMax", S::Good, 6.0, 0.2, 5.0, kInf},
        // The library keeps the stored distance of such replies; none may be published.
        RangeCase{"outOfRangeHidesItsDistance", S::OutOfRange, 11.24, 0.0, 10.0, kInf},
        RangeCase{"noEcho", S::NoEcho, 0.0, 0.0, 2.107, kInf},
        RangeCase{"noReplyHidesAStaleDistance", S::NoReply, 1.0, 0.0, 10.0, kNaN},
        RangeCase{"badReply", S::BadReply, 2.0, 0.0, 10.0, kNaN},
        RangeCase{"lineLost", S::LineLost, 1.0, 0.0, 10.0, kNaN},
        // A "good" reading that cannot be one is not passed on as a distance.
        RangeCase{"goodAtTheLimit", S::Good, 10.0, 0.0, 10.0, kNaN},
        RangeCase{"goodNegative", S::Good, -0.5, 0.0, 10.0, kNaN},
        RangeCase{"goodNaN", S::Good, kNaN, 0.0, 10.0, kNaN}),
    [](const auto& info) { return std::string(info.param.what); });

struct HealthCase {
    const char* what;
    std::vector<S> readings;
    Level level;
    const char* message;  // a part of it
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.what; }

class Health : public ::testing::TestWithParam<HealthCase> {};

TEST_P(Health, LevelFollowsTheRecentReadings) {
    const HealthCase& c = GetParam();
    SensorHealth h(5);
    // As the node's group does it: a lost line is away until it is back.
    for (S s : c.readings) h.add(reading(s, 1.0), s == S::LineLost);
    EXPECT_EQ(h.level(), c.level);
    EXPECT_NE(h.message().find(c.message), std::string::npos) << h.message();
}

const std::vector<S> fourMisses{S::NoReply, S::BadReply, S::NoReply, S::NoReply};

std::vector<S> join(std::vector<S> a, const std::vector<S>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Health,
    ::testing::Values(
        HealthCase{"nothingYet", {}, Level::Ok, "no readings"},
        HealthCase{"good", {S::Good}, Level::Ok, "ranging"},
        HealthCase{"emptySceneIsHealthy", std::vector<S>(20, S::OutOfRange), Level::Ok, "no object"},
        HealthCase{"nothingHeardIsHealthy", std::vector<S>(20, S::NoEcho), Level::Ok, "no object"},
        HealthCase{"noEchoClearsTheRun", join(join(fourMisses, {S::NoEcho}), fourMisses), Level::Ok, ""},
        HealthCase{"fourMissesAreTolerated", join({S::Good}, fourMisses), Level::Ok, "ranging"},
        HealthCase{"fifthMissWarns", join(fourMisses, {S::BadReply}), Level::Warn, "5 readings"},
        HealthCase{"goodClearsTheWarning", join(join(fourMisses, {S::NoReply}), {S::Good}), Level::Ok, "ranging"},
        HealthCase{"missesApartDoNotAddUp", join(join(fourMisses, {S::OutOfRange}), fourMisses), Level::Ok, ""},
        HealthCase{"lineLostIsAnError", {S::Good, S::LineLost}, Level::Error, "line lost"},
        HealthCase{"lostOutranksWarn", join(join(fourMisses, {S::NoReply}), {S::LineLost}), Level::Error, "line lost"},
        HealthCase{"backAfterTheLoss", {S::LineLost, S::LineLost, S::Good}, Level::Ok, "ranging"},
        // A loss between misses neither clears nor extends the run.
        HealthCase{"lossKeepsTheRun", join(join(fourMisses, {S::LineLost}), {S::NoReply}), Level::Warn, "5 readings"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Health, CountsEveryStatus) {
    SensorHealth h(3);
    const std::vector<S> seq{S::Good, S::Good, S::OutOfRange, S::NoReply, S::BadReply, S::LineLost, S::Good};
    for (S s : seq) h.add(reading(s, s == S::Good ? 0.5 : 11.0), s == S::LineLost);
    EXPECT_EQ(h.readings(), seq.size());
    EXPECT_EQ(h.count(S::Good), 3u);
    EXPECT_EQ(h.count(S::LineLost), 1u);
    std::map<std::string, std::string> values;
    for (const auto& [k, v] : h.values()) values[k] = v;
    EXPECT_EQ(values["good"], "3");
    EXPECT_EQ(values["out of range"], "1");
    EXPECT_EQ(values["no reply"], "1");
    EXPECT_EQ(values["bad reply"], "1");
    EXPECT_EQ(values["line lost"], "1");
    EXPECT_EQ(values["reconnects"], "1");
    // The last good distance, never the 11 m of a reading that was not good.
    EXPECT_EQ(values["last good distance (m)"], "0.5000");
}

// Each cycle's reading with whether the group held the sensor away after it.
struct Cycle {
    S status;
    bool away;
};

struct ReconnectCase {
    const char* what;
    std::vector<Cycle> cycles;
    unsigned reconnects;
    Level level;
};

void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.what; }

class Reconnects : public ::testing::TestWithParam<ReconnectCase> {};

TEST_P(Reconnects, CountTheReturnsFromAway) {
    const ReconnectCase& c = GetParam();
    SensorHealth h(5);
    for (const Cycle& cycle : c.cycles) h.add(reading(cycle.status, 1.0), cycle.away);
    EXPECT_EQ(h.reconnects(), c.reconnects);
    EXPECT_EQ(h.level(), c.level);
    std::map<std::string, std::string> values;
    for (const auto& [k, v] : h.values()) values[k] = v;
    EXPECT_EQ(values["reconnects"], std::to_string(c.reconnects));
}

constexpr bool kAway = true, kHome = false;

INSTANTIATE_TEST_SUITE_P(
    Absences, Reconnects,
    ::testing::Values(
        ReconnectCase{"neverAway", {{S::Good, kHome}, {S::NoReply, kHome}, {S::Good, kHome}}, 0, Level::Ok},
        ReconnectCase{"stillAway", {{S::Good, kHome}, {S::LineLost, kAway}, {S::LineLost, kAway}}, 0, Level::Error},
        ReconnectCase{"lostAndBack",
                      {{S::Good, kHome}, {S::LineLost, kAway}, {S::LineLost, kAway}, {S::Good, kHome}}, 1, Level::Ok},
        // Back, with its first reading unanswered: the return counts all the same.
        ReconnectCase{"backWithoutAnAnswerYet", {{S::LineLost, kAway}, {S::NoReply, kHome}}, 1, Level::Ok},
        ReconnectCase{"twoAbsences",
                      {{S::LineLost, kAway}, {S::OutOfRange, kHome}, {S::LineLost, kAway}, {S::LineLost, kAway},
                       {S::Good, kHome}},
                      2, Level::Ok},
        // A lost reading the group did not take away (no reconnection) is no return when it answers.
        ReconnectCase{"lostWithoutAbsence", {{S::Good, kHome}, {S::LineLost, kHome}, {S::Good, kHome}}, 0, Level::Ok}),
    [](const auto& info) { return std::string(info.param.what); });

NodeConfig twoSensors() {
    NodeConfig c;
    c.sensors = {{0, "/dev/ttyTHS1", "sonar_front", {}, {}}, {10, "/dev/ttyUSB0", "sonar_rear", {}, {}}};
    return c;
}

struct ConfigCase {
    const char* what;
    void (*change)(NodeConfig&);
    const char* problem;  // a part of the one line expected
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.what; }

class Validate : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(Validate, RefusesWithOneLineNamingTheParameter) {
    ASSERT_TRUE(usros::validate(twoSensors()).empty());
    NodeConfig c = twoSensors();
    GetParam().change(c);
    const auto problems = usros::validate(c);
    ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems[0]);
    EXPECT_NE(problems[0].find(GetParam().problem), std::string::npos) << problems[0];
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, Validate,
    ::testing::Values(
        ConfigCase{"noSensors", [](NodeConfig& c) { c.sensors.clear(); }, "sensors"},
        ConfigCase{"position", [](NodeConfig& c) { c.sensors[1].position = 256; }, "sensors[1]: position"},
        ConfigCase{"negativePosition", [](NodeConfig& c) { c.sensors[0].position = -1; }, "sensors[0]: position"},
        ConfigCase{"emptyDevice", [](NodeConfig& c) { c.sensors[0].device.clear(); }, "device is empty"},
        ConfigCase{"sameDeviceTwice", [](NodeConfig& c) { c.sensors[1].device = c.sensors[0].device; }, "named twice"},
        ConfigCase{"sameFrameTwice", [](NodeConfig& c) { c.sensors[1].frameId = "sonar_front"; }, "named twice"},
        ConfigCase{"frameNotAName", [](NodeConfig& c) { c.sensors[0].frameId = "sonar-front"; }, "frame_id"},
        ConfigCase{"frameIsTheBase", [](NodeConfig& c) { c.sensors[1].frameId = "base_link"; }, "is the base_frame"},
        ConfigCase{"baseNotAName", [](NodeConfig& c) { c.baseFrame = "base link"; }, "base_frame"},
        ConfigCase{"noBase", [](NodeConfig& c) { c.baseFrame.clear(); }, "base_frame"},
        ConfigCase{"negativeRate", [](NodeConfig& c) { c.rate = -1; }, "rate"},
        ConfigCase{"nanRate", [](NodeConfig& c) { c.rate = kNaN; }, "rate"},
        ConfigCase{"noFieldOfView", [](NodeConfig& c) { c.fieldOfView = 0; }, "field_of_view"},
        ConfigCase{"fieldOfViewInDegrees", [](NodeConfig& c) { c.fieldOfView = 30; }, "field_of_view"},
        ConfigCase{"negativeMin", [](NodeConfig& c) { c.minRange = -0.1; }, "min_range"},
        ConfigCase{"maxBeyondTheLimit", [](NodeConfig& c) { c.maxRange = 10.5; }, "max_range"},
        ConfigCase{"infiniteMax", [](NodeConfig& c) { c.maxRange = kInf; }, "max_range"},
        ConfigCase{"minNotBelowMax", [](NodeConfig& c) { c.minRange = c.maxRange = 2.0; }, "below max_range"},
        ConfigCase{"temperatureInKelvin", [](NodeConfig& c) { c.airTemperature = 293.0; }, "air_temperature"},
        ConfigCase{"noTimeout", [](NodeConfig& c) { c.connectTimeout = 0; }, "connect_timeout"},
        // Milliseconds of this many seconds overflow: no bound at all.
        ConfigCase{"timeoutBeyondAnHour", [](NodeConfig& c) { c.connectTimeout = 1e18; }, "connect_timeout"},
        ConfigCase{"retryTooOften", [](NodeConfig& c) { c.retryPeriod = 0.01; }, "retry_period"},
        ConfigCase{"retryNaN", [](NodeConfig& c) { c.retryPeriod = std::nan(""); }, "retry_period"},
        ConfigCase{"warnAfterZero", [](NodeConfig& c) { c.warnAfter = 0; }, "warn_after"},
        ConfigCase{"noDiagnosticPeriod", [](NodeConfig& c) { c.diagnosticPeriod = 0; }, "diagnostic_period"},
        ConfigCase{"setsWithoutSets", [](NodeConfig& c) { c.firing = {usros::Schedule::Sets, {}}; },
                   "firing_sets must list the sets"},
        ConfigCase{"ringWithSets", [](NodeConfig& c) { c.firing = {usros::Schedule::Ring, {{0}, {1}}}; },
                   "firing_sets is not for firing ring"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Validate, AcceptsTheEdgesOfEachRange) {
    NodeConfig c = twoSensors();
    c.rate = 0;  // back to back
    c.fieldOfView = 3.14159;
    c.minRange = 0;
    c.maxRange = ultrasound::kValidLimit;
    c.airTemperature = ultrasound::kMinAirTemperature;
    c.sensors[0].position = 255;
    c.sensors[1].frameId = "base/sonar_2";
    EXPECT_TRUE(usros::validate(c).empty());
}

// The library's rule for an air temperature is the node's: refused just past its
// bounds, accepted at them and just inside, never the bounds the node once had of its
// own (-50 to 70 C).
TEST(Validate, AirTemperatureIsTheLibrarysRule) {
    const double lowest = ultrasound::kMinAirTemperature, highest = ultrasound::kMaxAirTemperature;
    const struct {
        double celsius;
        bool accepted;
    } cases[] = {
        {std::nextafter(lowest, -kInf), false}, {lowest, true},  {std::nextafter(lowest, kInf), true},
        {std::nextafter(highest, -kInf), true}, {highest, true}, {std::nextafter(highest, kInf), false},
        {-45, false},                           {75, true},      {-kInf, false},
        {kInf, false},
    };
    for (const auto& c : cases) {
        NodeConfig config = twoSensors();
        config.airTemperature = c.celsius;
        EXPECT_EQ(usros::validate(config).empty(), c.accepted) << c.celsius;
    }
}

// Each rate, period and range just past its bounds, and at them: refused with the
// one line that names the parameter and its bounds, or accepted.
struct BoundCase {
    const char* what;
    void (*set)(NodeConfig&, double);
    double value;
    const char* problem;  // the whole line; nullptr: accepted
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.what; }

class Bounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, RefusePastThemAndAcceptAtThem) {
    const BoundCase& c = GetParam();
    NodeConfig config = twoSensors();
    c.set(config, c.value);
    const auto problems = usros::validate(config);
    if (!c.problem) {
        EXPECT_TRUE(problems.empty()) << problems[0];
    } else {
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0], c.problem);
    }
}

constexpr void (*kRate)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.rate = v; };
constexpr void (*kDiagnostics)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.diagnosticPeriod = v; };
constexpr void (*kRetry)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.retryPeriod = v; };
constexpr void (*kTimeout)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.connectTimeout = v; };
constexpr void (*kAir)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.airTemperature = v; };
constexpr void (*kFov)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.fieldOfView = v; };
constexpr void (*kMin)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.minRange = v; };
constexpr void (*kMax)(NodeConfig&, double) = [](NodeConfig& c, double v) { c.maxRange = v; };

constexpr const char* kRateLine = "rate must be 0 (back to back) or between 0.1 and 100 cycles a second";
constexpr const char* kDiagnosticsLine = "diagnostic_period must be between 0.1 and 60 seconds";
constexpr const char* kRetryLine = "retry_period must be between 0.05 and 60 seconds";
constexpr const char* kTimeoutLine = "connect_timeout must be between 0.5 and 60 seconds";
constexpr const char* kAirLine = "air_temperature must be between -40 and 85 degrees Celsius";
constexpr const char* kFovLine = "field_of_view must be above 0 and at most pi radians";
constexpr const char* kMinLine = "min_range must be 0 or more and below 10 m";
constexpr const char* kMaxLine = "max_range must be 0 (each sensor's reach) or at most 10 m, the limit of a valid reading";

INSTANTIATE_TEST_SUITE_P(
    Parameters, Bounds,
    ::testing::Values(
        // A period of 1e10 s wrapped on its way to the clock's ticks: cycles back to back.
        BoundCase{"rateTiny", kRate, 1e-10, kRateLine},
        BoundCase{"rateBelow", kRate, 0.099, kRateLine},
        BoundCase{"rateAbove", kRate, 100.5, kRateLine},
        BoundCase{"rateInfinite", kRate, kInf, kRateLine},
        BoundCase{"rateNaN", kRate, kNaN, kRateLine},
        BoundCase{"rateBackToBack", kRate, 0, nullptr},
        BoundCase{"rateLowest", kRate, 0.1, nullptr},
        BoundCase{"rateHighest", kRate, 100, nullptr},
        // 1e10 s wrapped to a negative period: diagnostics every cycle.
        BoundCase{"diagnosticsHuge", kDiagnostics, 1e10, kDiagnosticsLine},
        BoundCase{"diagnosticsBelow", kDiagnostics, 0.09, kDiagnosticsLine},
        BoundCase{"diagnosticsAbove", kDiagnostics, 61, kDiagnosticsLine},
        BoundCase{"diagnosticsNaN", kDiagnostics, kNaN, kDiagnosticsLine},
        BoundCase{"diagnosticsShortest", kDiagnostics, 0.1, nullptr},
        BoundCase{"diagnosticsLongest", kDiagnostics, 60, nullptr},
        BoundCase{"retryBelow", kRetry, 0.04, kRetryLine},
        BoundCase{"retryAbove", kRetry, 61, kRetryLine},
        BoundCase{"retryShortest", kRetry, 0.05, nullptr},
        BoundCase{"retryLongest", kRetry, 60, nullptr},
        BoundCase{"timeoutBelow", kTimeout, 0.4, kTimeoutLine},
        BoundCase{"timeoutAbove", kTimeout, 61, kTimeoutLine},
        BoundCase{"timeoutShortest", kTimeout, 0.5, nullptr},
        BoundCase{"timeoutLongest", kTimeout, 60, nullptr},
        BoundCase{"airBelow", kAir, -41, kAirLine},
        BoundCase{"airAbove", kAir, 86, kAirLine},
        BoundCase{"airNaN", kAir, kNaN, kAirLine},
        BoundCase{"airLowest", kAir, -40, nullptr},
        BoundCase{"airHighest", kAir, 85, nullptr},
        BoundCase{"fovNone", kFov, 0, kFovLine},
        BoundCase{"fovAbovePi", kFov, 3.15, kFovLine},
        BoundCase{"fovPi", kFov, 3.14159265358979323846, nullptr},
        BoundCase{"fovNarrow", kFov, 0.001, nullptr},
        BoundCase{"minNegative", kMin, -0.01, kMinLine},
        // Past the limit on its own: not also "below max_range".
        BoundCase{"minAtTheLimit", kMin, 10, kMinLine},
        BoundCase{"minHuge", kMin, 1e300, kMinLine},
        BoundCase{"minNaN", kMin, kNaN, kMinLine},
        BoundCase{"minZero", kMin, 0, nullptr},
        BoundCase{"minJustBelowMax", kMin, 9.99, nullptr},
        BoundCase{"maxZeroIsTheReach", kMax, 0, nullptr},
        BoundCase{"maxNegative", kMax, -1, kMaxLine},
        BoundCase{"maxAbove", kMax, 10.001, kMaxLine},
        BoundCase{"maxNaN", kMax, kNaN, kMaxLine},
        BoundCase{"maxAtTheLimit", kMax, 10, nullptr},
        BoundCase{"maxShort", kMax, 0.001, nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// A double of seconds past the clock's range wraps on the way to its integer ticks.
TEST(DurationOf, StaysWithinZeroAndADay) {
    using namespace std::chrono;
    const struct {
        double seconds;
        nanoseconds expected;
    } cases[] = {
        {0.3, milliseconds(300)},  // rounded, not truncated to 299.999999 ms
        {1.0 / 3, nanoseconds(333'333'333)},
        {60, seconds(60)},
        {0, nanoseconds::zero()},
        {-1, nanoseconds::zero()},
        {kNaN, nanoseconds::zero()},
        {1e10, usros::kLongest},
        {1e300, usros::kLongest},
        {kInf, usros::kLongest},
    };
    for (const auto& c : cases) EXPECT_EQ(usros::durationOf(c.seconds).count(), c.expected.count()) << c.seconds;
}

// The group gets the node's periods: with the library's own defaults (1 s, 5 s) a
// parameter left out on the way would go unnoticed, so these differ from them.
TEST(ConnectOptions, CarryTheParameters) {
    NodeConfig c = twoSensors();
    c.retryPeriod = 2.3;
    c.connectTimeout = 0.7;
    c.waitForDevices = false;
    ultrasound::Options o = usros::connectOptions(c);
    EXPECT_EQ(o.retryEvery.count(), 2300);
    EXPECT_EQ(o.timeout.count(), 700);
    EXPECT_TRUE(o.autoReconnect);
    EXPECT_TRUE(o.requireAll);
    c.waitForDevices = true;
    EXPECT_FALSE(usros::connectOptions(c).requireAll);
}

TEST(ValidName, FollowsRosGraphNames) {
    for (const char* good : {"sonar", "sonar_front", "s0", "base/sonar", "a/b/c"}) EXPECT_TRUE(usros::validName(good)) << good;
    for (const char* bad : {"", "0sonar", "_sonar", "sonar-front", "/sonar", "sonar/", "a//b", "so nar", "sonär"})
        EXPECT_FALSE(usros::validName(bad)) << bad;
}

TEST(Stamp, IsTheReadingsTimeOnTheOtherClock) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const std::int64_t rosNow = 1'700'000'000'000'000'000;
    EXPECT_EQ(usros::stampNanos(now - milliseconds(30), now, rosNow), rosNow - 30'000'000);
    EXPECT_EQ(usros::stampNanos(now, now, rosNow), rosNow);
    // No time (a reading that never touched the wire) and a time ahead of now: stamped now.
    EXPECT_EQ(usros::stampNanos(steady_clock::time_point{}, now, rosNow), rosNow);
    EXPECT_EQ(usros::stampNanos(now + milliseconds(5), now, rosNow), rosNow);
}

// The reason a line gives after naming the device itself: the device it starts with is
// cut, a path that only begins like it is not, and at home there is none.
TEST(AwayWhy, DropsTheDeviceTheLineNamesAlready) {
    const auto error = [](const char* message) {
        return std::optional<ultrasound::Error>(ultrasound::Error{ultrasound::ErrorCode::OpenFailed, 2, "/dev/s0", message});
    };
    const struct {
        std::optional<ultrasound::Error> reason;
        const char* expected;
    } cases[] = {
        {error("/dev/s0: no such device"), "no such device"},
        {error("/dev/s01: no such device"), "/dev/s01: no such device"},
        {error("line lost: /dev/s0"), "line lost: /dev/s0"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(usros::awayWhy(c.reason, "/dev/s0"), c.expected) << c.expected;
}

// The level the library gives a line decides, whatever its text looks like: a
// device path may hold anything, "[ERROR] " included.
TEST(LibraryLog, FollowsTheLinesLevelNotItsText) {
    using usros::LibraryLog;
    struct Case {
        ultrasound::LogLevel level;
        const char* text;
        LibraryLog expected;
    };
    const Case cases[] = {
        {ultrasound::LogLevel::Progress, "dev_name: /tmp/[ERROR] sonar", LibraryLog::Debug},
        {ultrasound::LogLevel::Progress, "[ERROR] in a progress line's text", LibraryLog::Debug},
        {ultrasound::LogLevel::Progress, "Test Connection", LibraryLog::Debug},
        {ultrasound::LogLevel::Error, "[ERROR] burnEEPROM failed", LibraryLog::ThrottledWarn},
        {ultrasound::LogLevel::Error, "an error line without the prefix", LibraryLog::ThrottledWarn},
    };
    for (const Case& c : cases) {
        const ultrasound::LogLine line{c.level, "/dev/pts/7", c.text};
        EXPECT_EQ(usros::libraryLog(line), c.expected) << c.text;
    }
}

// ~settings as the parameter server gives it: exactly 57 integers 0-255, and one line
// saying what is wrong otherwise.
TEST(SettingsFromItems, TakesFiftySevenBytesAndSaysWhatIsWrong) {
    usros::SettingsItems good(ultrasound::Settings::kSize);
    for (std::size_t i = 0; i < good.size(); ++i) good[i] = static_cast<long long>(i * 4);
    good[14] = 0x4A;
    std::string problem;
    const std::optional<ultrasound::Settings> s = usros::settingsFromItems(good, &problem);
    ASSERT_TRUE(s) << problem;
    EXPECT_EQ(s->bytes[0], 0);
    EXPECT_EQ(s->bytes[14], 0x4A);
    EXPECT_EQ(s->bytes[56], 224);

    const auto with = [&](std::size_t at, std::optional<long long> v) {
        usros::SettingsItems items = good;
        items[at] = v;
        return items;
    };
    usros::SettingsItems longer = good;
    longer.push_back(0);
    const struct {
        const char* what;
        usros::SettingsItems items;
        const char* problem;
    } bad[] = {
        {"empty", {}, " must be a list of 57 integers 0-255: it has 0"},
        {"short", usros::SettingsItems(good.begin(), good.end() - 1), " must be a list of 57 integers 0-255: it has 56"},
        {"long", longer, " must be a list of 57 integers 0-255: it has 58"},
        {"above", with(3, 256), " must be a list of 57 integers 0-255: item 3 is 256"},
        {"negative", with(56, -1), " must be a list of 57 integers 0-255: item 56 is -1"},
        {"notAnInteger", with(14, std::nullopt), " must be a list of 57 integers 0-255: item 14 is not an integer"},
    };
    for (const auto& c : bad) {
        problem.clear();
        EXPECT_FALSE(usros::settingsFromItems(c.items, &problem)) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
    }
}

// A pose is six numbers, integers among them, or nothing at all (the sensor at the base
// frame's origin); anything else is one line saying what is wrong with it.
TEST(PoseFromItems, TakesSixNumbersAndSaysWhatIsWrong) {
    using Items = usros::PoseItems;
    const std::string words = " must be a list of 6 numbers [x, y, z, roll, pitch, yaw] (metres, radians)";
    const struct {
        const char* what;
        std::optional<Items> items;
        std::optional<usros::Pose> pose;
        std::string problem;
    } cases[] = {
        {"missing", std::nullopt, usros::Pose{}, ""},
        {"six", Items{0.1, -0.2, 0.3, 0.0, 0.5, 3.14}, usros::Pose{0.1, -0.2, 0.3, 0.0, 0.5, 3.14}, ""},
        // YAML's 0 and 1 arrive as integers; the parameter reading makes them numbers.
        {"integers", Items{1.0, 0.0, 2.0, 0.0, 0.0, -1.0}, usros::Pose{1, 0, 2, 0, 0, -1}, ""},
        {"empty", Items{}, std::nullopt, words + ": it has 0"},
        {"five", Items{0, 0, 0, 0, 0}, std::nullopt, words + ": it has 5"},
        {"seven", Items{0, 0, 0, 0, 0, 0, 0}, std::nullopt, words + ": it has 7"},
        {"aString", Items{0, 0, std::nullopt, 0, 0, 0}, std::nullopt, words + ": item 2 is not a number"},
        {"nan", Items{0, 0, 0, 0, 0, kNaN}, std::nullopt, words + ": item 5 is not finite"},
        {"infinite", Items{kInf, 0, 0, 0, 0, 0}, std::nullopt, words + ": item 0 is not finite"},
    };
    for (const auto& c : cases) {
        std::string problem;
        const std::optional<usros::Pose> pose = usros::poseFromItems(c.items, &problem);
        EXPECT_EQ(pose.has_value(), c.pose.has_value()) << c.what;
        if (pose && c.pose) {
            EXPECT_TRUE(*pose == *c.pose) << c.what;
        }
        EXPECT_EQ(problem, c.problem) << c.what;
    }
}

// tf2's setRPY: roll about x, then pitch about y, then yaw about z, all fixed axes.
TEST(QuaternionOf, IsTheFixedAxesRotation) {
    const double h = std::sqrt(0.5);
    constexpr double kPi = 3.14159265358979323846;
    const struct {
        const char* what;
        double roll, pitch, yaw;
        usros::Quaternion q;
    } cases[] = {
        {"none", 0, 0, 0, {0, 0, 0, 1}},
        {"quarterYaw", 0, 0, kPi / 2, {0, 0, h, h}},
        {"halfYaw", 0, 0, kPi, {0, 0, 1, 0}},
        {"quarterPitch", 0, kPi / 2, 0, {0, h, 0, h}},
        {"quarterRoll", kPi / 2, 0, 0, {h, 0, 0, h}},
        // Roll then yaw, both a quarter turn: qz * qx.
        {"rollThenYaw", kPi / 2, 0, kPi / 2, {0.5, 0.5, 0.5, 0.5}},
        {"negativeYaw", 0, 0, -kPi / 2, {0, 0, -h, h}},
    };
    for (const auto& c : cases) {
        const usros::Quaternion q = usros::quaternionOf(c.roll, c.pitch, c.yaw);
        EXPECT_NEAR(q.x, c.q.x, 1e-12) << c.what;
        EXPECT_NEAR(q.y, c.q.y, 1e-12) << c.what;
        EXPECT_NEAR(q.z, c.q.z, 1e-12) << c.what;
        EXPECT_NEAR(q.w, c.q.w, 1e-12) << c.what;
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12) << c.what;
    }
}

ultrasound::Settings listening(std::uint8_t byte14) {
    ultrasound::Settings s = *ultrasound::settingsFor(0);
    s.bytes[ultrasound::Settings::kListeningByte] = byte14;
    return s;
}

// Who gets which settings: a sensor's own before the node's, the node's before the
// position's; with none given, the group is brought up with the positions' own.
TEST(MemberSettings, OwnBeforeTheNodesBeforeThePositions) {
    NodeConfig c = twoSensors();
    EXPECT_TRUE(usros::memberSettings(c).empty());
    EXPECT_EQ(usros::settingsOf(c, 1)->bytes, ultrasound::settingsFor(10)->bytes);

    c.settings = listening(0x4A);
    auto got = usros::memberSettings(c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, c.settings->bytes);
    EXPECT_EQ(got[1].bytes, c.settings->bytes);

    c.sensors[1].settings = listening(0x11);
    got = usros::memberSettings(c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, c.settings->bytes);
    EXPECT_EQ(got[1].bytes, c.sensors[1].settings->bytes);

    c.settings.reset();
    got = usros::memberSettings(c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, ultrasound::settingsFor(0)->bytes);
    EXPECT_EQ(got[1].bytes, c.sensors[1].settings->bytes);
    EXPECT_TRUE(usros::validate(c).empty());
}

// A sensor left to its position's settings beside one with its own needs a position
// that has some; with settings for all, any position will do.
TEST(MemberSettings, APositionWithoutSettingsNeedsSome) {
    NodeConfig c = twoSensors();
    c.sensors[0].position = 7;
    c.sensors[1].settings = listening(0x4A);
    const auto problems = usros::validate(c);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "sensors[0]: position 7 has no settings of its own: give its entry settings, or settings for all");
    c.settings = listening(0x22);
    EXPECT_TRUE(usros::validate(c).empty());
    EXPECT_EQ(usros::memberSettings(c)[0].bytes, c.settings->bytes);
}

// ~max_range can only shorten a sensor's range: beyond its reach the reach stays, with a
// warning that names the sensor, the reach and the value refused.
TEST(SensorRange, MaxRangeIsTheReachOrLess) {
    const usros::SensorConfig front{0, "/dev/ttyTHS1", "sonar_front", {}, {}};
    const double reach = 2.1073;
    const struct {
        const char* what;
        double minRange, maxRange;
        double expected;
        std::vector<const char*> warning;  // parts of it; empty: no warning
    } cases[] = {
        {"unset", 0.0, 0.0, reach, {}},
        {"below", 0.0, 1.5, 1.5, {}},
        {"atTheReach", 0.0, reach, reach, {}},
        {"beyond", 0.0, 3.0, reach, {"sonar_front", "max_range 3 m", "reach of 2.107 m"}},
        {"theOldDefault", 0.2, 10.0, reach, {"sonar_front", "max_range 10 m", "2.107 m"}},
        {"minAboveTheReach", 2.5, 0.0, reach, {"sonar_front", "min_range 2.5 m", "2.107 m"}},
        {"minAboveAShortMax", 1.5, 1.2, 1.2, {"min_range 1.5 m", "max_range of 1.200 m"}},
    };
    for (const auto& c : cases) {
        const usros::SensorRange r = usros::sensorRange(front, c.minRange, c.maxRange, reach);
        EXPECT_DOUBLE_EQ(r.maxRange, c.expected) << c.what;
        EXPECT_EQ(r.warning.empty(), c.warning.empty()) << c.what << ": " << r.warning;
        for (const char* part : c.warning) EXPECT_NE(r.warning.find(part), std::string::npos) << c.what << ": " << r.warning;
    }
}

// The stamp is the moment the range is true of: the sound at the object for a good
// reading, the sound out at max_range for none; for a reading with no distance, when
// it was read. Each moment differs, so that a wrong pick shows.
TEST(StampTime, IsWhenTheSoundMetTheObjectOrReachedMaxRange) {
    using namespace std::chrono;
    const steady_clock::time_point none{};
    const auto triggered = steady_clock::now();
    const auto heard = triggered + microseconds(2915);  // 1.0 m at 343 m/s
    const auto read = triggered + milliseconds(16);
    const auto at = [&](S status, steady_clock::time_point h, steady_clock::time_point trig = {}) {
        ultrasound::Reading r = reading(status, status == S::Good ? 1.0 : 0.0);
        r.triggered = trig;
        r.heard = h;
        r.time = read;
        return r;
    };
    // 2.107 m at 343 m/s: 6.143 ms out; at 331.3 m/s (0 C): 6.360 ms.
    const struct {
        const char* what;
        ultrasound::Reading r;
        double maxRange, speed;
        steady_clock::time_point expected;
    } cases[] = {
        {"good", at(S::Good, heard, triggered), 2.107, 343.0, heard},
        {"goodWithoutHeard", at(S::Good, none, triggered), 2.107, 343.0, read},
        {"noEcho", at(S::NoEcho, none, triggered), 2.107, 343.0, triggered + nanoseconds(6'142'857)},
        {"noEchoColderAir", at(S::NoEcho, none, triggered), 2.107, 331.3, triggered + nanoseconds(6'359'795)},
        {"noEchoShorterMax", at(S::NoEcho, none, triggered), 0.5, 343.0, triggered + nanoseconds(1'457'726)},
        {"outOfRange", at(S::OutOfRange, none, triggered), 1.405, 343.0, triggered + nanoseconds(4'096'210)},
        // Never later than the reply that told it.
        {"noEchoPastTheReply", at(S::NoEcho, none, triggered), 10.0, 343.0, read},
        {"noEchoWithoutTrigger", at(S::NoEcho, none), 2.107, 343.0, read},
        {"noReply", at(S::NoReply, none, triggered), 2.107, 343.0, read},
        {"badReply", at(S::BadReply, none, triggered), 2.107, 343.0, read},
    };
    for (const auto& c : cases) {
        const auto got = usros::stampTime(c.r, c.maxRange, c.speed);
        EXPECT_NEAR(duration<double>(got - c.expected).count(), 0.0, 1e-9) << c.what;
    }
    ultrasound::Reading lost = reading(S::LineLost);
    EXPECT_EQ(usros::stampTime(lost, 2.107, 343.0), none);  // stampNanos makes it now
}

// The node's speed of sound is the group's: from the air temperature given, or the
// library's default. A stamp at the wrong speed is off by the difference.
TEST(SpeedOfSound, IsTheOneTheGroupIsGiven) {
    NodeConfig c = twoSensors();
    EXPECT_EQ(usros::speedOfSound(c), ultrasound::kDefaultSpeedOfSound);
    c.airTemperature = 0.0;
    EXPECT_DOUBLE_EQ(usros::speedOfSound(c), 331.3);
}

// The stamp check's bound holds a cycle whose every reply timed out, four rounds of it,
// and grows with the listening time: long listening lengthens each round.
TEST(StampAgeBound, CoversTheLongestCycle) {
    using namespace std::chrono;
    const auto compiledIn = usros::stampAgeBound(2, 1, microseconds(12288));
    // 4 rounds of 2 x (1 + 30 + 3) ms and 15 ms, and 50 ms: 382 ms.
    EXPECT_EQ(duration_cast<milliseconds>(compiledIn).count(), 382);
    EXPECT_GT(usros::stampAgeBound(2, 1, microseconds(45056)), compiledIn + milliseconds(100));
    EXPECT_GT(usros::stampAgeBound(5, 1, microseconds(12288)), compiledIn);
    // One at a time, each set waits out its own settle: 4 x 15 ms more for the second.
    EXPECT_EQ(usros::stampAgeBound(2, 2, microseconds(12288)) - compiledIn, milliseconds(60));
    EXPECT_EQ(usros::stampAgeBound(2, 0, microseconds(12288)), compiledIn) << "no sets is still one round";
}

TEST(Schedule, NamesAreTheLibrarysAndRing) {
    using usros::Schedule;
    const std::pair<Schedule, const char*> names[] = {{Schedule::Staggered, "staggered"},
                                                      {Schedule::OneAtATime, "one_at_a_time"},
                                                      {Schedule::Sets, "sets"},
                                                      {Schedule::Ring, "ring"}};
    for (const auto& [schedule, name] : names) {
        EXPECT_STREQ(usros::scheduleName(schedule), name);
        EXPECT_EQ(usros::scheduleFromName(name), schedule) << name;
    }
    for (const char* word : {"", "Staggered", "one at a time", "set", "rings"})
        EXPECT_FALSE(usros::scheduleFromName(word)) << word;
    EXPECT_EQ(NodeConfig().firing.schedule, Schedule::Staggered) << "the library's default";
}

TEST(FiringPlan, RingIsTheLibrarysRingSetsAndSetsGoAlong) {
    using usros::Schedule;
    using F = ultrasound::Firing;
    const ultrasound::FiringSets given = {{0, 2}, {1, 3}};
    struct PlanCase {
        Schedule schedule;
        ultrasound::FiringSets sets;
        std::size_t members;
        F firing;
        ultrasound::FiringSets told;
    };
    const PlanCase cases[] = {
        {Schedule::Staggered, {}, 4, F::Staggered, {}},
        {Schedule::OneAtATime, {}, 4, F::OneAtATime, {}},
        {Schedule::Sets, given, 4, F::Sets, given},
        {Schedule::Ring, {}, 8, F::Sets, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
        {Schedule::Ring, {}, 6, F::Sets, ultrasound::ringSets(6)},
        // Sets with a schedule that takes none reach the library, which says why not.
        {Schedule::Staggered, given, 4, F::Staggered, given},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(usros::scheduleName(c.schedule));
        const usros::FiringPlan p = usros::firingPlan({c.schedule, c.sets}, c.members);
        EXPECT_EQ(p.firing, c.firing);
        EXPECT_EQ(p.sets, c.told);
    }
}

TEST(FiringSetsText, ReadsSetsApartBySlashesAndIndicesByCommas) {
    using Sets = ultrasound::FiringSets;
    struct TextCase {
        const char* text;
        std::optional<Sets> sets;
        const char* back;  // the text of the sets read
    };
    const TextCase cases[] = {
        {"0,2/1,3", Sets{{0, 2}, {1, 3}}, "0,2/1,3"},
        {" 3 , 1 /2/ 0 ", Sets{{3, 1}, {2}, {0}}, "3,1/2/0"},  // order kept
        {"", Sets{}, ""},
        {"   ", Sets{}, ""},
        {"0,1,2,3", Sets{{0, 1, 2, 3}}, "0,1,2,3"},
        // An empty set and a repeat are the library's to name, with its reason.
        {"0,1//2,3", Sets{{0, 1}, {}, {2, 3}}, "0,1//2,3"},
        {"0,1/", Sets{{0, 1}, {}}, "0,1/"},
        {"1,1/0", Sets{{1, 1}, {0}}, "1,1/0"},
        {"0,,1", std::nullopt, ""},
        {"0;1", std::nullopt, ""},
        {"-1/0", std::nullopt, ""},
        {"1.5", std::nullopt, ""},
        {"[[0, 1]]", std::nullopt, ""},
        {"99999999999999999999", std::nullopt, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        const auto sets = usros::parseFiringSets(c.text, &problem);
        EXPECT_EQ(sets, c.sets);
        if (sets) {
            EXPECT_EQ(usros::firingSetsText(*sets), c.back);
            EXPECT_TRUE(problem.empty());
        } else {
            EXPECT_EQ(problem.rfind(" must be sets of sensor indices, as \"0,2/1,3\": '", 0), 0u) << problem;
        }
    }
}

// What the sets hold is judged by the library once the group is up, with its own reason:
// the node's check before anything is opened lets it through.
TEST(Validate, JudgesTheSetsAsTheLibraryDoesBeforeAnyPortIsOpened) {
    NodeConfig c = twoSensors();
    struct SetsCase {
        usros::Schedule schedule;
        ultrasound::FiringSets sets;
        const char* says;  // nullptr: taken
    };
    const SetsCase cases[] = {
        {usros::Schedule::Sets, {{0, 1}}, nullptr},
        {usros::Schedule::Sets, {{1}, {0}}, nullptr},
        {usros::Schedule::Ring, {}, nullptr},
        {usros::Schedule::Sets, {{0, 7}}, "firing_sets: firing set 0 names sensor 7, and the group has 2 (0-1)"},
        {usros::Schedule::Sets, {{0}, {}}, "firing_sets: firing set 1 is empty"},
        {usros::Schedule::Sets, {{1, 1}}, "firing_sets: sensor 1 is in firing set 0 twice"},
        {usros::Schedule::OneAtATime, {{0}, {1}}, "firing_sets: firing sets are for the sets schedule, not one_at_a_time"},
    };
    for (const SetsCase& k : cases) {
        SCOPED_TRACE(usros::firingSetsText(k.sets));
        c.firing = {k.schedule, k.sets};
        const auto problems = usros::validate(c);
        if (!k.says) {
            EXPECT_TRUE(problems.empty());
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], k.says);
        }
    }
}

TEST(FiringSetsFrames, NameEachSetsSensors) {
    const NodeConfig c = twoSensors();
    EXPECT_EQ(usros::firingSetsFrames({{1}, {0}}, c.sensors), "sonar_rear / sonar_front");
    EXPECT_EQ(usros::firingSetsFrames({{0, 1}}, c.sensors), "sonar_front, sonar_rear");
    EXPECT_EQ(usros::firingSetsFrames({{0, 5}}, c.sensors), "sonar_front, 5") << "an index beyond the list as itself";
}

}  // namespace
