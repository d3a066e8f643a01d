// ultrasound group: several sensors in cycles, fired as --firing says.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firing.h"
#include "run.h"
#include "tool.h"

namespace ustool {

namespace {

// Each try of a group's background reconnection is bounded: by --timeout, else this.
constexpr double kGroupRetryTimeoutS = 5.0;
// How often a group with every member away is looked at: a member that is back
// rejoins at the start of the next cycle.
constexpr double kAwayPollMs = 100;

class Group : public Command {
public:
    CLI::App* add(CLI::App& app, uscli::Arguments& args) override {
        auto* cmd = app.add_subcommand("group", "measure several sensors in cycles, fired as --firing says");
        args.takes(cmd->add_option("-s,--sensor", texts_,
                                   "P or P:DEVICE, once per sensor, in order (P alone: the position's own device)")
                       ->type_name("P[:PATH]")
                       ->required(),
                   "group", "P or P:DEVICE, with P " + positionWords() + ", once per sensor", isSensor);
        addFiringOption(cmd, firingText_, args, "group");
        addRunOptions(cmd, o_, args);
        return cmd;
    }
    void check() override;
    int run() override;

private:
    // The --sensor that gave `device`, for a refusal that names the device.
    std::string textOf(const std::string& device) const {
        for (std::size_t i = 0; i < specs_.size(); ++i)
            if (specs_[i].device == device) return texts_[i];
        return texts_.front();
    }

    // The schedule of --firing for this many sensors; throws uscli::BadArgument for
    // sets the library would refuse.
    void checkFiring();

    RunOptions o_;
    std::vector<std::string> texts_;
    std::vector<SensorSpec> specs_;
    std::string firingText_ = "staggered";
    ultrasound::Firing firing_ = ultrasound::Firing::Staggered;
    ultrasound::FiringSets sets_;
};

void Group::checkFiring() {
    const FiringChoice c = firingFor(firingText_, specs_.size());
    firing_ = c.firing;
    sets_ = c.sets;
}

// Every sensor with its device or every one with its position's own. A number that
// is no position is left to the library to refuse.
void Group::check() {
    for (const auto& t : texts_) specs_.push_back(parseSensor(t));  // checked by the option
    const bool ownDevices = specs_.front().device.empty();
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        SensorSpec& s = specs_[i];
        if (s.device.empty() != ownDevices)
            throw uscli::BadArgument{"--sensor", "got '" + texts_[i] + "' after '" + texts_.front() +
                                                     "', takes a device for every sensor or for none"};
        if (!ownDevices) continue;
        s.device = ultrasound::defaultDevice(s.position);
        if (s.device.empty() && isPosition(s.position))
            throw uscli::BadArgument{"--sensor", "got '" + texts_[i] + "', but position " + std::to_string(s.position) +
                                                     " has no device of its own (" + ownDeviceWords(false) +
                                                     " have one): takes " + std::to_string(s.position) + ":DEVICE"};
    }
    checkFiring();
    loadSettings(o_);
}

int Group::run() {
    std::vector<std::string> devices;
    std::vector<ultrasound::Member> members;
    for (const auto& s : specs_) {
        devices.push_back(s.device);
        members.push_back({s.position, s.device});
    }
    LibraryLines lines(o_.verbosity(), static_cast<int>(specs_.size()), devices);
    stopOnSignals();
    // Side by side, one thread per line: a group is up in about the time of one sensor.
    ultrasound::Error error;
    const std::unique_ptr<ultrasound::Group> group =
        ultrasound::Group::connectWith(members, o_.settingsList(), bringUpOptions(o_.bringUpTimeoutS(), o_.burn()), &error);
    lines.bringUpEnded(group ? nullptr : &error);
    if (!group && error.code == ultrasound::ErrorCode::BadArgument)
        throw refusedByTheLibrary("--sensor", textOf(error.device), error);
    if (!group) return bringUpFailed(error);  // the message names the sensor too
    if (gStop) return endedBySignal("bring-up of the group cancelled");
    ultrasound::Error refused;
    if (!group->setFiring(firing_, sets_, &refused)) throw refusedByTheLibrary("--firing", firingText_, refused);
    if (o_.verbose)
        std::fprintf(stderr, "firing: %s (%s)\n", firingText_.rfind("sets:", 0) == 0 ? "sets" : firingText_.c_str(),
                     setsText(group->firingSets()).c_str());
    if (o_.temperature) group->setAirTemperature(*o_.temperature);
    // Settings and speed are fixed from here on, and so is the reach; taken while every
    // member is up, before any reconnection can own one.
    const std::vector<ultrasound::Reach> reach = group->reach();
    const double speed =
        o_.temperature ? ultrasound::speedOfSoundAt(*o_.temperature) : ultrasound::kDefaultSpeedOfSound;
    // Under --follow the group brings a lost member back on a thread of its own, so
    // the others keep their cycle; otherwise a lost line stays lost.
    if (o_.follow) {
        ultrasound::Options retry = bringUpOptions(o_.retryTimeoutS(kGroupRetryTimeoutS), o_.burn());
        retry.autoReconnect = true;
        retry.retryEvery = kRetryEvery;
        group->setReconnection(retry);
    }
    Sensors s{true,
              specs_,
              [&] { return group->measure(); },
              [&](std::size_t i) { return group->away(i); },
              [] { return sleepUnlessStopped(kAwayPollMs); },
              reach,
              speed};
    return measureLoop(o_, s);
}

}  // namespace

std::unique_ptr<Command> groupCommand() {
    return std::make_unique<Group>();
}

}  // namespace ustool
