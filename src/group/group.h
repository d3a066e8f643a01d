// Several sensors measured in one staggered cycle, and members brought back in the
// background after their line was lost. Both public group classes are thin layers
// over it. The group borrows its sensors: they outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor.h"
#include "ultrasound/ultrasound.h"

namespace uscore {

// Why `sets` cannot be the schedule `firing` of a group of `n`, if they cannot.
std::optional<std::string> firingFault(ultrasound::Firing firing, const ultrasound::FiringSets& sets, std::size_t n);

class Group {
public:
    explicit Group(std::vector<Sensor*> sensors);
    ~Group();  // ends any reconnection first
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Brings `sensors` (unopened) up on their devices, one thread per line, and makes
    // their group: nullptr and the failing member's error when one fails and
    // options.requireAll; else those that failed start away.
    static std::unique_ptr<Group> connect(std::vector<Sensor*> sensors, const std::vector<std::string>& devices,
                                          const ultrasound::Options& options, ultrasound::Error* error);

    // One cycle: a reading per member, in order.
    std::vector<ultrasound::Reading> cycle();
    // How far each member hears in the cycle.
    std::vector<ultrasound::Reach> reach() const;
    // Each member's last distance kept (a member without a reply keeps its earlier one),
    // and whether its last collection was good.
    const std::vector<double>& distances() const { return distances_; }
    const std::vector<bool>& valid() const { return valid_; }

    std::size_t size() const { return sensors_.size(); }
    Sensor& sensor(std::size_t i) { return *sensors_.at(i); }
    bool away(std::size_t i) const;
    std::optional<ultrasound::Error> awayReason(std::size_t i) const;
    void setReconnection(const ultrasound::Options& options);
    void setAutoReconnect(bool on, std::chrono::milliseconds retryEvery);  // the default options but these
    bool setAirTemperature(double celsius);  // false unless a valid air temperature
    // The schedule of the cycles to come; the reason when `sets` do not fit the group.
    std::optional<std::string> setFiring(ultrasound::Firing firing, const ultrasound::FiringSets& sets);
    ultrasound::Firing firing() const { return firing_; }
    ultrasound::FiringSets firingSets() const;

private:
    struct Reconnection;  // the members' background bring-ups
    void startAway(std::size_t i, const ultrasound::Error& why, bool autoReconnect, std::chrono::milliseconds every);
    void takeBack();
    void sendAway(std::size_t i, const ultrasound::Error& why);
    // The members that take part in this cycle: at home with their port open.
    std::size_t leaveOut(std::vector<Sensor::Measurement>& m);
    // The rounds of one set of members; `staggered`: as the staggered cycle has always
    // run them, its second round's pause kept even when nobody fires in it.
    void runRounds(std::vector<Sensor::Measurement>& m, const std::vector<std::size_t>& set, bool staggered);

    std::vector<Sensor*> sensors_;
    std::vector<double> distances_;
    std::vector<bool> valid_;
    ultrasound::Firing firing_ = ultrasound::Firing::Staggered;
    ultrasound::FiringSets sets_;  // for Firing::Sets
    std::unique_ptr<Reconnection> reconnection_;  // null: no member is ever taken out
};

}  // namespace uscore
