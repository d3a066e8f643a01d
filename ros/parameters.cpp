/*
 * Reads the node's parameters into a checked NodeConfig at the start, and applies
 * dynamic_reconfigure requests while the node runs. The readers check types and gather their
 * problems in one list; validate() judges the values only if that list is empty, and any problem
 * means no configuration. A later request is built on accepted_, validated and, if its firing
 * differs, tried on the group before it is accepted. mutex_ guards what reconfigure() shares with
 * the measuring thread, which answers firing requests and collects accepted changes through
 * take(); close() releases a request still waiting.
 */
#include "parameters.h"

#include <ros/ros.h>

#include <string>
#include <vector>

namespace usros {

namespace {

using Problems = std::vector<std::string>;
using XmlRpc::XmlRpcValue;

// Shared by the start-up reader and reconfigure(), so both refuse a bad word in the same terms.
constexpr const char* kNoEchoWords = "no_echo_range must be inf or max";

constexpr const char* kFiringSetsWords =
    "firing_sets must be a list of lists of sensor indices, as [[0, 2], [1, 3]], or a string, as \"0,2/1,3\"";

// ~firing_sets: a list of lists, or the string dynamic_reconfigure leaves on the server.
ultrasound::FiringSets readFiringSets(XmlRpcValue& value, Problems& problems) {
    if (value.getType() == XmlRpcValue::TypeString) {
        std::string problem;
        if (auto sets = parseFiringSets(static_cast<std::string>(value), &problem)) return *sets;
        problems.push_back("firing_sets" + problem);
        return {};
    }
    // [[0, 2], [1, 3]] becomes {{0, 2}, {1, 3}}, and an empty inner list stays as an empty set.
    // The first item of a wrong type clears `ok`, which ends both loops, and the partial result is
    // dropped. Whether an index names an existing sensor is not checked here.
    ultrasound::FiringSets sets;
    bool ok = value.getType() == XmlRpcValue::TypeArray;
    for (int k = 0; ok && k < value.size(); ++k) {
        XmlRpcValue& set = value[k];
        ok = set.getType() == XmlRpcValue::TypeArray;
        sets.emplace_back();
        for (int j = 0; ok && j < set.size(); ++j) {
            // The type is tested first because XmlRpcValue throws when cast to a type it does not
            // hold. The sign is tested before the conversion to size_t, where -1 would become a
            // huge index.
            ok = set[j].getType() == XmlRpcValue::TypeInt && static_cast<int>(set[j]) >= 0;
            if (ok) sets.back().push_back(static_cast<std::size_t>(static_cast<int>(set[j])));
        }
    }
    if (!ok) problems.push_back(kFiringSetsWords);
    return ok ? sets : ultrasound::FiringSets{};
}

// One sensor from the command line: _device:=PATH [_position:=P] [_frame_id:=NAME].
SensorConfig commandLineSensor(const ros::NodeHandle& pnh, Problems& problems) {
    // Position stays 0 and the frame \"ultrasound\" unless given. The caller has already found
    // ~device set, so a failed getParam on it means a wrong type, not an absence.
    SensorConfig s;
    s.frameId = "ultrasound";
    if (!pnh.getParam("device", s.device)) problems.push_back("device must be a string");
    if (pnh.hasParam("position") && !pnh.getParam("position", s.position)) problems.push_back("position must be an integer");
    if (pnh.hasParam("frame_id") && !pnh.getParam("frame_id", s.frameId)) problems.push_back("frame_id must be a string");
    return s;
}

// A settings parameter, `name` as the FATAL line names it; nothing after a problem.
std::optional<ultrasound::Settings> readSettingsList(XmlRpcValue& value, const std::string& name, Problems& problems) {
    // An item that is no integer is kept as an empty entry rather than skipped, so
    // settingsFromItems sees the list at its true length with each item at its own index.
    SettingsItems items;
    if (value.getType() == XmlRpcValue::TypeArray) {
        for (int i = 0; i < value.size(); ++i)
            items.push_back(value[i].getType() == XmlRpcValue::TypeInt
                                ? std::optional<long long>(static_cast<int>(value[i]))
                                : std::nullopt);
    }
    std::string problem;
    std::optional<ultrasound::Settings> s;
    if (value.getType() != XmlRpcValue::TypeArray)
        problem = " must be a list of " + std::to_string(ultrasound::Settings::kSize) + " integers 0-255";
    else
        s = settingsFromItems(items, &problem);
    if (!s) problems.push_back(name + problem);
    return s;
}

// A sensor's pose, `name` as the FATAL line names it; nothing after a problem.
std::optional<Pose> readPose(XmlRpcValue& value, const std::string& name, Problems& problems) {
    if (value.getType() != XmlRpcValue::TypeArray) {
        problems.push_back(name + kPoseWords);
        return std::nullopt;
    }
    // YAML gives [1, 0, 0.2, 0, 0, 0] as a mix of integers and doubles, and XmlRpcValue does not
    // convert between them on a cast, so each type has its own branch.
    PoseItems items;
    for (int i = 0; i < value.size(); ++i) {
        XmlRpcValue& v = value[i];
        if (v.getType() == XmlRpcValue::TypeDouble) items.push_back(static_cast<double>(v));
        else if (v.getType() == XmlRpcValue::TypeInt) items.push_back(static_cast<int>(v));
        else items.push_back(std::nullopt);
    }
    std::string problem;
    std::optional<Pose> pose = poseFromItems(items, &problem);
    if (!pose) problems.push_back(name + problem);
    return pose;
}

// Entry `at` of ~sensors; nothing when it is no {position, device, frame_id}.
std::optional<SensorConfig> listedSensor(XmlRpcValue& item, const std::string& at, Problems& problems) {
    // hasMember comes before any item["..."], since indexing a struct by a name it lacks would add
    // an empty member to it.
    if (item.getType() != XmlRpcValue::TypeStruct || !item.hasMember("position") || !item.hasMember("device") ||
        !item.hasMember("frame_id")) {
        problems.push_back(at + "must have position, device and frame_id");
        return std::nullopt;
    }
    // From here a bad member leaves its default in `s` and adds a problem, and reading goes on, so
    // one start reports everything wrong with the entry. The defaults are never used, because
    // configuration() returns nothing once there is a problem.
    SensorConfig s;
    if (item["position"].getType() == XmlRpcValue::TypeInt) s.position = static_cast<int>(item["position"]);
    else problems.push_back(at + "position must be an integer");
    if (item["device"].getType() == XmlRpcValue::TypeString) s.device = static_cast<std::string>(item["device"]);
    else problems.push_back(at + "device must be a string");
    if (item["frame_id"].getType() == XmlRpcValue::TypeString) s.frameId = static_cast<std::string>(item["frame_id"]);
    else problems.push_back(at + "frame_id must be a string");
    if (item.hasMember("settings")) s.settings = readSettingsList(item["settings"], at + "settings", problems);
    if (item.hasMember("pose")) {
        // Named by its frame too: a list of sensors is read by their frames.
        const std::string name = s.frameId.empty() ? at + "pose" : at + "pose of " + s.frameId;
        // The name reads, for the second entry, "sensors[1]: pose of sonar_left", and readPose
        // appends what is wrong with it.
        if (std::optional<Pose> pose = readPose(item["pose"], name, problems)) s.pose = *pose;
    }
    return s;
}

// ~sensors, or ~device for one sensor, not both.
std::vector<SensorConfig> readSensors(const ros::NodeHandle& pnh, Problems& problems) {
    // An entry that listedSensor rejects is left out, but messages use the index in the
    // parameter's own list, so they still point at the right entry. An empty list adds no problem
    // here and goes on to validate().
    std::vector<SensorConfig> sensors;
    XmlRpcValue list;
    const bool one = pnh.hasParam("device");
    if (one && pnh.hasParam("sensors")) {
        problems.push_back("sensors and device: give a list of sensors or one device, not both");
    } else if (one) {
        sensors.push_back(commandLineSensor(pnh, problems));
    } else if (!pnh.getParam("sensors", list)) {
        problems.push_back("sensors: parameter " + pnh.resolveName("sensors") + " is not set (or " +
                           pnh.resolveName("device") + " for one sensor)");
    } else if (list.getType() != XmlRpcValue::TypeArray) {
        problems.push_back("sensors: must be a list of {position, device, frame_id}");
    } else {
        for (int i = 0; i < list.size(); ++i)
            if (auto s = listedSensor(list[i], "sensors[" + std::to_string(i) + "]: ", problems)) sensors.push_back(*s);
    }
    return sensors;
}

// Every other parameter, into `c`.
void readSettings(const ros::NodeHandle& pnh, NodeConfig& c, Problems& problems) {
    // Numbers may be written as integers in YAML; getParam for double accepts both.
    auto number = [&](const char* name, double& into) {
        // getParam returns false both for an absent parameter and for one of the wrong type.
        // Asking hasParam first tells them apart: absent keeps the default, a wrong type is a
        // problem. The other readers below follow the same pattern.
        if (!pnh.hasParam(name)) return;
        if (!pnh.getParam(name, into)) problems.push_back(std::string(name) + " must be a number");
    };
    if (pnh.hasParam("base_frame") && !pnh.getParam("base_frame", c.baseFrame))
        problems.push_back("base_frame must be a string");
    number("rate", c.rate);
    number("field_of_view", c.fieldOfView);
    number("min_range", c.minRange);
    number("max_range", c.maxRange);
    number("connect_timeout", c.connectTimeout);
    number("diagnostic_period", c.diagnosticPeriod);
    number("retry_period", c.retryPeriod);
    if (pnh.hasParam("no_echo_range")) {
        std::string word;
        // A value that is no string and an unknown word both end as nullopt, so they share one
        // message.
        const std::optional<NoEcho> e = pnh.getParam("no_echo_range", word) ? noEchoFromName(word) : std::nullopt;
        if (e) c.noEcho = *e;
        else problems.push_back(kNoEchoWords);
    }
    if (pnh.hasParam("firing")) {
        std::string word;
        const std::optional<Schedule> f = pnh.getParam("firing", word) ? scheduleFromName(word) : std::nullopt;
        if (f) c.firing.schedule = *f;
        else problems.push_back(kScheduleWords);
    }
    XmlRpcValue sets;
    // Read into an XmlRpcValue, which takes a value of any type, so false means only that the
    // parameter is not set. The sets are kept whatever ~firing says.
    if (pnh.getParam("firing_sets", sets)) c.firing.sets = readFiringSets(sets, problems);
    if (pnh.hasParam("wait_for_devices") && !pnh.getParam("wait_for_devices", c.waitForDevices))
        problems.push_back("wait_for_devices must be true or false");
    if (pnh.hasParam("air_temperature")) {
        // The optional is filled only when the parameter exists; without it the library's default
        // speed of sound applies. After a wrong type the 0 is stored too, but the problem keeps it
        // from being used.
        double t = 0;
        number("air_temperature", t);
        c.airTemperature = t;
    }
    if (pnh.hasParam("warn_after") && !pnh.getParam("warn_after", c.warnAfter))
        problems.push_back("warn_after must be an integer");
    XmlRpcValue settings;
    if (pnh.getParam("settings", settings)) c.settings = readSettingsList(settings, "settings", problems);
}

}  // namespace

// Returns nothing after logging each problem as FATAL; ending the node is left to the caller.
// validate() is skipped after a type problem because the config then holds defaults in place of
// what was given, and would be judged on values nobody set.
std::optional<NodeConfig> configuration(const ros::NodeHandle& pnh) {
    std::vector<std::string> problems;
    NodeConfig config;
    config.sensors = readSensors(pnh, problems);
    readSettings(pnh, config, problems);
    // Values are judged once their types are right.
    if (problems.empty()) problems = validate(config);
    if (problems.empty()) return config;
    for (const std::string& p : problems) ROS_FATAL("parameter %s", p.c_str());
    return std::nullopt;
}

// The result is the reason for a refusal, so nullopt means the group took the schedule. The plan
// is worked out for the group's own number of members.
std::optional<std::string> applyFiring(ultrasound::Group& group, const FiringConfig& firing) {
    const FiringPlan plan = firingPlan(firing, group.size());
    ultrasound::Error error;
    if (group.setFiring(plan.firing, plan.sets, &error)) return std::nullopt;
    return error.message;
}

// Expects `lock` to hold mutex_. The firing is applied at once on the measuring thread; from any
// other thread the request is left in asked_ and the call blocks until take() answers or close()
// is called. Returns the reason for a refusal, nullopt when the firing is in force.
std::optional<std::string> Tuning::tryFiring(const NodeConfig& next, std::unique_lock<std::mutex>& lock) {
    // The server's first call comes from the thread that measures, before its cycles.
    if (std::this_thread::get_id() == measuring_) {
        // Waiting here would never end, since take() is called by this same thread.
        std::optional<std::string> why = applyFiring(group_, next.firing);
        if (!why) pending_ = next;
        return why;
    }
    if (closed_) return std::string("the node is ending");
    asked_ = next;
    // Cleared before the wait, because the predicate accepts any verdict as the answer to this
    // request. The wait releases mutex_, without which take() could not get in to answer.
    verdict_.reset();
    answered_.wait(lock, [this] { return verdict_.has_value() || closed_; });
    if (!verdict_) {
        // Withdrawn, so that a later take() cannot apply a firing whose caller was told it was
        // refused. A verdict that arrived before the closing is still returned.
        asked_.reset();
        return std::string("the node is ending");
    }
    std::optional<std::string> why = *verdict_;
    verdict_.reset();
    return why;
}

// Needed once take() will no longer be called, or a waiting reconfigure() would block for good.
// The flag is set under mutex_ so that a waiter cannot miss it between testing its predicate and
// going to sleep.
void Tuning::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    answered_.notify_all();
}

void Tuning::reconfigure(ultrasound_driver::UltrasoundConfig& c) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Starting from accepted_ keeps what the form does not carry, such as the sensors and the
    // time-outs.
    NodeConfig next = accepted_;
    next.rate = c.rate;
    // The form's temperature counts only with use_air_temperature set; otherwise the default speed
    // of sound applies.
    next.airTemperature = c.use_air_temperature ? std::optional<double>(c.air_temperature) : std::nullopt;
    next.fieldOfView = c.field_of_view;
    next.minRange = c.min_range;
    next.maxRange = c.max_range;
    const std::optional<NoEcho> noEcho = noEchoFromName(c.no_echo_range);
    std::vector<std::string> problems;
    if (noEcho) next.noEcho = *noEcho;
    else problems.push_back(kNoEchoWords);
    // The field stays in the form whatever the schedule; only sets reads it. A word or
    // text refused leaves the schedule in force in `next`, so validate() says nothing more.
    const std::optional<Schedule> schedule = scheduleFromName(c.firing);
    std::string problem;
    if (!schedule) {
        problems.push_back(kScheduleWords);
    } else if (*schedule != Schedule::Sets) {
        next.firing = {*schedule, {}};
    } else if (const std::optional<ultrasound::FiringSets> sets = parseFiringSets(c.firing_sets, &problem)) {
        next.firing = {*schedule, *sets};
    } else {
        problems.push_back("firing_sets" + problem);
    }
    for (std::string& p : validate(next)) problems.push_back(std::move(p));
    // Tried last and only when everything else has passed, because it changes the running group: a
    // request refused for its rate must not leave a new schedule behind. An unchanged firing is
    // not tried, so a change of rate alone does not wait for the measuring thread.
    if (problems.empty() && next.firing != accepted_.firing)
        if (const std::optional<std::string> why = tryFiring(next, lock)) problems.push_back("firing_sets: " + *why);
    if (problems.empty()) {
        if (next.firing != accepted_.firing)
            ROS_INFO("firing now %s%s%s", scheduleName(next.firing.schedule), next.firing.sets.empty() ? "" : " ",
                     firingSetsText(next.firing.sets).c_str());
        accepted_ = next;
        pending_ = next;  // again if take() set it with its schedule: the same settings
        // The form gets back the text of the sets as accepted, not as typed.
        c.firing_sets = firingSetsText(next.firing.sets);
        return;
    }
    for (const std::string& p : problems) ROS_WARN("reconfigure refused: %s", p.c_str());
    // The server shows what the callback leaves in `c`, so a refused request puts the accepted
    // values back in the form. One bad field refuses the whole request.
    c.rate = accepted_.rate;
    c.use_air_temperature = accepted_.airTemperature.has_value();
    // With no temperature accepted there is none to restore, so the form keeps the number it sent,
    // with its switch off.
    if (accepted_.airTemperature) c.air_temperature = *accepted_.airTemperature;
    c.field_of_view = accepted_.fieldOfView;
    c.min_range = accepted_.minRange;
    c.max_range = accepted_.maxRange;
    c.no_echo_range = accepted_.noEcho == NoEcho::Max ? "max" : "inf";
    c.firing = scheduleName(accepted_.firing.schedule);
    c.firing_sets = firingSetsText(accepted_.firing.sets);
}

// For the measuring thread to call: settles a firing request waiting in asked_, then hands over
// the configuration to use from now on, or nothing when none has changed since the last call.
std::optional<NodeConfig> Tuning::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (asked_) {
        // verdict_ is an optional within an optional: the outer one says that an answer exists,
        // the inner one holds the reason for a refusal. An accepted firing is thus a filled
        // verdict_ with an empty inside, which is what !*verdict_ tests.
        verdict_ = applyFiring(group_, asked_->firing);
        // In force from the next cycle, with the rest of its request.
        if (!*verdict_) pending_ = *asked_;
        asked_.reset();
        answered_.notify_all();
    }
    std::optional<NodeConfig> next;
    // Swapped with an empty optional so that each change is handed over once. A plain move would
    // leave pending_ engaged with a moved-from configuration, which the next call would return.
    next.swap(pending_);
    return next;
}

}  // namespace usros
