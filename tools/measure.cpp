// ultrasound measure: one sensor.
#include "run.h"
#include "tool.h"

namespace ustool {

namespace {

using Clock = std::chrono::steady_clock;

// One sensor's lost line under --follow, brought back here: a group brings its
// members back itself.
class Reconnector {
public:
    Reconnector(ultrasound::Sensor& sensor, const RunOptions& o, LibraryLines& lines)
        : sensor_(sensor), o_(o), lines_(lines) {}

    std::vector<ultrasound::Reading> measure() {
        const ultrasound::Reading r = sensor_.measure();
        if (o_.follow && r.status == ultrasound::Status::LineLost && !lost_) {
            lost_ = true;
            nextTry_ = Clock::now() + kRetryEvery;
        }
        return {r};
    }
    bool away() const { return lost_; }
    // Sleeps until the next try is due, then tries once; whether the line is back.
    bool awaitReturn() {
        const auto wait = std::chrono::duration<double, std::milli>(nextTry_ - Clock::now()).count();
        if (wait > 0 && !sleepUnlessStopped(wait)) return false;
        const auto start = Clock::now();
        lines_.mute(true);  // the same failure once a second says nothing new
        const bool back = sensor_.reconnect(bringUpOptions(o_.timeoutS.value_or(1.0), o_.burn()));
        lines_.mute(false);
        nextTry_ = start + kRetryEvery;
        if (!back) return false;
        lost_ = false;
        if (o_.temperature) sensor_.setAirTemperature(*o_.temperature);
        return true;
    }

private:
    ultrasound::Sensor& sensor_;
    const RunOptions& o_;
    LibraryLines& lines_;
    bool lost_ = false;
    Clock::time_point nextTry_{};
};

class Measure : public Command {
public:
    CLI::App* add(CLI::App& app, uscli::Arguments& args) override {
        auto* cmd = app.add_subcommand("measure", "measure one sensor");
        const std::string help = "sensor position (default 0), " + positionWords() +
                                 ": it picks the sensor's settings; " + ownDeviceWords(true) +
                                 " have devices of their own";
        positionOpt_ = args.takes(cmd->add_option("-p,--position", position_, help)->type_name("P"), "measure",
                                  positionWords(), isPositionNumber);
        deviceOpt_ = args.takes(
            cmd->add_option("-d,--device", device_, "serial device of the sensor (default: the position's own)")
                ->type_name("PATH"),
            "measure", "a device path", [](const std::string& v) { return !v.empty(); });
        addRunOptions(cmd, o_, args);
        return cmd;
    }

    // The device: the one given, or the position's own. A number that is no position
    // is left to the library to refuse.
    void check() override {
        if (deviceOpt_->count() > 0) return;
        device_ = ultrasound::defaultDevice(position_);
        if (device_.empty() && isPosition(position_))
            throw uscli::BadArgument{"--device", "not given, and position " + std::to_string(position_) +
                                                     " has no device of its own (" + ownDeviceWords(false) +
                                                     " have one): takes a device path"};
    }

    int run() override;

private:
    std::string positionText() const {
        return positionOpt_->count() > 0 ? positionOpt_->results().back() : std::to_string(position_);
    }

    RunOptions o_;
    int position_ = 0;
    std::string device_;
    CLI::Option* positionOpt_ = nullptr;
    CLI::Option* deviceOpt_ = nullptr;
};

int Measure::run() {
    LibraryLines lines(o_.verbosity(), 1, {device_});
    // From the start: a signal at any point of the bring-up cancels it, leaving the port as found.
    stopOnSignals();
    ultrasound::Error error;
    const std::unique_ptr<ultrasound::Sensor> sensor =
        ultrasound::Sensor::connect(position_, device_, bringUpOptions(o_.timeoutS, o_.burn()), &error);
    lines.bringUpEnded(sensor ? nullptr : &error);
    if (!sensor && error.code == ultrasound::ErrorCode::BadArgument)
        throw refusedByTheLibrary("--position", positionText(), error);
    if (!sensor) return bringUpFailed(error);
    if (gStop) return endedBySignal("bring-up of " + device_ + " cancelled");  // the sensor lets go here
    if (o_.temperature) sensor->setAirTemperature(*o_.temperature);
    Reconnector one(*sensor, o_, lines);
    Sensors s{false,
              {{position_, device_}},
              [&] { return one.measure(); },
              [&](std::size_t) { return one.away(); },
              [&] { return one.awaitReturn(); }};
    return measureLoop(o_, s);
}

}  // namespace

std::unique_ptr<Command> measureCommand() {
    return std::make_unique<Measure>();
}

}  // namespace ustool
