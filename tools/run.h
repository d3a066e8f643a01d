// What measure and group share: their options, and the loop that takes and shows
// readings until the count is done or Ctrl-C.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "report.h"
#include "sensors.h"
#include "streams.h"
#include "ultrasound/ultrasound.h"

namespace ustool {

// How long a bring-up waits for a chip unless --timeout says otherwise: a silent port
// ends the run instead of hanging it.
inline constexpr double kDefaultBringUpTimeoutS = 10;

struct RunOptions {
    int count = 1;
    bool follow = false;
    int intervalMs = 100;
    std::string formatName = "text";
    Format format() const {
        return formatName == "csv" ? Format::Csv : formatName == "json" ? Format::Json : Format::Text;
    }
    std::optional<double> temperature;
    std::optional<double> timeoutS;  // --timeout as given; 0: wait for ever
    // The first bring-up's bound: --timeout, else kDefaultBringUpTimeoutS; nothing: for ever.
    std::optional<double> bringUpTimeoutS() const {
        if (!timeoutS) return kDefaultBringUpTimeoutS;
        if (*timeoutS == 0) return std::nullopt;
        return timeoutS;
    }
    // A retry's bound: --timeout when it gives one, else `fallback`, so a retry never
    // holds the loop for ever.
    double retryTimeoutS(double fallback) const { return timeoutS && *timeoutS > 0 ? *timeoutS : fallback; }
    std::string burnName = "if-changed";
    ultrasound::Burn burn() const {
        return burnName == "always" ? ultrasound::Burn::Always : ultrasound::Burn::IfChanged;
    }
    bool quiet = false;
    bool verbose = false;
    Verbosity verbosity() const { return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal; }
    std::string settingsPath;                      // --settings; empty: each position's own
    std::optional<ultrasound::Settings> settings;  // read from it by loadSettings()
    // For Group::connectWith: one for every member, or none for each position's own.
    std::vector<ultrasound::Settings> settingsList() const {
        return settings ? std::vector<ultrasound::Settings>{*settings} : std::vector<ultrasound::Settings>{};
    }
};

// The options of measure and group, and their footer.
void addRunOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args);
// --format and --temperature, for a command that takes no readings loop.
void addFormatOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args);
// --timeout, --burn, --settings, --quiet and --verbose.
void addBringUpOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args);
// Reads --settings' file into o.settings; throws uscli::BadArgument naming the file and
// what is wrong with it. Called from check(), so a bad file touches no device.
void loadSettings(RunOptions& o);

// --position and --device of a command that brings up one sensor.
class OneSensor {
public:
    void add(CLI::App* cmd, uscli::Arguments& args);
    // The device: the one given, or the position's own; throws uscli::BadArgument for a
    // position with none. A number that is no position is left to the library to refuse.
    void check();
    int position() const { return position_; }
    const std::string& device() const { return device_; }
    // The position as the user wrote it, for a refusal in the library's words.
    std::string positionText() const;

private:
    int position_ = 0;
    std::string device_;
    CLI::Option* positionOpt_ = nullptr;
    CLI::Option* deviceOpt_ = nullptr;
};

// The sensors a run measures, one or a group, seen the same way by the loop.
struct Sensors {
    bool group = false;             // the group's columns, even for one sensor
    std::vector<SensorSpec> specs;  // devices filled in
    std::function<std::vector<ultrasound::Reading>()> measure;
    // Under --follow: whether sensor i's line is lost and being brought back.
    std::function<bool(std::size_t)> away;
    // Under --follow, while every sensor is away, in place of a reading: waits a
    // while, and whether a measurement is worth making now.
    std::function<bool()> awaitReturn;
    std::vector<ultrasound::Reach> reach;  // one per sensor, at its speed of sound
    double speedOfSound = ultrasound::kDefaultSpeedOfSound;
};

// "position 0 on /dev/ttyUSB0 reaches 0.702 m with preset 1 and 2.107 m with preset 2
// at 343 m/s": what --verbose says before the readings.
std::string reachLine(const SensorSpec& spec, const ultrasound::Reach& reach, double speedOfSound);

// How often a lost line is tried again under --follow.
inline constexpr auto kRetryEvery = std::chrono::seconds(1);

// Readings until the count is done or a stop signal; the exit status.
int measureLoop(const RunOptions& o, Sensors& s);

// The one line for a bring-up that did not end in a sensor, with a hint where one helps.
std::string bringUpFailure(const ultrasound::Error& error);
// A bring-up that did not end in a sensor: bringUpFailure() on standard error, and 1.
int bringUpFailed(const ultrasound::Error& error);
// The bad argument of `option`, given as `given`, that the library refused for `why`.
uscli::BadArgument refusedByTheLibrary(const std::string& option, const std::string& given,
                                       const ultrasound::Error& why);

}  // namespace ustool
