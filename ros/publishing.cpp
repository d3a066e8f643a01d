#include "publishing.h"

#include <diagnostic_msgs/DiagnosticArray.h>
#include <diagnostic_updater/DiagnosticStatusWrapper.h>
#include <diagnostic_updater/update_functions.h>
#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/Range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace usros {

// One sensor's topic, the message it reuses, and its record.
struct Channel {
    ros::Publisher range;
    sensor_msgs::Range message;
    SensorHealth health;
    Level publishedLevel = Level::Ok;
    ros::Time lastStamp;
    bool everUp = false;  // away since the start: waiting for its device, not reconnecting
    // Messages that carry an answer (not NaN) against ~rate, so that a chip that stops
    // answering shows as a rate drop; not reported at rate 0, which has no rate to keep.
    struct Frequency {
        double min = 0, max = 0;  // the check reads them through pointers
        std::unique_ptr<diagnostic_updater::FrequencyStatus> status;
        std::optional<diagnostic_msgs::DiagnosticStatus> last;  // sent again with an early array
    };
    std::unique_ptr<Frequency> frequency;
    // Each message's stamp against the moment it is published.
    std::unique_ptr<diagnostic_updater::TimeStampStatus> stamps;
    std::optional<diagnostic_msgs::DiagnosticStatus> lastStamps;
    std::optional<ultrasound::Settings> settings;  // what its chip holds once up
    ultrasound::Reach reach;
    double maxRange = 0.0;  // its own: ~max_range within its reach
    std::string warned;     // the range warning last told, so that it is told once
};

std::unique_ptr<tf2_ros::StaticTransformBroadcaster> publishPoses(const NodeConfig& config) {
    auto broadcaster = std::make_unique<tf2_ros::StaticTransformBroadcaster>();
    std::vector<geometry_msgs::TransformStamped> transforms;
    const ros::Time now = ros::Time::now();
    for (const SensorConfig& s : config.sensors) {
        geometry_msgs::TransformStamped t;
        t.header.stamp = now;
        t.header.frame_id = config.baseFrame;
        t.child_frame_id = s.frameId;
        t.transform.translation.x = s.pose.x;
        t.transform.translation.y = s.pose.y;
        t.transform.translation.z = s.pose.z;
        const Quaternion q = quaternionOf(s.pose.roll, s.pose.pitch, s.pose.yaw);
        t.transform.rotation.x = q.x;
        t.transform.rotation.y = q.y;
        t.transform.rotation.z = q.z;
        t.transform.rotation.w = q.w;
        transforms.push_back(t);
    }
    broadcaster->sendTransform(transforms);
    return broadcaster;
}

namespace {

// The rate checks' windows span at least this: over a shorter one a message more or
// less is more than their 10 % tolerance.
constexpr std::chrono::seconds kRateWindow{2};

diagnostic_msgs::KeyValue keyValue(const std::string& key, const std::string& value) {
    diagnostic_msgs::KeyValue kv;
    kv.key = key;
    kv.value = value;
    return kv;
}

// The message's field of view and min_range from `config`; its max_range is the sensor's
// own, set each cycle from its reach.
void shape(sensor_msgs::Range& m, const NodeConfig& config) {
    m.field_of_view = static_cast<float>(config.fieldOfView);
    m.min_range = static_cast<float>(config.minRange);
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string inMilliseconds(std::chrono::microseconds t) { return fixed(static_cast<double>(t.count()) / 1000.0, 3); }

// The longest either preset of any sensor listens.
std::chrono::nanoseconds longestListening(const NodeConfig& config) {
    std::chrono::nanoseconds longest{0};
    for (std::size_t i = 0; i < config.sensors.size(); ++i)
        if (const std::optional<ultrasound::Settings> s = settingsOf(config, i))
            for (int preset : {1, 2}) longest = std::max<std::chrono::nanoseconds>(longest, ultrasound::listeningTime(*s, preset));
    return longest;
}

// Where a sensor's settings come from, for its status.
std::string settingsSource(const NodeConfig& config, const SensorConfig& s) {
    if (s.settings) return "its entry's settings";
    if (config.settings) return "the node's settings";
    return "position " + std::to_string(s.position) + "'s own";
}

// A stamp is of a moment already past (never ahead of the clock) and at most a cycle
// old: stampAgeBound's longest cycle of this group with `sets` firing sets.
std::unique_ptr<diagnostic_updater::TimeStampStatus> stampCheck(const NodeConfig& config, std::size_t sets) {
    const double oldest =
        std::chrono::duration<double>(stampAgeBound(config.sensors.size(), sets, longestListening(config))).count();
    return std::make_unique<diagnostic_updater::TimeStampStatus>(diagnostic_updater::TimeStampStatusParam(0.0, oldest),
                                                                 "stamps");
}

std::vector<Channel> advertiseRanges(ros::NodeHandle& nh, const NodeConfig& config) {
    // Runs in a window: enough of the periodic arrays to span kRateWindow.
    const int window = std::max(5, static_cast<int>(std::ceil(kRateWindow.count() / config.diagnosticPeriod)) + 1);
    std::vector<Channel> channels;
    for (std::size_t i = 0; i < config.sensors.size(); ++i) {
        const SensorConfig& s = config.sensors[i];
        Channel c;
        c.settings = settingsOf(config, i);
        c.stamps = stampCheck(config, 1);
        c.range = nh.advertise<sensor_msgs::Range>("range/" + s.frameId, 10);
        c.health = SensorHealth(config.warnAfter);
        c.message.header.frame_id = s.frameId;
        c.message.radiation_type = sensor_msgs::Range::ULTRASOUND;
        shape(c.message, config);
        c.frequency = std::make_unique<Channel::Frequency>();
        c.frequency->min = c.frequency->max = config.rate;
        c.frequency->status = std::make_unique<diagnostic_updater::FrequencyStatus>(
            diagnostic_updater::FrequencyStatusParam(&c.frequency->min, &c.frequency->max, 0.1, window), "rate");
        channels.push_back(std::move(c));
    }
    return channels;
}

// "ultrasound: ": a '/' would be a level of the diagnostic aggregator's tree.
std::string diagnosticPrefix() {
    std::string prefix = ros::this_node::getName();
    if (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    return prefix + ": ";
}

// The line told when a sensor's level changed, if any; `firstUp`: its first cycle at home.
void tellChange(const Channel& c, const SensorConfig& s, bool firstUp) {
    if (!c.everUp) return;  // told at start
    if (c.health.level() == Level::Error)
        ROS_ERROR("%s: line lost on %s; reconnecting in the background", s.frameId.c_str(), s.device.c_str());
    else if (c.publishedLevel == Level::Error && !firstUp)
        ROS_INFO("%s: back on %s", s.frameId.c_str(), s.device.c_str());
}

// A sensor's max_range from its reach and ~max_range, the warning told once.
void limit(Channel& c, const SensorConfig& s, const NodeConfig& config, const ultrasound::Reach& reach) {
    c.reach = reach;
    const SensorRange r = sensorRange(s, config.minRange, config.maxRange, reach.farthest());
    c.maxRange = r.maxRange;
    c.message.max_range = static_cast<float>(r.maxRange);
    if (!r.warning.empty() && r.warning != c.warned) ROS_WARN("%s", r.warning.c_str());
    c.warned = r.warning;
}

// The group's schedule in force: the node's name for it and the library's sets.
diagnostic_msgs::DiagnosticStatus firingStatus(const NodeConfig& config, const ultrasound::FiringSets& sets,
                                               const std::string& prefix) {
    diagnostic_msgs::DiagnosticStatus s;
    s.level = diagnostic_msgs::DiagnosticStatus::OK;
    s.name = prefix + "firing";
    s.message = std::string(scheduleName(config.firing.schedule)) + ": " + firingSetsFrames(sets, config.sensors);
    s.values.push_back(keyValue("firing", scheduleName(config.firing.schedule)));
    s.values.push_back(keyValue("firing sets", firingSetsText(sets)));
    s.values.push_back(keyValue("firing sets (frame_id)", firingSetsFrames(sets, config.sensors)));
    s.values.push_back(keyValue("sets", std::to_string(sets.size())));
    return s;
}

// "1 of 2": which of the sets sensor i fires in, counted from 0.
std::string setOf(const ultrasound::FiringSets& sets, std::size_t i) {
    for (std::size_t k = 0; k < sets.size(); ++k)
        if (std::find(sets[k].begin(), sets[k].end(), i) != sets[k].end())
            return std::to_string(k) + " of " + std::to_string(sets.size());
    return "none";
}

}  // namespace

Outputs::Outputs(ros::NodeHandle& nh, const NodeConfig& config)
    : channels_(advertiseRanges(nh, config)),
      diagnostics_(nh.advertise<diagnostic_msgs::DiagnosticArray>("/diagnostics", 10)),
      prefix_(diagnosticPrefix()),
      diagnosticPeriod_(durationOf(config.diagnosticPeriod)),
      nextDiagnostics_(clock::now()),
      checkRatesFrom_(nextDiagnostics_ + std::max<clock::duration>(diagnosticPeriod_, kRateWindow)) {}

Outputs::~Outputs() = default;

std::size_t Outputs::size() const { return channels_.size(); }

void Outputs::publish(const NodeConfig& config, const ultrasound::Group& group,
                      const std::vector<ultrasound::Reading>& readings, clock::time_point now, bool ranges) {
    const bool levelChanged = ranges && publishRanges(config, group, readings, now);
    if (!levelChanged && now < nextDiagnostics_) return;
    // An early array (a change of level) would cut the checks' windows short.
    const bool periodic = now >= nextDiagnostics_;
    publishDiagnostics(config, group, periodic, periodic && now >= checkRatesFrom_);
    nextDiagnostics_ = now + diagnosticPeriod_;
}

// Publishes a cycle's readings and adds them to each sensor's record; whether a
// sensor's level differs from the one last published.
bool Outputs::publishRanges(const NodeConfig& config, const ultrasound::Group& group,
                            const std::vector<ultrasound::Reading>& readings, clock::time_point now) {
    const std::int64_t rosNow = static_cast<std::int64_t>(ros::Time::now().toNSec());
    const double speed = speedOfSound(config);
    // The library answers for an away member too, while its reconnection runs.
    const std::vector<ultrasound::Reach> reach = group.reach();
    // More sets, a longer cycle: the stamps' bound follows the schedule in force.
    const std::size_t sets = group.firingSets().size();
    if (sets != stampSets_) {
        for (Channel& c : channels_) c.stamps = stampCheck(config, sets);
        stampSets_ = sets;
    }
    bool levelChanged = false;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        Channel& c = channels_[i];
        limit(c, config.sensors[i], config, reach.at(i));
        ros::Time stamp;
        const clock::time_point at = stampTime(readings[i], c.maxRange, speed);
        stamp.fromNSec(static_cast<std::uint64_t>(stampNanos(at, now, rosNow)));
        if (stamp <= c.lastStamp) stamp = c.lastStamp + ros::Duration(0, 1000);  // never backwards on a topic
        c.lastStamp = stamp;
        c.message.header.stamp = stamp;
        c.message.range = rangeValue(readings[i], config.minRange, c.maxRange, config.noEcho);
        c.range.publish(c.message);
        c.stamps->tick(stamp);
        if (!std::isnan(c.message.range)) c.frequency->status->tick();
        const bool away = group.away(i);
        const bool firstUp = !c.everUp && !away;
        c.everUp = c.everUp || !away;
        c.health.add(readings[i], away);
        const SensorConfig& s = config.sensors[i];
        if (firstUp && c.publishedLevel == Level::Error) ROS_INFO("%s: up on %s", s.frameId.c_str(), s.device.c_str());
        if (c.health.level() == c.publishedLevel) continue;
        levelChanged = true;
        tellChange(c, s, firstUp);
    }
    return levelChanged;
}

// Every sensor's status in one array, each level then counting as published.
// `checkStamps`, `checkRates`: a periodic array, when those checks take their measure
// (the rates' from the end of their first window); an early one repeats their last.
void Outputs::publishDiagnostics(const NodeConfig& config, const ultrasound::Group& group, bool checkStamps,
                                 bool checkRates) {
    diagnostic_msgs::DiagnosticArray array;
    array.header.stamp = ros::Time::now();
    const ultrasound::FiringSets sets = group.firingSets();
    array.status.push_back(firingStatus(config, sets, prefix_));
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const SensorConfig& sensor = config.sensors[i];
        Channel& c = channels_[i];
        diagnostic_msgs::DiagnosticStatus s;
        s.level = static_cast<std::uint8_t>(c.health.level());
        s.name = prefix_ + sensor.frameId;
        s.hardware_id = sensor.device;
        s.message = c.health.message();
        // The loss itself until the first attempt has failed, then that attempt's error.
        const std::optional<ultrasound::Error> why = group.awayReason(i);
        if (!c.everUp && why) s.message = "waiting for " + sensor.device + ": " + awayWhy(why, sensor.device);
        s.values.push_back(keyValue("position", std::to_string(sensor.position)));
        s.values.push_back(keyValue("device", sensor.device));
        for (const auto& [k, v] : c.health.values()) s.values.push_back(keyValue(k, v));
        s.values.push_back(keyValue("max_range (m)", fixed(c.maxRange, 3)));
        s.values.push_back(keyValue("reach preset 1 (m)", fixed(c.reach.preset1, 3)));
        s.values.push_back(keyValue("reach preset 2 (m)", fixed(c.reach.preset2, 3)));
        if (c.settings) {
            s.values.push_back(keyValue("listening preset 1 (ms)", inMilliseconds(ultrasound::listeningTime(*c.settings, 1))));
            s.values.push_back(keyValue("listening preset 2 (ms)", inMilliseconds(ultrasound::listeningTime(*c.settings, 2))));
        }
        s.values.push_back(keyValue("settings", settingsSource(config, sensor)));
        s.values.push_back(keyValue("firing set", setOf(sets, i)));
        if (why) {
            s.values.push_back(keyValue("away reason", why->message));
            s.values.push_back(keyValue("away reason code", ultrasound::errorCodeName(why->code)));
        }
        array.status.push_back(s);
        c.publishedLevel = c.health.level();
        if (config.rate > 0 && checkRates) {
            diagnostic_updater::DiagnosticStatusWrapper f;
            c.frequency->status->run(f);
            f.name = prefix_ + sensor.frameId + " rate";
            f.hardware_id = sensor.device;
            f.add("topic", c.range.getTopic());
            f.add("counts", "messages with an answer (not NaN)");
            c.frequency->last = f;
        }
        if (config.rate > 0 && c.frequency->last) array.status.push_back(*c.frequency->last);
        if (checkStamps) {
            diagnostic_updater::DiagnosticStatusWrapper t;
            c.stamps->run(t);
            t.name = prefix_ + sensor.frameId + " stamps";
            t.hardware_id = sensor.device;
            t.add("topic", c.range.getTopic());
            c.lastStamps = t;
        }
        if (c.lastStamps) array.status.push_back(*c.lastStamps);
    }
    diagnostics_.publish(array);
}

void Outputs::retune(const NodeConfig& next, const NodeConfig& live) {
    for (Channel& c : channels_) {
        if (next.rate != live.rate) {
            c.frequency->min = c.frequency->max = next.rate;
            c.frequency->status->clear();
            c.frequency->last.reset();
        }
        shape(c.message, next);
    }
}

}  // namespace usros
