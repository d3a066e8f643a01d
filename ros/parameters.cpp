#include "parameters.h"

#include <ros/ros.h>

#include <string>
#include <vector>

namespace usros {

namespace {

using Problems = std::vector<std::string>;
using XmlRpc::XmlRpcValue;

constexpr const char* kNoEchoWords = "no_echo_range must be inf or max";

// One sensor from the command line: _device:=PATH [_position:=P] [_frame_id:=NAME].
SensorConfig commandLineSensor(const ros::NodeHandle& pnh, Problems& problems) {
    SensorConfig s;
    s.frameId = "ultrasound";
    if (!pnh.getParam("device", s.device)) problems.push_back("device must be a string");
    if (pnh.hasParam("position") && !pnh.getParam("position", s.position)) problems.push_back("position must be an integer");
    if (pnh.hasParam("frame_id") && !pnh.getParam("frame_id", s.frameId)) problems.push_back("frame_id must be a string");
    return s;
}

// A settings parameter, `name` as the FATAL line names it; nothing after a problem.
std::optional<ultrasound::Settings> readSettingsList(XmlRpcValue& value, const std::string& name, Problems& problems) {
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

// Entry `at` of ~sensors; nothing when it is no {position, device, frame_id}.
std::optional<SensorConfig> listedSensor(XmlRpcValue& item, const std::string& at, Problems& problems) {
    if (item.getType() != XmlRpcValue::TypeStruct || !item.hasMember("position") || !item.hasMember("device") ||
        !item.hasMember("frame_id")) {
        problems.push_back(at + "must have position, device and frame_id");
        return std::nullopt;
    }
    SensorConfig s;
    if (item["position"].getType() == XmlRpcValue::TypeInt) s.position = static_cast<int>(item["position"]);
    else problems.push_back(at + "position must be an integer");
    if (item["device"].getType() == XmlRpcValue::TypeString) s.device = static_cast<std::string>(item["device"]);
    else problems.push_back(at + "device must be a string");
    if (item["frame_id"].getType() == XmlRpcValue::TypeString) s.frameId = static_cast<std::string>(item["frame_id"]);
    else problems.push_back(at + "frame_id must be a string");
    if (item.hasMember("settings")) s.settings = readSettingsList(item["settings"], at + "settings", problems);
    return s;
}

// ~sensors, or ~device for one sensor, not both.
std::vector<SensorConfig> readSensors(const ros::NodeHandle& pnh, Problems& problems) {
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
        const std::optional<NoEcho> e = pnh.getParam("no_echo_range", word) ? noEchoFromName(word) : std::nullopt;
        if (e) c.noEcho = *e;
        else problems.push_back(kNoEchoWords);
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
    XmlRpcValue settings;
    if (pnh.getParam("settings", settings)) c.settings = readSettingsList(settings, "settings", problems);
}

}  // namespace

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

void Tuning::reconfigure(ultrasound::UltrasoundConfig& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    NodeConfig next = accepted_;
    next.rate = c.rate;
    next.airTemperature = c.use_air_temperature ? std::optional<double>(c.air_temperature) : std::nullopt;
    next.fieldOfView = c.field_of_view;
    next.minRange = c.min_range;
    next.maxRange = c.max_range;
    const std::optional<NoEcho> noEcho = noEchoFromName(c.no_echo_range);
    std::vector<std::string> problems = validate(next);
    if (!noEcho) problems.push_back(kNoEchoWords);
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
    c.no_echo_range = accepted_.noEcho == NoEcho::Max ? "max" : "inf";
}

std::optional<NodeConfig> Tuning::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<NodeConfig> next;
    next.swap(pending_);
    return next;
}

}  // namespace usros
