// What the node makes of a cycle, free of any middleware: a reading becomes a
// range value, a sensor's recent readings and absences become a health level, the
// parameters are checked before anything is opened. The ROS 1 node is a thin adapter over
// this; a ROS 2 node can be another.
#pragma once

#include <ultrasound/ultrasound.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace usros {

// Where a sensor sits on the robot, from ~base_frame: metres, and radians about the fixed
// axes x, then y, then z (as tf2's setRPY takes them).
struct Pose {
    double x = 0, y = 0, z = 0;
    double roll = 0, pitch = 0, yaw = 0;
    bool operator==(const Pose& o) const {
        return x == o.x && y == o.y && z == o.z && roll == o.roll && pitch == o.pitch && yaw == o.yaw;
    }
};

struct SensorConfig {
    int position = 0;
    std::string device;
    std::string frameId;
    // Uploaded instead of the node's ~settings or the position's own.
    std::optional<ultrasound::Settings> settings;
    Pose pose;  // published on /tf_static from ~base_frame to frameId
};

// A sensor entry's pose as the parameter server holds it: its items, each a number
// (an integer too), nothing for an item of another type; nothing at all for no pose.
using PoseItems = std::vector<std::optional<double>>;
inline constexpr const char* kPoseWords = " must be a list of 6 numbers [x, y, z, roll, pitch, yaw] (metres, radians)";
// The pose in `items`, all zeros without any; nothing, and in *problem what is wrong (to
// follow the parameter's name: " must be ..."), otherwise.
std::optional<Pose> poseFromItems(const std::optional<PoseItems>& items, std::string* problem);

// A rotation as a unit quaternion, x y z w as geometry_msgs has them.
struct Quaternion {
    double x = 0, y = 0, z = 0, w = 1;
};
// The rotation by `roll` about x, then `pitch` about y, then `yaw` about z (fixed axes).
Quaternion quaternionOf(double roll, double pitch, double yaw);

// ~firing: which sensors fire together. The library's three schedules, and Ring: the
// library's ringSets() for sensors facing outward around the robot in the list's order,
// at equal steps.
enum class Schedule : std::uint8_t { Staggered, OneAtATime, Sets, Ring };
inline constexpr const char* kScheduleWords = "firing must be staggered, one_at_a_time, sets or ring";
// "staggered", "one_at_a_time", "sets", "ring"; nothing for any other word.
std::optional<Schedule> scheduleFromName(const std::string& name);
const char* scheduleName(Schedule schedule);

struct FiringConfig {
    Schedule schedule = Schedule::Staggered;
    // ~firing_sets: indices into the sensor list; empty: none given.
    ultrasound::FiringSets sets;
    bool operator==(const FiringConfig& o) const { return schedule == o.schedule && sets == o.sets; }
    bool operator!=(const FiringConfig& o) const { return !(*this == o); }
};

// What the group is told for `config` with `members` sensors. Sets given with a schedule
// that takes none go along, for the library to refuse with its reason.
struct FiringPlan {
    ultrasound::Firing firing = ultrasound::Firing::Staggered;
    ultrasound::FiringSets sets;
};
FiringPlan firingPlan(const FiringConfig& config, std::size_t members);

// Firing sets as dynamic_reconfigure's string holds them: "0,2/1,3", sets apart by '/',
// indices by ','; spaces allowed. "" is no sets; "0//1" keeps its empty set for the library
// to name. Nothing, and in *problem what is wrong (to follow the parameter's name), for
// other text.
std::optional<ultrasound::FiringSets> parseFiringSets(const std::string& text, std::string* problem);
std::string firingSetsText(const ultrasound::FiringSets& sets);
// The sets by frame_id, "sonar_front, sonar_rear / sonar_left", for people.
std::string firingSetsFrames(const ultrasound::FiringSets& sets, const std::vector<SensorConfig>& sensors);

// What a reading with no object within range is published as: +Inf (REP 117), or
// max_range, for consumers such as the costmap's clear_on_max_reading.
enum class NoEcho : std::uint8_t { Inf, Max };

struct NodeConfig {
    std::vector<SensorConfig> sensors;
    std::string baseFrame = "base_link";  // the frame every sensor's pose is from
    double rate = 10.0;         // cycles a second; 0: back to back
    double fieldOfView = 0.5;   // radians, the cone's full angle
    double minRange = 0.0;                      // metres
    // Metres, at most the library's validity limit; 0: each sensor's reach. Never above a
    // sensor's reach: beyond what it heard a reading says nothing.
    double maxRange = 0.0;
    // Celsius, within the library's validAirTemperature; none: its default speed of sound.
    std::optional<double> airTemperature;
    double connectTimeout = 5.0;           // seconds, for bring-up and each reconnection attempt
    int warnAfter = 5;                     // readings in a row without an answer before WARN
    double diagnosticPeriod = 1.0;         // seconds between diagnostics (a level change goes at once)
    bool waitForDevices = true;            // a sensor not up at start is tried again, not fatal
    double retryPeriod = 1.0;              // seconds between the attempts on a sensor that is away
    NoEcho noEcho = NoEcho::Inf;
    FiringConfig firing;
    // Uploaded to every sensor without settings of its own; none: each position's own.
    std::optional<ultrasound::Settings> settings;
};

// The bounds of the parameters that are rates, periods or ranges, both included.
// Wide enough for any robot; past them a value is a typo or a unit mistaken (a
// rate of 1e-10 Hz, a period of 1e10 s), which is refused before anything is opened.
struct Bounds {
    double min, max;
};
inline constexpr Bounds kRateBounds{0.1, 100.0};             // Hz, or 0 for back to back; a cycle takes some 15-30 ms
inline constexpr Bounds kDiagnosticPeriodBounds{0.1, 60.0};  // seconds
inline constexpr Bounds kRetryPeriodBounds{0.05, 60.0};      // seconds
inline constexpr Bounds kConnectTimeoutBounds{0.5, 60.0};    // seconds; a bring-up with a burn takes over 1 s
// field_of_view lies in (0, pi] radians; min_range in [0, max_range), max_range 0 or in
// (0, ultrasound::kValidLimit] metres; air_temperature is the library's validAirTemperature.

// Seconds as a duration, rounded to the nanosecond and held within [0, kLongest]:
// a double cast to the clock's integer ticks past their range wraps to any value.
inline constexpr std::chrono::hours kLongest{24};
std::chrono::nanoseconds durationOf(double seconds);

// The group's options for a configuration: each sensor's time-out, the period of
// the attempts on one that is away, whether all must be up at the start.
ultrasound::Options connectOptions(const NodeConfig& config);

// "inf" or "max"; nothing for any other word.
std::optional<NoEcho> noEchoFromName(const std::string& name);

// One line per problem; empty when the configuration can be used.
std::vector<std::string> validate(const NodeConfig& config);

// A settings parameter's items, as the parameter server holds them: an integer each,
// nothing for an item of another type.
using SettingsItems = std::vector<std::optional<long long>>;
// The settings in `items`, 57 integers 0-255; nothing, and in *problem what is wrong
// (to follow the parameter's name: " must be ..."), otherwise.
std::optional<ultrasound::Settings> settingsFromItems(const SettingsItems& items, std::string* problem);

// The settings the group is brought up with, one per sensor: its own, the node's, or its
// position's; empty when none has any but its position's (Group::connect then says
// what a position without settings is).
std::vector<ultrasound::Settings> memberSettings(const NodeConfig& config);
// The settings sensor i's chip holds once up; nothing for a position without any.
std::optional<ultrasound::Settings> settingsOf(const NodeConfig& config, std::size_t i);

// The speed of sound the node has the group use: from ~air_temperature, or the
// library's default.
double speedOfSound(const NodeConfig& config);

// A sensor's max_range: ~max_range when it lies within the sensor's reach, the reach
// otherwise; `warning` names the sensor, its reach and the value refused (or a
// min_range that leaves it no range), empty when all is well.
struct SensorRange {
    double maxRange = 0.0;
    std::string warning;
};
SensorRange sensorRange(const SensorConfig& sensor, double minRange, double maxRange, double reach);

// How old a stamp may be when it is published, at most: a cycle of `sets` firing sets
// one after another, each of four rounds (preset 1, preset 2 and two confirmations), each
// with every member's reply awaited to its time-out after the longest of the settle and
// listening times, and 50 ms for the scheduler. Older, the node stalled or its clock jumped.
std::chrono::nanoseconds stampAgeBound(std::size_t members, std::size_t sets,
                                       std::chrono::nanoseconds longestListening);

// A ROS graph name component: a letter, then letters, digits and underscores;
// '/' separates components.
bool validName(const std::string& name);

// The value a range message carries for a reading: the distance when it lies
// within [minRange, maxRange], -Inf closer, +Inf farther or no object at all
// (maxRange instead with NoEcho::Max), NaN when there is no trustworthy reply.
float rangeValue(const ultrasound::Reading& reading, double minRange, double maxRange, NoEcho noEcho = NoEcho::Inf);

// The moment a Range message is stamped with, on the steady clock: when the sound met the
// object for a good reading (Reading::heard); for no object, when the sound had gone out
// to `maxRange` (at `metresPerSecond`), so "nothing within max_range" is true from
// then; when the reply was read for the rest. Never after the reply was read; zero for a
// reading without a time.
std::chrono::steady_clock::time_point stampTime(const ultrasound::Reading& reading, double maxRange,
                                                double metresPerSecond);

// The reading's time on another clock (nanoseconds), given both clocks read now.
// A reading without a time, or one from the future, is stamped now.
std::int64_t stampNanos(std::chrono::steady_clock::time_point readingTime,
                        std::chrono::steady_clock::time_point steadyNow, std::int64_t clockNowNanos);

// Why a sensor is away, for a line that names its device already: the reason's message
// without the device it starts with; empty when it is not away.
std::string awayWhy(const std::optional<ultrasound::Error>& reason, const std::string& device);

enum class Level : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };  // as diagnostic_msgs numbers them

// A sensor's record of readings, for its diagnostic status.
class SensorHealth {
public:
    explicit SensorHealth(int warnAfter = 5) : warnAfter_(warnAfter) {}

    // A cycle's reading, and whether the group holds the sensor away (on its
    // background reconnection) after that cycle. Away, then home again, is one reconnect.
    void add(const ultrasound::Reading& reading, bool away);

    // ERROR while the line is lost or the sensor away; WARN after warnAfter readings
    // in a row with no reply or a bad one; OK otherwise. OutOfRange is an answer: an
    // empty scene is healthy.
    Level level() const;
    std::string message() const;
    // Counts of each status and the rest of the record, as key and value.
    std::vector<std::pair<std::string, std::string>> values() const;

    std::uint64_t count(ultrasound::Status status) const { return counts_.at(static_cast<std::size_t>(status)); }
    std::uint64_t readings() const { return readings_; }
    std::uint64_t reconnects() const { return reconnects_; }
    int unanswered() const { return unanswered_; }

private:
    int warnAfter_;
    std::array<std::uint64_t, std::size(ultrasound::kStatuses)> counts_{};
    std::uint64_t readings_ = 0;
    std::uint64_t reconnects_ = 0;
    int unanswered_ = 0;  // in a row
    bool away_ = false;
    std::optional<ultrasound::Status> last_;
    double lastDistance_ = 0.0;
};

// The library's name of a status with spaces for underscores, as the diagnostics show it.
std::string spokenStatus(ultrasound::Status status);

// How the node logs a line of the library's: read errors come with every missed
// reply and their counts are on /diagnostics, so an error is a throttled warning
// and the rest is debug output.
enum class LibraryLog : std::uint8_t { Debug, ThrottledWarn };
LibraryLog libraryLog(const ultrasound::LogLine& line);

}  // namespace usros
