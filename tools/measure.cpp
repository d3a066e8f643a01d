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
        const bool back = sensor_.reconnect(bringUpOptions(o_.retryTimeoutS(1.0), o_.burn()));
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
        sensor_.add(cmd, args);
        addRunOptions(cmd, o_, args);
        return cmd;
    }
    void check() override {
        sensor_.check();
        loadSettings(o_);
    }
    int run() override;

private:
    RunOptions o_;
    OneSensor sensor_;
};

int Measure::run() {
    const int position = sensor_.position();
    const std::string& device = sensor_.device();
    LibraryLines lines(o_.verbosity(), 1, {device});
    // From the start: a signal at any point of the bring-up cancels it, leaving the port as found.
    stopOnSignals();
    ultrasound::Error error;
    const ultrasound::Options options = bringUpOptions(o_.bringUpTimeoutS(), o_.burn());
    const std::unique_ptr<ultrasound::Sensor> sensor =
        o_.settings ? ultrasound::Sensor::connectWith(position, device, *o_.settings, options, &error)
                    : ultrasound::Sensor::connect(position, device, options, &error);
    lines.bringUpEnded(sensor ? nullptr : &error);
    if (!sensor && error.code == ultrasound::ErrorCode::BadArgument)
        throw refusedByTheLibrary("--position", sensor_.positionText(), error);
    if (!sensor) return bringUpFailed(error);
    if (gStop) return endedBySignal("bring-up of " + device + " cancelled");  // the sensor lets go here
    if (o_.temperature) sensor->setAirTemperature(*o_.temperature);
    Reconnector one(*sensor, o_, lines);
    Sensors s{false,
              {{position, device}},
              [&] { return one.measure(); },
              [&](std::size_t) { return one.away(); },
              [&] { return one.awaitReturn(); },
              {sensor->reach()},
              sensor->speedOfSound()};
    return measureLoop(o_, s);
}

}  // namespace

std::unique_ptr<Command> measureCommand() {
    return std::make_unique<Measure>();
}

}  // namespace ustool
