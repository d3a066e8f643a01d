#include "cycle.h"

#include <dynamic_reconfigure/server.h>
#include <ros/ros.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "master_watch.h"
#include "node_logic.h"
#include "parameters.h"
#include "publishing.h"
#include "shutdown.h"

namespace usros {

namespace {

using clock = std::chrono::steady_clock;

// The group's air temperature: `celsius`, or with none the one of the library's
// default speed of sound, which it uses until told a temperature.
void setAirTemperature(ultrasound::Group& group, std::optional<double> celsius) {
    const double t = celsius.value_or(ultrasound::airTemperatureFor(ultrasound::kDefaultSpeedOfSound));
    if (!group.setAirTemperature(t)) ROS_ERROR("the library refused an air temperature of %g C", t);
}

// The sensors brought up as one group that brings lost lines back by itself, and
// with waitForDevices the ones not up at start as well; nullptr if they cannot be
// brought up (after a FATAL line) or the end was asked for meanwhile (`cancelled`).
std::unique_ptr<ultrasound::Group> bringUp(const NodeConfig& config, bool& cancelled) {
    std::vector<ultrasound::Member> members;
    for (const SensorConfig& s : config.sensors) members.push_back({s.position, s.device});
    ROS_INFO("bringing up %zu sensors (up to %.1f s)", members.size(), config.connectTimeout);
    ultrasound::Options options = connectOptions(config);
    options.cancel = stopFlag();
    ultrasound::Error error;
    const std::vector<ultrasound::Settings> settings = memberSettings(config);
    std::unique_ptr<ultrasound::Group> group =
        settings.empty() ? ultrasound::Group::connect(std::move(members), options, &error)
                         : ultrasound::Group::connectWith(std::move(members), settings, options, &error);
    if (!group) {
        cancelled = error.code == ultrasound::ErrorCode::Cancelled;
        if (!cancelled) ROS_FATAL("cannot bring the sensors up: %s", error.message.c_str());
        return nullptr;
    }
    if (!running()) {  // without requireAll a cancelled bring-up still returns a group
        cancelled = true;
        return nullptr;
    }
    for (std::size_t i = 0; i < group->size(); ++i)
        if (const std::optional<ultrasound::Error> why = group->awayReason(i))
            ROS_WARN("%s: waiting for %s: %s; trying again every %.2g s", config.sensors[i].frameId.c_str(),
                     config.sensors[i].device.c_str(), awayWhy(why, config.sensors[i].device).c_str(),
                     config.retryPeriod);
    if (config.airTemperature) setAirTemperature(*group, config.airTemperature);
    return group;
}

bool everyAway(const ultrasound::Group& group) {
    for (std::size_t i = 0; i < group.size(); ++i)
        if (!group.away(i)) return false;
    return true;
}

// When the next cycle may start, and which cycles are published: at the configured
// rate every cycle, or back to back.
class Pacer {
public:
    // Back to back with every sensor away, measure() returns at once and touches no
    // line: it is asked this often, as it alone takes a returned sensor back ...
    static constexpr std::chrono::milliseconds kReturnPoll{50};
    // ... and its NaN published this often, so that subscribers still hear the node.
    static constexpr std::chrono::milliseconds kIdlePublish{500};

    explicit Pacer(double rate) : period_(periodOf(rate)), nextCycle_(clock::now()), nextIdlePublish_(nextCycle_) {}

    void setRate(double rate) {
        period_ = periodOf(rate);
        nextCycle_ = clock::now();
    }

    // Whether a cycle's readings are published. `idle`: every sensor was away before
    // the cycle and still is, so the cycle read no line.
    bool publishes(bool idle, clock::time_point now) {
        if (idle && period_ == clock::duration::zero() && now < nextIdlePublish_) return false;
        nextIdlePublish_ = now + kIdlePublish;
        return true;
    }

    // `idle` as for publishes(). `between` is called every kBetween meanwhile: a change of
    // schedule asked for waits for it, not for the whole pause.
    static constexpr std::chrono::milliseconds kBetween{20};
    template <typename Between>
    void wait(bool idle, Between between) {
        if (period_ > clock::duration::zero()) {
            nextCycle_ += period_;
            const auto now = clock::now();
            if (nextCycle_ < now) nextCycle_ = now;  // a late cycle is not made up with a burst
        } else if (idle) {
            nextCycle_ = clock::now() + kReturnPoll;  // not a spin through empty cycles
        } else {
            return;
        }
        // between() may set the rate, and with it the next cycle.
        while (clock::now() < nextCycle_ && !sleepUntilStop(std::min(nextCycle_, clock::now() + kBetween))) between();
    }

private:
    static clock::duration periodOf(double rate) { return rate > 0 ? durationOf(1.0 / rate) : clock::duration::zero(); }

    clock::duration period_;
    clock::time_point nextCycle_;
    clock::time_point nextIdlePublish_;
};

// A change of settings, at the start of a cycle.
void retune(const NodeConfig& next, NodeConfig& live, ultrasound::Group& group, Outputs& out, Pacer& pacer) {
    out.retune(next, live);
    if (next.rate != live.rate) {
        pacer.setRate(next.rate);
        ROS_INFO("rate now %g Hz", next.rate);
    }
    if (next.airTemperature != live.airTemperature) setAirTemperature(group, next.airTemperature);
    live = next;
}

// Measures and publishes until the end is asked for.
void cycle(NodeConfig& config, ultrasound::Group& group, Outputs& out, Tuning& tuning) {
    Pacer pacer(config.rate);
    const auto between = [&] {
        if (std::optional<NodeConfig> next = tuning.take()) retune(*next, config, group, out, pacer);
    };
    while (running()) {
        between();
        const bool awayBefore = everyAway(group);
        const std::vector<ultrasound::Reading> readings = group.measure();
        const auto now = clock::now();
        const bool idle = awayBefore && everyAway(group);
        out.publish(config, group, readings, now, pacer.publishes(idle, now));
        pacer.wait(idle, between);
    }
}

}  // namespace

int run() {
    ros::NodeHandle nh;
    ros::NodeHandle pnh("~");
    std::optional<NodeConfig> config = configuration(pnh);
    if (!config) return 1;
    // Where the sensors are does not wait for them to answer.
    const auto poses = publishPoses(*config);
    ROS_INFO("%zu sensor poses from %s on /tf_static", config->sensors.size(), config->baseFrame.c_str());
    bool cancelled = false;
    // Destroyed on the way out, it ends a reconnection under way (its cancel) and joins it.
    const std::unique_ptr<ultrasound::Group> group = bringUp(*config, cancelled);
    if (!group) return cancelled ? 0 : 1;
    // Checked with the parameters already; the group's own word is the last.
    if (const std::optional<std::string> why = applyFiring(*group, config->firing)) {
        ROS_FATAL("parameter firing_sets: %s", why->c_str());
        return 1;
    }
    ROS_INFO("firing %s: %s", scheduleName(config->firing.schedule),
             firingSetsFrames(group->firingSets(), config->sensors).c_str());

    Outputs out(nh, *config);
    // The watch's timer runs on the spinner's thread, so a slow master never delays a cycle.
    ros::AsyncSpinner spinner(1);
    spinner.start();
    // The server starts from the parameters: a temperature given means the switch is on.
    if (config->airTemperature && !pnh.hasParam("use_air_temperature")) pnh.setParam("use_air_temperature", true);
    // Its firing_sets is a string: a list there would be read as none.
    pnh.setParam("firing", std::string(scheduleName(config->firing.schedule)));
    pnh.setParam("firing_sets", firingSetsText(config->firing.sets));
    Tuning tuning(*config, *group);
    dynamic_reconfigure::Server<ultrasound_driver::UltrasoundConfig> reconfigure(pnh);
    reconfigure.setCallback([&tuning](ultrasound_driver::UltrasoundConfig& c, std::uint32_t) { tuning.reconfigure(c); });
    // roscpp's logger services and dynamic_reconfigure's.
    MasterWatch watch(
        nh, {pnh.resolveName("get_loggers"), pnh.resolveName("set_logger_level"), pnh.resolveName("set_parameters")},
        1.0);

    char rate[32] = "the cycle's own rate";
    if (config->rate > 0) std::snprintf(rate, sizeof rate, "%g Hz", config->rate);
    ROS_INFO("publishing %zu ranges on %s/<frame_id> at %s", out.size(), nh.resolveName("range").c_str(), rate);
    cycle(*config, *group, out, tuning);
    tuning.close();  // a schedule asked for now is not waited for
    requestStop();  // ROS may be ending without a request of ours: the watch ends too
    return 0;
}

}  // namespace usros
