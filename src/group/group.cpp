// A group's members: brought up together, taken out of the cycle when their line is
// lost and let back in when they are up again.
#include <thread>

#include "group.h"
#include "log.h"
#include "reconnection.h"

namespace uscore {

namespace {
std::string aboutSensor(const Sensor& s) { return "sensor " + std::to_string(s.position()) + " on " + s.device(); }

// Each sensor has its own line, so bringing them up side by side changes nothing on
// any wire; it only saves the sum of their bring-ups.
std::vector<char> bringUpAll(const std::vector<Sensor*>& sensors, const std::vector<std::string>& devices,
                             const ultrasound::Options& options, std::vector<ultrasound::Error>& why) {
    const std::size_t n = sensors.size();
    std::vector<char> up(n);  // not vector<bool>: each thread writes its own element
    why.assign(n, {});
    std::vector<std::jthread> threads;
    threads.reserve(n);
    const bool quiet = uslog::Quiet::active();
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i, quiet] {
            const uslog::Quiet voice(quiet);
            up[i] = sensors[i]->bringUpOn(devices[i], options, &why[i]);
        });
    return up;  // the threads are joined first
}
}  // namespace

Group::Group(std::vector<Sensor*> sensors)
    : sensors_(std::move(sensors)), distances_(sensors_.size(), 0.0), valid_(sensors_.size(), false) {}

Group::~Group() = default;  // the reconnection, declared last, ends first

std::unique_ptr<Group> Group::connect(std::vector<Sensor*> sensors, const std::vector<std::string>& devices,
                                      const ultrasound::Options& options, ultrasound::Error* error) {
    std::vector<ultrasound::Error> why;
    const std::vector<char> up = bringUpAll(sensors, devices, options, why);
    for (std::size_t i = 0; i < up.size() && options.requireAll; ++i) {
        if (up[i]) continue;
        if (error) {
            *error = why[i];
            // The sensor's own message names its device.
            error->message = "sensor " + std::to_string(i) + " (position " + std::to_string(sensors[i]->position()) +
                             "): " + why[i].message;
        }
        return nullptr;  // and the sensors that did come up are released by their owner
    }
    auto group = std::make_unique<Group>(std::move(sensors));
    if (options.autoReconnect) group->reconnection_ = std::make_unique<Reconnection>(group->sensors_, options);
    for (std::size_t i = 0; i < up.size(); ++i)
        if (!up[i]) group->startAway(i, why[i], options.autoReconnect, options.retryEvery);
    return group;
}

// Away from the start, as if its line had been lost: told once, tried every retryEvery.
void Group::startAway(std::size_t i, const ultrasound::Error& why, bool autoReconnect, std::chrono::milliseconds every) {
    const Sensor& s = *sensors_[i];
    const bool named = !s.device().empty() && why.message.find(s.device()) != std::string::npos;
    uslog::line("[ERROR] sensor " + std::to_string(s.position()) + (named ? "" : " on " + s.device()) + ": " +
                    why.message +
                    (autoReconnect ? "; trying again every " + uslog::seconds(every) + " s" : std::string()),
                s.device());
    if (reconnection_) reconnection_->start(i, *sensors_[i], why, false);
}

void Group::setReconnection(const ultrasound::Options& options) {
    if (reconnection_) {
        // Its attempts end here (the threads read their options unlocked, so they are
        // never changed under them). A member that was away is closed: the next cycle
        // finds it lost and sends it away again; one that is back rejoins now.
        std::vector<std::optional<double>> temperatures;
        for (auto& m : reconnection_->members) temperatures.push_back(m->airTemperature);
        reconnection_.reset();
        for (std::size_t i = 0; i < sensors_.size(); ++i)
            if (temperatures[i]) sensors_[i]->setAirTemperature(*temperatures[i]);
    }
    if (options.autoReconnect) reconnection_ = std::make_unique<Reconnection>(sensors_, options);
}

void Group::setAutoReconnect(bool on, std::chrono::milliseconds retryEvery) {
    ultrasound::Options o;
    o.autoReconnect = on;
    o.retryEvery = retryEvery;
    setReconnection(o);
}

bool Group::away(std::size_t i) const {
    return reconnection_ && reconnection_->state(i) == Reconnection::State::Away;
}

std::optional<ultrasound::Error> Group::awayReason(std::size_t i) const {
    if (!away(i)) return std::nullopt;
    return reconnection_->reason(i);  // the worker may have just ended: then it is back
}

// Between cycles: a member that is back rejoins, with its speed of sound (or the air
// temperature the group was given meanwhile).
void Group::takeBack() {
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        if (reconnection_->state(i) != Reconnection::State::Back) continue;
        Reconnection::Member& m = *reconnection_->members[i];
        reconnection_->finish(i);
        if (m.airTemperature) sensors_[i]->setAirTemperature(*m.airTemperature);
        m.airTemperature.reset();
        const double awayFor = std::chrono::duration<double>(Reconnection::Clock::now() - m.lostAt).count();
        uslog::line(aboutSensor(*sensors_[i]) + ": back after " + uslog::seconds(awayFor) + " s", sensors_[i]->device());
    }
}

void Group::sendAway(std::size_t i, const ultrasound::Error& why) {
    uslog::line(aboutSensor(*sensors_[i]) + ": line lost, reconnecting every " +
                    uslog::seconds(reconnection_->options.retryEvery) + " s",
                sensors_[i]->device());
    reconnection_->start(i, *sensors_[i], why, true);
}

bool Group::setAirTemperature(double celsius) {
    if (!acceptAirTemperature(celsius, {})) return false;
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        if (!away(i)) {
            sensors_[i]->setAirTemperature(celsius);
            continue;
        }
        reconnection_->members[i]->airTemperature = celsius;  // its bring-up owns it now
    }
    return true;
}

}  // namespace uscore
