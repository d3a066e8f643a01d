// ultrasound_node: publishes every sensor of a group as sensor_msgs/Range on
// range/<frame_id> and their health on /diagnostics. The group brings lost sensors
// back by itself; the decisions are made in node_logic; this file only speaks ROS 1.
#include <diagnostic_msgs/DiagnosticArray.h>
#include <diagnostic_updater/DiagnosticStatusWrapper.h>
#include <diagnostic_updater/update_functions.h>
#include <dynamic_reconfigure/server.h>
#include <ros/connection_manager.h>
#include <ros/master.h>
#include <ros/network.h>
#include <ros/poll_manager.h>
#include <ros/publication.h>
#include <ros/ros.h>
#include <ros/service_manager.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>
#include <sensor_msgs/Range.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_logic.h"
#include "ultrasound/UltrasoundConfig.h"

namespace {

using usros::NodeConfig;

// Reads the private parameters into a configuration; problems with their types go to `problems`.
NodeConfig readParameters(const ros::NodeHandle& pnh, std::vector<std::string>& problems) {
    NodeConfig c;
    XmlRpc::XmlRpcValue list;
    const bool one = pnh.hasParam("device");
    if (one && pnh.hasParam("sensors")) {
        problems.push_back("sensors and device: give a list of sensors or one device, not both");
    } else if (one) {
        // One sensor from the command line: _device:=PATH [_position:=P] [_frame_id:=NAME].
        usros::SensorConfig s;
        s.frameId = "ultrasound";
        if (!pnh.getParam("device", s.device)) problems.push_back("device must be a string");
        if (pnh.hasParam("position") && !pnh.getParam("position", s.position))
            problems.push_back("position must be an integer");
        if (pnh.hasParam("frame_id") && !pnh.getParam("frame_id", s.frameId))
            problems.push_back("frame_id must be a string");
        c.sensors.push_back(s);
    } else if (!pnh.getParam("sensors", list)) {
        problems.push_back("sensors: parameter " + pnh.resolveName("sensors") + " is not set (or " +
                           pnh.resolveName("device") + " for one sensor)");
    } else if (list.getType() != XmlRpc::XmlRpcValue::TypeArray) {
        problems.push_back("sensors: must be a list of {position, device, frame_id}");
    } else {
        for (int i = 0; i < list.size(); ++i) {
            XmlRpc::XmlRpcValue& item = list[i];
            const std::string at = "sensors[" + std::to_string(i) + "]: ";
            if (item.getType() != XmlRpc::XmlRpcValue::TypeStruct || !item.hasMember("position") ||
                !item.hasMember("device") || !item.hasMember("frame_id")) {
                problems.push_back(at + "must have position, device and frame_id");
                continue;
            }
            usros::SensorConfig s;
            if (item["position"].getType() == XmlRpc::XmlRpcValue::TypeInt) s.position = static_cast<int>(item["position"]);
            else problems.push_back(at + "position must be an integer");
            if (item["device"].getType() == XmlRpc::XmlRpcValue::TypeString) s.device = static_cast<std::string>(item["device"]);
            else problems.push_back(at + "device must be a string");
            if (item["frame_id"].getType() == XmlRpc::XmlRpcValue::TypeString)
                s.frameId = static_cast<std::string>(item["frame_id"]);
            else problems.push_back(at + "frame_id must be a string");
            c.sensors.push_back(s);
        }
    }
    // Numbers may be written as integers in YAML; getParam for double accepts both.
    auto number = [&](const char* name, double& into) {
        if (!pnh.hasParam(name)) return;
        if (!pnh.getParam(name, into)) problems.push_back(std::string(name) + " must be a number");
    };
    number("rate", c.rate);
    number("field_of_view", c.fieldOfView);
    number("min_range", c.minRange);
    number("max_range", c.maxRange);
    number("connect_timeout", c.connectTimeout);
    number("diagnostic_period", c.diagnosticPeriod);
    number("retry_period", c.retryPeriod);
    if (pnh.hasParam("no_echo_range")) {
        std::string word;
        const std::optional<usros::NoEcho> e =
            pnh.getParam("no_echo_range", word) ? usros::noEchoFromName(word) : std::nullopt;
        if (e) c.noEcho = *e;
        else problems.push_back("no_echo_range must be inf or max");
    }
    if (pnh.hasParam("wait_for_devices") && !pnh.getParam("wait_for_devices", c.waitForDevices))
        problems.push_back("wait_for_devices must be true or false");
    if (pnh.hasParam("air_temperature")) {
        double t = 0;
        number("air_temperature", t);
        c.airTemperature = t;
    }
    if (pnh.hasParam("warn_after") && !pnh.getParam("warn_after", c.warnAfter))
        problems.push_back("warn_after must be an integer");
    return c;
}

void routeLibraryLines() {
    ultrasound::Log::setHandler([](const ultrasound::LogLine& line) {
        if (usros::libraryLog(line) == usros::LibraryLog::ThrottledWarn) {
            ROS_WARN_STREAM_THROTTLE(5.0, "library: " << line.text);
        } else {
            ROS_DEBUG_STREAM("library: " << line.text);
        }
    });
}

// The node's end, once asked for: by SIGINT or SIGTERM, by the master (rosnode
// kill), or by the node itself. The bring-up and the cycle loop stop at it (the
// group's reconnections end with the group). request() is safe in a signal handler:
// an atomic store, roscpp's own request (a plain store, all its SIGINT handler does)
// and a write(2).
class Stop {
public:
    Stop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    void request() noexcept {
        flag_.store(true);
        ros::requestShutdown();
        const std::uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0) {
            // Full or missing: waitUntil() still sees the flag within a slice.
        }
    }
    bool requested() const { return flag_.load(); }
    const std::atomic<bool>* flag() const { return &flag_; }

    // Sleeps until `deadline` or the request, whichever comes first; whether it came.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
        using namespace std::chrono;
        for (;;) {
            if (requested()) return true;
            const auto now = steady_clock::now();
            if (now >= deadline) return false;
            // Rounded up, so that a wait never ends just short of the deadline and spins.
            const auto left = duration_cast<milliseconds>(deadline - now) + milliseconds(1);
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min(left, milliseconds(100)).count()));
        }
    }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
    std::atomic<bool> flag_{false};
    int fd_;  // readable once requested: never read
};

Stop g_stop;

void onSignal(int) { g_stop.request(); }

bool running() { return !g_stop.requested() && !ros::isShuttingDown(); }

// roscpp acts on a shutdown request on its poll thread at its next wake-up, up to
// 100 ms on: woken at once, ROS's teardown runs beside the node's own. Should ROS
// shut down in some way of its own, that ends the node too.
class ShutdownWatch {
public:
    ShutdownWatch()
        : thread_([] {
              while (!g_stop.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
                  if (ros::isShuttingDown()) g_stop.request();
              ros::PollManager::instance()->getPollSet().signal();
          }) {}
    ~ShutdownWatch() {
        g_stop.request();
        thread_.join();
    }
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

private:
    std::thread thread_;
};

// rosnode kill and the master's shutdown request (a node of the same name started),
// in place of roscpp's handler, which only requests ROS's shutdown: the node heard
// of it only once ROS was shutting down, up to 100 ms later, and then ended in
// 115-220 ms instead of 115-120. As a signal, the request now ends the node's waits.
void takeShutdownRequests() {
    ros::XMLRPCManager& xmlrpc = *ros::XMLRPCManager::instance();
    xmlrpc.unbind("shutdown");
    xmlrpc.bind("shutdown", [](XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) {
        std::string reason;
        if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
            params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
            reason = static_cast<std::string>(params[1]);
        ROS_WARN("shutdown requested: %s", reason.c_str());
        g_stop.request();
        result = ros::xmlrpc::responseInt(1, "", 0);
    });
}

diagnostic_msgs::KeyValue keyValue(const std::string& key, const std::string& value) {
    diagnostic_msgs::KeyValue kv;
    kv.key = key;
    kv.value = value;
    return kv;
}

// roscpp registers with the master once, at advertise() and advertiseService(): a
// master started anew (roscore restarted) knows nothing of this node, and clients
// on it never find its topics or services (dynparam, rosservice call get_loggers).
// Asked now and then, a master that answers but lacks any of them gets those again,
// as roscpp registered them, without dropping the publishers, so subscribers already
// connected keep their link. The publications are roscpp's own list; roscpp lists no
// services, so they are named, and each one roscpp holds is registered. The node
// subscribes to nothing, so there are no subscriptions to register.
class MasterWatch {
public:
    // `services`: the names of the node's services; `period`: of the check.
    MasterWatch(ros::NodeHandle& nh, std::vector<std::string> services, double period)
        : services_(std::move(services)),
          timer_(nh.createWallTimer(ros::WallDuration(period), [this](const ros::WallTimerEvent&) { check(); })) {}

private:
    static XmlRpc::XmlRpcValue call(const char* method, XmlRpc::XmlRpcValue args, bool& ok) {
        XmlRpc::XmlRpcValue response, payload;
        ok = ros::master::execute(method, args, response, payload, false);
        return response;
    }

    // (topic, type) of each publication roscpp holds now.
    static std::vector<std::pair<std::string, std::string>> publications() {
        std::vector<std::string> topics;
        ros::TopicManager::instance()->getAdvertisedTopics(topics);
        std::vector<std::pair<std::string, std::string>> typed;
        for (const std::string& t : topics)
            if (const ros::PublicationPtr p = ros::TopicManager::instance()->lookupPublication(t))
                typed.emplace_back(t, p->getDataType());
        return typed;
    }

    // The names in `of` ([name, [node, ...]] each) that list this node.
    static std::set<std::string> listing(XmlRpc::XmlRpcValue& of) {
        using V = XmlRpc::XmlRpcValue;
        std::set<std::string> names;
        if (of.getType() != V::TypeArray) return names;
        for (int i = 0; i < of.size(); ++i) {
            V& entry = of[i];
            if (entry.getType() != V::TypeArray || entry.size() < 2 || entry[0].getType() != V::TypeString ||
                entry[1].getType() != V::TypeArray)
                continue;
            for (int j = 0; j < entry[1].size(); ++j)
                if (entry[1][j].getType() == V::TypeString &&
                    static_cast<std::string>(entry[1][j]) == ros::this_node::getName())
                    names.insert(static_cast<std::string>(entry[0]));
        }
        return names;
    }

    // Whatever roscpp holds and the master lacks is registered: all of it with a master
    // started anew, and what was registered with the old one alone when the new one came
    // up while the node was still advertising.
    void check() {
        using V = XmlRpc::XmlRpcValue;
        const std::string& me = ros::this_node::getName();
        V args;
        args[0] = me;
        bool ok = false;
        V state = call("getSystemState", args, ok);
        // No answer is a master away (or not yet back): ask again later.
        if (!ok || state.getType() != V::TypeArray || state.size() < 3 || state[2].getType() != V::TypeArray ||
            state[2].size() < 3)
            return;
        const std::set<std::string> published = listing(state[2][0]), provided = listing(state[2][2]);
        const std::string api = ros::XMLRPCManager::instance()->getServerURI();
        std::size_t registered = 0, missing = 0;
        // registerPublisher and registerService take (caller, name, type or address, caller's API).
        auto reRegister = [&](const char* method, const std::string& name, const std::string& what) {
            V reg;
            reg[0] = me;
            reg[1] = name;
            reg[2] = what;
            reg[3] = api;
            ++missing;
            call(method, reg, ok);
            registered += ok;
        };
        for (const auto& [topic, type] : publications())
            if (!published.count(topic)) reRegister("registerPublisher", topic, type);
        // Where roscpp's advertiseService() says its services are.
        const std::string uri = "rosrpc://" + ros::network::getHost() + ":" +
                                std::to_string(ros::ConnectionManager::instance()->getTCPPort());
        for (const std::string& name : services_)
            if (!provided.count(name) && ros::ServiceManager::instance()->lookupServicePublication(name))
                reRegister("registerService", name, uri);
        if (missing == 0) return;
        if (registered < missing)
            ROS_WARN("the master at %s lacks %zu of the node's topics and services: %zu registered again, retrying",
                     ros::master::getURI().c_str(), missing, registered);
        else
            ROS_INFO("the master at %s lacked %zu of the node's topics and services: registered again",
                     ros::master::getURI().c_str(), missing);
    }

    std::vector<std::string> services_;
    ros::WallTimer timer_;
};

// The configuration from the parameters; nothing, after a FATAL line for each
// problem, if it cannot be used.
std::optional<NodeConfig> configuration(const ros::NodeHandle& pnh) {
    std::vector<std::string> problems;
    NodeConfig config = readParameters(pnh, problems);
    // Values are judged once their types are right.
    if (problems.empty()) problems = usros::validate(config);
    if (problems.empty()) return config;
    for (const std::string& p : problems) ROS_FATAL("parameter %s", p.c_str());
    return std::nullopt;
}

// The group's air temperature: `celsius`, or with none the one of the library's
// default speed of sound, which it uses until told a temperature.
void setAirTemperature(ultrasound::Group& group, std::optional<double> celsius) {
    const double t = celsius.value_or(ultrasound::airTemperatureFor(ultrasound::kDefaultSpeedOfSound));
    if (!group.setAirTemperature(t)) ROS_ERROR("the library refused an air temperature of %g C", t);
}

// The sensors brought up as one group that brings lost lines back by itself, and
// with waitForDevices the ones not up at start as well; nullptr if they cannot be
// brought up (after a FATAL line) or shutdown was requested meanwhile (`cancelled`).
std::unique_ptr<ultrasound::Group> bringUp(const NodeConfig& config, bool& cancelled) {
    std::vector<ultrasound::Member> members;
    for (const usros::SensorConfig& s : config.sensors) members.push_back({s.position, s.device});
    ROS_INFO("bringing up %zu sensors (up to %.1f s)", members.size(), config.connectTimeout);
    ultrasound::Options options = usros::connectOptions(config);
    options.cancel = g_stop.flag();
    ultrasound::Error error;
    std::unique_ptr<ultrasound::Group> group = ultrasound::Group::connect(std::move(members), options, &error);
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
                     config.sensors[i].device.c_str(), usros::awayWhy(why, config.sensors[i].device).c_str(),
                     config.retryPeriod);
    if (config.airTemperature) setAirTemperature(*group, config.airTemperature);
    return group;
}

// One sensor's topic, the message it reuses, and its record.
struct Channel {
    ros::Publisher range;
    sensor_msgs::Range message;
    usros::SensorHealth health;
    usros::Level publishedLevel = usros::Level::Ok;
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
};

constexpr std::chrono::seconds kRateWindow{2};

std::vector<Channel> advertiseRanges(ros::NodeHandle& nh, const NodeConfig& config) {
    // Runs in a window: enough of the periodic arrays to span kRateWindow.
    const int window = std::max(5, static_cast<int>(std::ceil(kRateWindow.count() / config.diagnosticPeriod)) + 1);
    std::vector<Channel> channels;
    for (const usros::SensorConfig& s : config.sensors) {
        Channel c;
        c.range = nh.advertise<sensor_msgs::Range>("range/" + s.frameId, 10);
        c.health = usros::SensorHealth(config.warnAfter);
        sensor_msgs::Range& m = c.message;
        m.header.frame_id = s.frameId;
        m.radiation_type = sensor_msgs::Range::ULTRASOUND;
        m.field_of_view = static_cast<float>(config.fieldOfView);
        m.min_range = static_cast<float>(config.minRange);
        m.max_range = static_cast<float>(config.maxRange);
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

// Publishes a cycle's readings and adds them to each sensor's record; whether a
// sensor's level differs from the one last published.
bool publishRanges(const NodeConfig& config, const ultrasound::Group& group, std::vector<Channel>& channels,
                   const std::vector<ultrasound::Reading>& readings, std::chrono::steady_clock::time_point steadyNow) {
    const std::int64_t rosNow = static_cast<std::int64_t>(ros::Time::now().toNSec());
    bool levelChanged = false;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        Channel& c = channels[i];
        ros::Time stamp;
        stamp.fromNSec(static_cast<std::uint64_t>(usros::stampNanos(readings[i].time, steadyNow, rosNow)));
        if (stamp <= c.lastStamp) stamp = c.lastStamp + ros::Duration(0, 1000);  // never backwards on a topic
        c.lastStamp = stamp;
        c.message.header.stamp = stamp;
        c.message.range = usros::rangeValue(readings[i], config.minRange, config.maxRange, config.noEcho);
        c.range.publish(c.message);
        if (!std::isnan(c.message.range)) c.frequency->status->tick();
        const bool away = group.away(i);
        const bool firstUp = !c.everUp && !away;
        c.everUp = c.everUp || !away;
        c.health.add(readings[i], away);
        const usros::SensorConfig& s = config.sensors[i];
        if (firstUp && c.publishedLevel == usros::Level::Error) ROS_INFO("%s: up on %s", s.frameId.c_str(), s.device.c_str());
        if (c.health.level() == c.publishedLevel) continue;
        levelChanged = true;
        if (!c.everUp) continue;  // told at start
        if (c.health.level() == usros::Level::Error)
            ROS_ERROR("%s: line lost on %s; reconnecting in the background", s.frameId.c_str(), s.device.c_str());
        else if (c.publishedLevel == usros::Level::Error && !firstUp)
            ROS_INFO("%s: back on %s", s.frameId.c_str(), s.device.c_str());
    }
    return levelChanged;
}

// Every sensor's status in one array, each level then counting as published.
// `checkRates`: a periodic array, when the rate checks take their measure; an early
// one (a change of level) would cut their window short, so it repeats their last.
void publishDiagnostics(const NodeConfig& config, const ultrasound::Group& group, std::vector<Channel>& channels,
                        const ros::Publisher& diagnostics, const std::string& prefix, bool checkRates) {
    diagnostic_msgs::DiagnosticArray array;
    array.header.stamp = ros::Time::now();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const usros::SensorConfig& sensor = config.sensors[i];
        Channel& c = channels[i];
        diagnostic_msgs::DiagnosticStatus s;
        s.level = static_cast<std::uint8_t>(c.health.level());
        s.name = prefix + sensor.frameId;
        s.hardware_id = sensor.device;
        s.message = c.health.message();
        // The loss itself until the first attempt has failed, then that attempt's error.
        const std::optional<ultrasound::Error> why = group.awayReason(i);
        if (!c.everUp && why) s.message = "waiting for " + sensor.device + ": " + usros::awayWhy(why, sensor.device);
        s.values.push_back(keyValue("position", std::to_string(sensor.position)));
        s.values.push_back(keyValue("device", sensor.device));
        for (const auto& [k, v] : c.health.values()) s.values.push_back(keyValue(k, v));
        if (why) {
            s.values.push_back(keyValue("away reason", why->message));
            s.values.push_back(keyValue("away reason code", ultrasound::errorCodeName(why->code)));
        }
        array.status.push_back(s);
        c.publishedLevel = c.health.level();
        if (config.rate > 0 && checkRates) {
            diagnostic_updater::DiagnosticStatusWrapper f;
            c.frequency->status->run(f);
            f.name = prefix + sensor.frameId + " rate";
            f.hardware_id = sensor.device;
            f.add("topic", c.range.getTopic());
            f.add("counts", "messages with an answer (not NaN)");
            c.frequency->last = f;
        }
        if (config.rate > 0 && c.frequency->last) array.status.push_back(*c.frequency->last);
    }
    diagnostics.publish(array);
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
    using clock = std::chrono::steady_clock;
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

    // `idle` as for publishes().
    void wait(bool idle) {
        if (period_ > clock::duration::zero()) {
            nextCycle_ += period_;
            const auto now = clock::now();
            if (nextCycle_ < now) nextCycle_ = now;  // a late cycle is not made up with a burst
            g_stop.waitUntil(nextCycle_);
        } else if (idle) {
            g_stop.waitUntil(clock::now() + kReturnPoll);  // not a spin through empty cycles
        }
    }

private:
    static clock::duration periodOf(double rate) {
        return rate > 0 ? usros::durationOf(1.0 / rate) : clock::duration::zero();
    }

    clock::duration period_;
    clock::time_point nextCycle_;
    clock::time_point nextIdlePublish_;
};

// The settings dynamic_reconfigure changes: checked on the spinner's thread (a bad
// combination is refused and the request answered with the settings in force),
// taken up by the cycle loop at its next cycle.
class Tuning {
public:
    explicit Tuning(const NodeConfig& start) : accepted_(start) {}

    void reconfigure(ultrasound::UltrasoundConfig& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        NodeConfig next = accepted_;
        next.rate = c.rate;
        next.airTemperature = c.use_air_temperature ? std::optional<double>(c.air_temperature) : std::nullopt;
        next.fieldOfView = c.field_of_view;
        next.minRange = c.min_range;
        next.maxRange = c.max_range;
        const std::optional<usros::NoEcho> noEcho = usros::noEchoFromName(c.no_echo_range);
        std::vector<std::string> problems = usros::validate(next);
        if (!noEcho) problems.push_back("no_echo_range must be inf or max");
        if (problems.empty()) {
            next.noEcho = *noEcho;
            accepted_ = next;
            pending_ = next;
            return;
        }
        for (const std::string& p : problems) ROS_WARN("reconfigure refused: %s", p.c_str());
        c.rate = accepted_.rate;
        c.use_air_temperature = accepted_.airTemperature.has_value();
        if (accepted_.airTemperature) c.air_temperature = *accepted_.airTemperature;
        c.field_of_view = accepted_.fieldOfView;
        c.min_range = accepted_.minRange;
        c.max_range = accepted_.maxRange;
        c.no_echo_range = accepted_.noEcho == usros::NoEcho::Max ? "max" : "inf";
    }

    std::optional<NodeConfig> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<NodeConfig> next;
        next.swap(pending_);
        return next;
    }

private:
    std::mutex mutex_;
    NodeConfig accepted_;
    std::optional<NodeConfig> pending_;
};

// A change of settings, at the start of a cycle.
void retune(const NodeConfig& next, NodeConfig& live, ultrasound::Group& group, std::vector<Channel>& channels, Pacer& pacer) {
    if (next.rate != live.rate) {
        pacer.setRate(next.rate);
        for (Channel& c : channels) {
            c.frequency->min = c.frequency->max = next.rate;
            c.frequency->status->clear();
            c.frequency->last.reset();
        }
        ROS_INFO("rate now %g Hz", next.rate);
    }
    if (next.airTemperature != live.airTemperature) setAirTemperature(group, next.airTemperature);
    for (Channel& c : channels) {
        c.message.field_of_view = static_cast<float>(next.fieldOfView);
        c.message.min_range = static_cast<float>(next.minRange);
        c.message.max_range = static_cast<float>(next.maxRange);
    }
    live = next;
}

// Brings the sensors up and publishes until shutdown; the exit status.
int run() {
    ros::NodeHandle nh;
    ros::NodeHandle pnh("~");
    std::optional<NodeConfig> config = configuration(pnh);
    if (!config) return 1;
    bool cancelled = false;
    // Destroyed on the way out, it ends a reconnection under way (its cancel) and joins it.
    const std::unique_ptr<ultrasound::Group> group = bringUp(*config, cancelled);
    if (!group) return cancelled ? 0 : 1;

    std::vector<Channel> channels = advertiseRanges(nh, *config);
    ros::Publisher diagnostics = nh.advertise<diagnostic_msgs::DiagnosticArray>("/diagnostics", 10);
    const std::string prefix = diagnosticPrefix();
    // The watch's timer runs on the spinner's thread, so a slow master never delays a cycle.
    ros::AsyncSpinner spinner(1);
    spinner.start();
    // The server starts from the parameters: a temperature given means the switch is on.
    if (config->airTemperature && !pnh.hasParam("use_air_temperature")) pnh.setParam("use_air_temperature", true);
    Tuning tuning(*config);
    dynamic_reconfigure::Server<ultrasound::UltrasoundConfig> reconfigure(pnh);
    reconfigure.setCallback([&tuning](ultrasound::UltrasoundConfig& c, std::uint32_t) { tuning.reconfigure(c); });
    // roscpp's logger services and dynamic_reconfigure's.
    MasterWatch watch(
        nh, {pnh.resolveName("get_loggers"), pnh.resolveName("set_logger_level"), pnh.resolveName("set_parameters")},
        1.0);

    char rate[32] = "the cycle's own rate";
    if (config->rate > 0) std::snprintf(rate, sizeof rate, "%g Hz", config->rate);
    ROS_INFO("publishing %zu ranges on %s/<frame_id> at %s", channels.size(), nh.resolveName("range").c_str(), rate);

    using clock = std::chrono::steady_clock;
    const clock::duration diagnosticPeriod = usros::durationOf(config->diagnosticPeriod);
    Pacer pacer(config->rate);
    auto nextDiagnostics = clock::now();
    // The rate checks' windows span at least kRateWindow: over a shorter one a message
    // more or less is more than their 10 % tolerance.
    const auto checkRatesFrom = nextDiagnostics + std::max<clock::duration>(diagnosticPeriod, kRateWindow);
    while (running()) {
        if (std::optional<NodeConfig> next = tuning.take()) retune(*next, *config, *group, channels, pacer);
        const bool awayBefore = everyAway(*group);
        const std::vector<ultrasound::Reading> readings = group->measure();
        const auto steadyNow = clock::now();
        const bool idle = awayBefore && everyAway(*group);
        bool levelChanged = false;
        if (pacer.publishes(idle, steadyNow)) levelChanged = publishRanges(*config, *group, channels, readings, steadyNow);
        if (levelChanged || steadyNow >= nextDiagnostics) {
            const bool periodic = steadyNow >= nextDiagnostics && steadyNow >= checkRatesFrom;
            publishDiagnostics(*config, *group, channels, diagnostics, prefix, periodic);
            nextDiagnostics = steadyNow + diagnosticPeriod;
        }
        pacer.wait(idle);
    }
    g_stop.request();  // ROS may be ending without a request of ours: the watch ends too
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ros::init(argc, argv, "ultrasound", ros::init_options::NoSigintHandler);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);  // roslaunch escalates to SIGTERM
    ros::start();  // before the node handles: the shutdown handler is bound on a started node
    takeShutdownRequests();
    routeLibraryLines();
    int status = 0;
    {
        ShutdownWatch watch;
        status = run();  // the sensors are closed and the group's reconnections joined here
    }
    ros::shutdown();  // the node handles did not start ROS, so they do not end it
    ultrasound::Log::setHandler({});
    return status;
}
