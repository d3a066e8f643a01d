/*
 * Checks the node's configuration, translates it into the library's terms and decides what each
 * reading becomes when published, all without a ROS call. Parameter values enter through the
 * FromItems, FromName and parse functions, and validate() then judges the assembled NodeConfig as
 * a whole. bringUp() takes its options from connectOptions() and the members' settings from
 * memberSettings(). For each reading, rangeValue() gives the number, stampTime() and stampNanos()
 * the moment, and SensorHealth the running diagnosis. SensorHealth alone keeps state between
 * calls; the other functions work from their arguments.
 */
#include "node_logic.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace usros {

namespace {

// Always `digits` decimals, trailing zeros kept: 2.5 with 3 digits gives 2.500. snprintf cuts a
// text too long for the buffer instead of overrunning it.
std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// A bound as people write it: 0.1, 60, 10.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// "NAME must be between MIN and MAX UNIT".
std::string beyond(const char* name, Bounds b, const char* unit) {
    return std::string(name) + " must be between " + number(b.min) + " and " + number(b.max) + " " + unit;
}

// A status's count is kept at the status's value: kStatuses must list them in that order.
constexpr bool statusesInValueOrder() {
    for (std::size_t i = 0; i < std::size(ultrasound::kStatuses); ++i)
        if (static_cast<std::size_t>(ultrasound::kStatuses[i]) != i) return false;
    return true;
}
// SensorHealth::add() uses a status's value as its index into the counts, so a list in another
// order stops the build here.
static_assert(statusesInValueOrder());

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// `start` is true wherever a component must begin, at first and after each '/', and a component
// begins with a letter. So "left/front_1" passes, "/left" and "a//b" fail at a slash met while
// `start` is true, and "a/" fails at the end.
bool validName(const std::string& name) {
    if (name.empty()) return false;
    bool start = true;
    for (char c : name) {
        // isalpha() and isalnum() are undefined for a negative value, which a plain char may hold
        // for a non-ASCII byte.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/') {
            if (start) return false;  // empty component, or a leading or doubled '/'
            start = true;
        } else if (start) {
            if (!std::isalpha(u)) return false;
            start = false;
        } else if (!std::isalnum(u) && c != '_') {
            return false;
        }
    }
    return !start;  // no trailing '/'
}

// Collects every problem instead of stopping at the first, so one start shows the user all there
// is to correct; an empty list means the configuration is accepted. Checks that build on an
// earlier one are skipped when that one failed, so that one mistake is not reported twice.
std::vector<std::string> validate(const NodeConfig& c) {
    std::vector<std::string> problems;
    auto bad = [&](std::string what) { problems.push_back(std::move(what)); };

    if (c.sensors.empty()) bad("sensors: give at least one {position, device, frame_id}");
    // insert() tells in `.second` whether the value was new. Empty devices and invalid frame names
    // never get this far, so two of them are not also called duplicates.
    std::set<std::string> frames, devices;
    for (std::size_t i = 0; i < c.sensors.size(); ++i) {
        const SensorConfig& s = c.sensors[i];
        const std::string at = "sensors[" + std::to_string(i) + "]: ";
        if (s.position < 0 || s.position > 255) bad(at + "position " + std::to_string(s.position) + " is not 0-255");
        if (s.device.empty()) bad(at + "device is empty");
        else if (!devices.insert(s.device).second) bad(at + "device " + s.device + " is named twice");
        if (!validName(s.frameId)) bad(at + "frame_id '" + s.frameId + "' is not a valid ROS name");
        else if (!frames.insert(s.frameId).second) bad(at + "frame_id " + s.frameId + " is named twice");
        // tf2 drops a transform from a frame to itself.
        if (s.frameId == c.baseFrame) bad(at + "frame_id " + s.frameId + " is the base_frame");
    }
    if (!validName(c.baseFrame)) bad("base_frame '" + c.baseFrame + "' is not a valid ROS name");
    // Settings for some but not for all: the others need their position's own.
    const bool someOwn = std::any_of(c.sensors.begin(), c.sensors.end(), [](const SensorConfig& s) { return s.settings; });
    // Needed only when some sensors have settings and there are none for all: memberSettings()
    // must then find one for each member. Positions outside 0-255 are left out, as they were
    // reported above. With no settings given anywhere, nothing is required here.
    for (std::size_t i = 0; someOwn && !c.settings && i < c.sensors.size(); ++i) {
        const SensorConfig& s = c.sensors[i];
        if (!s.settings && s.position >= 0 && s.position <= 255 && !ultrasound::settingsFor(s.position))
            bad("sensors[" + std::to_string(i) + "]: position " + std::to_string(s.position) +
                " has no settings of its own: give its entry settings, or settings for all");
    }
    // One line naming the parameter and its bounds; NaN fails every comparison.
    auto within = [&](const char* name, double v, Bounds b, const char* unit) {
        if (!(v >= b.min && v <= b.max)) bad(beyond(name, b, unit));
    };
    // Zero is tested apart because it lies outside the meaning of the bounds. A NaN differs from 0
    // and fails both comparisons, so it is refused too.
    if (c.rate != 0 && !(c.rate >= kRateBounds.min && c.rate <= kRateBounds.max))
        bad("rate must be 0 (back to back) or between " + number(kRateBounds.min) + " and " + number(kRateBounds.max) +
            " cycles a second");
    if (!(c.fieldOfView > 0 && c.fieldOfView <= kPi)) bad("field_of_view must be above 0 and at most pi radians");
    // Kept as flags because the comparison of the two below makes sense only when each is
    // acceptable by itself. Written as positive comparisons, they are false for NaN.
    const bool minIn = c.minRange >= 0 && c.minRange < ultrasound::kValidLimit;
    const bool maxIn = c.maxRange >= 0 && c.maxRange <= ultrasound::kValidLimit;
    if (!minIn) bad("min_range must be 0 or more and below " + number(ultrasound::kValidLimit) + " m");
    if (!maxIn)
        bad("max_range must be 0 (each sensor's reach) or at most " + number(ultrasound::kValidLimit) +
            " m, the limit of a valid reading");
    // Against a reach, min_range is checked per sensor once the group is up.
    if (minIn && maxIn && c.maxRange > 0 && c.minRange >= c.maxRange) bad("min_range must be below max_range");
    if (c.airTemperature && !ultrasound::validAirTemperature(*c.airTemperature))
        bad(beyond("air_temperature", {ultrasound::kMinAirTemperature, ultrasound::kMaxAirTemperature},
                   "degrees Celsius"));
    within("connect_timeout", c.connectTimeout, kConnectTimeoutBounds, "seconds");
    within("retry_period", c.retryPeriod, kRetryPeriodBounds, "seconds");
    if (c.warnAfter < 1) bad("warn_after must be 1 or more");
    within("diagnostic_period", c.diagnosticPeriod, kDiagnosticPeriodBounds, "seconds");
    // The order of this chain matters: the library is asked only once schedule and sets fit
    // together. Sets given along with a schedule other than these two stay in the plan and are
    // judged by the library as well.
    if (c.firing.schedule == Schedule::Sets && c.firing.sets.empty())
        bad("firing_sets must list the sets of sensor indices that fire together (as [[0, 2], [1, 3]]) "
            "for firing sets");
    else if (c.firing.schedule == Schedule::Ring && !c.firing.sets.empty())
        bad("firing_sets is not for firing ring: its sets follow from the sensors' order around the ring");
    // The sets' members as the library judges them, before any port is opened.
    else if (const FiringPlan plan = firingPlan(c.firing, c.sensors.size()); !c.sensors.empty())
        if (ultrasound::Error why; !ultrasound::checkFiring(plan.firing, plan.sets, c.sensors.size(), &why))
            bad("firing_sets: " + why.message);
    return problems;
}

// An item without a value stands for one that was not an integer. The problem text begins with a
// blank, so that it reads on after a parameter's name; `problem` may be null when the caller wants
// no text.
std::optional<ultrasound::Settings> settingsFromItems(const SettingsItems& items, std::string* problem) {
    const std::string what = " must be a list of " + std::to_string(ultrasound::Settings::kSize) + " integers 0-255";
    auto fail = [&](const std::string& why) {
        if (problem) *problem = what + ": " + why;
        return std::nullopt;
    };
    // Checked before the loop, which indexes s.bytes by the item's position and relies on the two
    // sizes being equal.
    if (items.size() != ultrasound::Settings::kSize) return fail("it has " + std::to_string(items.size()));
    ultrasound::Settings s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string at = "item " + std::to_string(i);
        if (!items[i]) return fail(at + " is not an integer");
        if (*items[i] < 0 || *items[i] > 255) return fail(at + " is " + std::to_string(*items[i]));
        s.bytes[i] = static_cast<std::uint8_t>(*items[i]);
    }
    return s;
}

// No list at all is no mistake and gives the default Pose. A list that is there must have six
// finite numbers, so an empty one fails with "it has 0".
std::optional<Pose> poseFromItems(const std::optional<PoseItems>& items, std::string* problem) {
    if (!items) return Pose{};
    auto fail = [&](const std::string& why) {
        if (problem) *problem = std::string(kPoseWords) + ": " + why;
        return std::nullopt;
    };
    if (items->size() != 6) return fail("it has " + std::to_string(items->size()));
    double v[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string at = "item " + std::to_string(i);
        if (!(*items)[i]) return fail(at + " is not a number");
        // A NaN or infinite pose would reach every consumer of /tf_static.
        if (!std::isfinite(*(*items)[i])) return fail(at + " is not finite");
        v[i] = *(*items)[i];
    }
    return Pose{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Roll about x, then pitch about y, then yaw about z, all about the fixed axes and in radians; the
// result is in the order x, y, z, w. A yaw of pi/2 alone has cy = sy = 0.7071 and the other sines
// 0, which gives {0, 0, 0.7071, 0.7071}.
Quaternion quaternionOf(double roll, double pitch, double yaw) {
    const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
    const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy};
}

// The nearest setting wins: the sensor's own, then the one for all, then the library's for its
// position. It is empty when none of the three exists, and at() throws for an index beyond the
// sensors.
std::optional<ultrasound::Settings> settingsOf(const NodeConfig& c, std::size_t i) {
    const SensorConfig& s = c.sensors.at(i);
    if (s.settings) return s.settings;
    if (c.settings) return c.settings;
    return ultrasound::settingsFor(s.position);
}

// An empty result makes bringUp() call connect() and leave the settings to the library; otherwise
// there is one entry per sensor, in the order of c.sensors, to match the members handed to
// connectWith().
std::vector<ultrasound::Settings> memberSettings(const NodeConfig& c) {
    const bool any = c.settings || std::any_of(c.sensors.begin(), c.sensors.end(),
                                               [](const SensorConfig& s) { return s.settings; });
    std::vector<ultrasound::Settings> out;
    if (!any) return out;
    for (std::size_t i = 0; i < c.sensors.size(); ++i) {
        const std::optional<ultrasound::Settings> s = settingsOf(c, i);
        if (!s) return {};  // validate() refuses this; the library's refusal otherwise
        out.push_back(*s);
    }
    return out;
}

double speedOfSound(const NodeConfig& c) {
    return c.airTemperature ? ultrasound::speedOfSoundAt(*c.airTemperature) : ultrasound::kDefaultSpeedOfSound;
}

// Settles the upper limit one sensor publishes. With a reach of 5 m, a max_range of 0 gives 5
// silently, 4 gives 4, and 8 gives 5 with a warning.
SensorRange sensorRange(const SensorConfig& s, double minRange, double maxRange, double reach) {
    SensorRange r{reach, {}};
    if (maxRange > 0 && maxRange <= reach) r.maxRange = maxRange;
    if (maxRange > reach)
        r.warning = s.frameId + ": max_range " + number(maxRange) + " m is beyond its reach of " + fixed(reach, 3) +
                    " m: it publishes its reach";
    // Compared with the limit just settled, not with the parameter, so a min_range beyond the
    // reach is caught even when max_range is 0. Both warnings can apply, and are then joined into
    // one text that names the frame once.
    if (minRange >= r.maxRange) {
        if (!r.warning.empty()) r.warning += "; ";
        else r.warning = s.frameId + ": ";
        r.warning += "min_range " + number(minRange) + " m is not below its max_range of " + fixed(r.maxRange, 3) +
                     " m: every distance it hears is -inf";
    }
    return r;
}

// Four rounds of the whole group plus 50 ms for the scheduler. With 4 members in 2 sets, a
// listening time of 40 ms and a reply wait of W ms, a round is 4 * (1 + W + 3) + 2 * 40 = 96 + 4W
// ms, and the bound 434 + 16W ms.
std::chrono::nanoseconds stampAgeBound(std::size_t members, std::size_t sets,
                                       std::chrono::nanoseconds longestListening) {
    using namespace std::chrono;
    // The library's waits: 1 ms between triggers, 15 ms (preset 2's) at most after them.
    constexpr nanoseconds kSpacing = milliseconds(1), kSettle = milliseconds(15), kWire = milliseconds(3);
    constexpr nanoseconds kScheduler = milliseconds(50);
    // Signed like the durations' own count, so that the products below do not mix signed and
    // unsigned.
    const auto n = static_cast<nanoseconds::rep>(members);
    // Each set waits out its own settle; every member fires in one set.
    const auto s = static_cast<nanoseconds::rep>(std::max<std::size_t>(sets, 1));
    const nanoseconds rounds =
        n * (kSpacing + ultrasound::kReplyWait + kWire) + s * std::max(kSettle, longestListening);
    return 4 * rounds + kScheduler;
}

// The moment a reading speaks of, which may be earlier than its reply. A good one uses the time of
// its echo. With nothing heard, it is when the sound had got as far as maxRange, one way: 3.43 m
// at 343 m/s is 10 ms after the trigger. Other readings, and those lacking the time they need,
// keep r.time.
std::chrono::steady_clock::time_point stampTime(const ultrasound::Reading& r, double maxRange, double metresPerSecond) {
    using namespace std::chrono;
    // A default time_point serves as "not set" for each of the three times.
    const steady_clock::time_point none{};
    steady_clock::time_point t = r.time;
    if (r.status == ultrasound::Status::Good && r.heard != none) {
        t = r.heard;
    } else if ((r.status == ultrasound::Status::NoEcho || r.status == ultrasound::Status::OutOfRange) &&
               r.triggered != none && ultrasound::validSpeedOfSound(metresPerSecond) && maxRange >= 0) {
        t = r.triggered + durationOf(maxRange / metresPerSecond);
    }
    if (r.time != none && t > r.time) t = r.time;  // a moment the reply already told
    return t;
}

// Seconds to nanoseconds without a conversion that can overflow: 0.1 gives 100,000,000 ns, zero
// and below give zero, and anything from kLongest up, infinity included, gives kLongest.
std::chrono::nanoseconds durationOf(double seconds) {
    using namespace std::chrono;
    if (!(seconds > 0)) return nanoseconds::zero();  // NaN too
    // Must come before the rounding, since converting a double too large for the integer count is
    // undefined.
    if (seconds >= duration<double>(kLongest).count()) return kLongest;
    return round<nanoseconds>(duration<double>(seconds));
}

// Reconnection is on whatever the parameters say; waitForDevices only decides whether a sensor
// missing at start fails the bring-up. The cancel flag is not set here: bringUp() adds it.
ultrasound::Options connectOptions(const NodeConfig& c) {
    using std::chrono::milliseconds;
    ultrasound::Options o;
    o.timeout = std::chrono::round<milliseconds>(durationOf(c.connectTimeout));
    o.autoReconnect = true;
    o.retryEvery = std::chrono::round<milliseconds>(durationOf(c.retryPeriod));
    o.requireAll = !c.waitForDevices;
    return o;
}

// Compares with scheduleName() itself, so reading and writing a name cannot drift apart. A new
// Schedule must be added to this list, or its name is not recognised. Case and blanks count.
std::optional<Schedule> scheduleFromName(const std::string& name) {
    for (Schedule s : {Schedule::Staggered, Schedule::OneAtATime, Schedule::Sets, Schedule::Ring})
        if (name == scheduleName(s)) return s;
    return std::nullopt;
}

const char* scheduleName(Schedule s) {
    switch (s) {
        case Schedule::Staggered: return ultrasound::firingName(ultrasound::Firing::Staggered);
        case Schedule::OneAtATime: return ultrasound::firingName(ultrasound::Firing::OneAtATime);
        case Schedule::Sets: return ultrasound::firingName(ultrasound::Firing::Sets);
        case Schedule::Ring: return "ring";
    }
    return "unknown";
}

// Ring is no firing of the library's own: it becomes Sets, with the sets worked out from the
// number of members, and c.sets is ignored. The other schedules pass c.sets on unchanged.
FiringPlan firingPlan(const FiringConfig& c, std::size_t members) {
    switch (c.schedule) {
        case Schedule::Staggered: return {ultrasound::Firing::Staggered, c.sets};
        case Schedule::OneAtATime: return {ultrasound::Firing::OneAtATime, c.sets};
        case Schedule::Sets: return {ultrasound::Firing::Sets, c.sets};
        case Schedule::Ring: break;
    }
    return {ultrasound::Firing::Sets, ultrasound::ringSets(members)};
}

// "0,2/1,3" gives {{0, 2}, {1, 3}}, and blanks around an index are allowed. Only the form is
// judged here: an index beyond the sensors or one named twice passes, and is left to the library's
// check.
std::optional<ultrasound::FiringSets> parseFiringSets(const std::string& text, std::string* problem) {
    auto fail = [&](const std::string& why) {
        if (problem) *problem = " must be sets of sensor indices, as \"0,2/1,3\": " + why;
        return std::nullopt;
    };
    auto trim = [](const std::string& t) {
        const auto a = t.find_first_not_of(" \t");
        return a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(" \t") - a + 1);
    };
    // Keeps empty pieces, one more piece than there are separators. That is how "0,,2" is refused
    // for its empty index and "0,2/" yields a second, empty set.
    auto split = [](const std::string& t, char at) {
        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (std::size_t to; (to = t.find(at, from)) != std::string::npos; from = to + 1)
            pieces.push_back(t.substr(from, to - from));
        pieces.push_back(t.substr(from));
        return pieces;
    };
    ultrasound::FiringSets sets;
    // Blank text means no sets. Without this return, split() would give one empty piece, and the
    // result would be one empty set instead.
    if (trim(text).empty()) return sets;
    for (const std::string& piece : split(text, '/')) {
        sets.emplace_back();
        if (trim(piece).empty()) continue;  // an empty set: the library names it
        for (const std::string& item : split(piece, ',')) {
            const std::string index = trim(item);
            // Six digits are more sensors than any robot has, and never overflow.
            if (index.empty() || index.size() > 6 || index.find_first_not_of("0123456789") != std::string::npos)
                return fail("'" + index + "' is not an index");
            // Cannot throw: the check above leaves one to six digits.
            sets.back().push_back(static_cast<std::size_t>(std::stoul(index)));
        }
    }
    return sets;
}

// The form parseFiringSets() reads, so {{0, 2}, {1, 3}} gives "0,2/1,3"; no sets give an empty
// text.
std::string firingSetsText(const ultrasound::FiringSets& sets) {
    std::string out;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        if (k) out += '/';
        for (std::size_t j = 0; j < sets[k].size(); ++j) out += (j ? "," : "") + std::to_string(sets[k][j]);
    }
    return out;
}

// The sets as frame names, for people to read. An index with no sensor is shown as its number
// instead of reading past the list.
std::string firingSetsFrames(const ultrasound::FiringSets& sets, const std::vector<SensorConfig>& sensors) {
    std::string out;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        if (k) out += " / ";
        for (std::size_t j = 0; j < sets[k].size(); ++j) {
            const std::size_t i = sets[k][j];
            out += (j ? ", " : "") + (i < sensors.size() ? sensors[i].frameId : std::to_string(i));
        }
    }
    return out;
}

std::optional<NoEcho> noEchoFromName(const std::string& name) {
    if (name == "inf") return NoEcho::Inf;
    if (name == "max") return NoEcho::Max;
    return std::nullopt;
}

float rangeValue(const ultrasound::Reading& r, double minRange, double maxRange, NoEcho noEcho) {
    // Despite its name this is finite with NoEcho::Max: it is the value for whatever lies beyond
    // the range or sends no echo.
    const float inf = noEcho == NoEcho::Max ? static_cast<float>(maxRange) : std::numeric_limits<float>::infinity();
    switch (r.status) {
        case ultrasound::Status::Good:
            // A reading the library calls good but that is no number or not below
            // its limit is no distance to publish.
            if (!std::isfinite(r.distance) || r.distance < 0 || r.distance >= ultrasound::kValidLimit)
                return std::numeric_limits<float>::quiet_NaN();
            if (r.distance < minRange) return -std::numeric_limits<float>::infinity();
            if (r.distance > maxRange) return inf;
            return static_cast<float>(r.distance);
        case ultrasound::Status::OutOfRange:
        case ultrasound::Status::NoEcho:
            return inf;
        case ultrasound::Status::NoReply:
        case ultrasound::Status::BadReply:
        case ultrasound::Status::LineLost:
            break;
    }
    return std::numeric_limits<float>::quiet_NaN();
}

// Carries a steady-clock moment over to the publishing clock by its age: 30 ms old at a clock of
// 5,000,000,000 gives 4,970,000,000. Both "now" values must be taken at about the same moment, as
// the gap between them goes into the stamp. An unset or future time is stamped as now.
std::int64_t stampNanos(std::chrono::steady_clock::time_point readingTime,
                        std::chrono::steady_clock::time_point steadyNow, std::int64_t clockNowNanos) {
    if (readingTime == std::chrono::steady_clock::time_point{} || readingTime > steadyNow) return clockNowNanos;
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow - readingTime).count();
    return clockNowNanos - age;
}

// Drops a leading "DEVICE: " from the message, since the line bringUp() logs names the device
// already. The match counts only at the very start; a device named later in the text stays.
std::string awayWhy(const std::optional<ultrasound::Error>& reason, const std::string& device) {
    if (!reason) return {};
    std::string why = reason->message;
    if (why.rfind(device + ": ", 0) == 0) why.erase(0, device.size() + 2);
    return why;
}

std::string spokenStatus(ultrasound::Status s) {
    std::string name = ultrasound::statusName(s);
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Only the library's errors reach a warning, and throttled; lines of every other level go to
// debug.
LibraryLog libraryLog(const ultrasound::LogLine& line) {
    return line.level == ultrasound::LogLevel::Error ? LibraryLog::ThrottledWarn : LibraryLog::Debug;
}

// Call it once per reading, in order, since the run and the reconnects depend on what came before.
// NoReply, BadReply, LineLost, NoReply adds three to the run; a Good, NoEcho or OutOfRange then
// sets it to 0, as the sensor did answer.
void SensorHealth::add(const ultrasound::Reading& r, bool away) {
    // Must come before away_ is overwritten: a reconnect is the change from away to not away,
    // counted once per return.
    if (away_ && !away) ++reconnects_;
    away_ = away;
    const auto i = static_cast<std::size_t>(r.status);
    if (i < counts_.size()) ++counts_[i];
    ++readings_;
    last_ = r.status;
    if (r.status == ultrasound::Status::NoReply || r.status == ultrasound::Status::BadReply) {
        ++unanswered_;
    } else if (r.status != ultrasound::Status::LineLost) {
        // A lost line is ERROR on its own; it neither adds to nor clears the run.
        unanswered_ = 0;
    }
    if (r.status == ultrasound::Status::Good) lastDistance_ = r.distance;
}

// A lost line outranks a run without answers. The last status counts besides `away_`, so a line
// lost in the latest reading is an error even when the sensor was not reported away.
Level SensorHealth::level() const {
    if (away_ || last_ == ultrasound::Status::LineLost) return Level::Error;
    if (unanswered_ >= warnAfter_) return Level::Warn;
    return Level::Ok;
}

std::string SensorHealth::message() const {
    // Also guards the *last_ below, which has no value before the first add().
    if (!last_) return "no readings yet";
    switch (level()) {
        case Level::Error: return "line lost, reconnecting";
        case Level::Warn: return std::to_string(unanswered_) + " readings in a row with no reply or a bad one";
        case Level::Ok: break;
    }
    // Hearing nothing is a normal result, so it changes the words but not the level.
    const bool nothing = *last_ == ultrasound::Status::OutOfRange || *last_ == ultrasound::Status::NoEcho;
    return nothing ? "no object within range" : "ranging";
}

// The status counts come first, in the order of kStatuses, then the totals, in the same order on
// each call.
std::vector<std::pair<std::string, std::string>> SensorHealth::values() const {
    std::vector<std::pair<std::string, std::string>> v;
    for (const ultrasound::Status s : ultrasound::kStatuses) v.emplace_back(spokenStatus(s), std::to_string(count(s)));
    v.emplace_back("readings", std::to_string(readings_));
    v.emplace_back("without answer in a row", std::to_string(unanswered_));
    v.emplace_back("reconnects", std::to_string(reconnects_));
    v.emplace_back("last status", last_ ? spokenStatus(*last_) : "none");
    // lastDistance_ has a meaning only after a good reading, so the count decides whether it is
    // shown. It stays at the last good value while later readings fail.
    v.emplace_back("last good distance (m)", count(ultrasound::Status::Good) ? fixed(lastDistance_, 4) : "none");
    return v;
}

}  // namespace usros
