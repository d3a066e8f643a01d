// ultrasound: measure with real sensors, or watch simulated ones, from the command line.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>

#include "UltraSound.h"
#include "tool.h"

namespace ustool {

std::atomic<bool> gStop{false};

namespace {
std::atomic<int> gSignal{0};  // the first stop signal
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");
void onStopSignal(int sig) {
    int none = 0;
    gSignal.compare_exchange_strong(none, sig);
    gStop = true;
}
std::unique_ptr<LibraryLines> gLines;

std::chrono::milliseconds toMs(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}
}  // namespace

void stopOnSignals() {
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;  // no SA_RESTART: a waiting sleep wakes up
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int endedBySignal(const std::string& what) {
    const int sig = gSignal.load();
    std::fprintf(stderr, "%s by %s\n", what.c_str(), sig == SIGTERM ? "SIGTERM" : "SIGINT");
    return 128 + (sig != 0 ? sig : SIGINT);
}

UltraSoundConnectOptions bringUpOptions(std::optional<double> timeoutS, UltraSoundBurn burn) {
    UltraSoundConnectOptions o;
    o.timeout = timeoutS ? toMs(*timeoutS) : std::chrono::milliseconds::max();
    o.burn = burn;
    o.cancel = &gStop;
    o.autoReconnect = false;  // a group that should bring members back asks for it
    return o;
}

bool sleepUnlessStopped(double ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long ns = deadline.tv_nsec + static_cast<long long>(ms * 1e6);
    deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (!gStop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return !gStop;
}

LibraryLines& startLibraryLines(bool quiet, int sensors, bool mayEndProcess) {
    gLines = std::make_unique<LibraryLines>(quiet, sensors, mayEndProcess);
    return *gLines;
}

namespace {

using Clock = std::chrono::steady_clock;

// The device the library gives the position; empty for the others, which need --device.
std::string ownDevice(unsigned char position) {
    const char* device = UltraSound::deviceOf(position);
    return device ? device : std::string();
}

struct SensorSpec {
    unsigned char position = 0;
    std::string device;  // empty: the position's own device
};

SensorSpec parseSensor(const std::string& text) {
    SensorSpec s;
    const auto colon = text.find(':');
    const std::string pos = text.substr(0, colon);
    std::size_t used = 0;
    const int p = std::stoi(pos, &used);
    if (used != pos.size() || p < 0 || p > 255) throw std::invalid_argument("bad position");
    s.position = static_cast<unsigned char>(p);
    if (colon != std::string::npos) s.device = text.substr(colon + 1);
    if (colon != std::string::npos && s.device.empty()) throw std::invalid_argument("empty device");
    return s;
}

void addRunOptions(CLI::App* cmd, RunOptions& o) {
    auto* count = cmd->add_option("-c,--count", o.count, "number of readings")->check(CLI::PositiveNumber);
    cmd->add_flag("-f,--follow", o.follow, "measure until Ctrl-C, waiting for a lost line to come back")->excludes(count);
    cmd->add_option("-i,--interval", o.intervalMs, "milliseconds between readings")->check(CLI::NonNegativeNumber);
    cmd->add_option("--format", o.formatName, "text, csv (with a header row) or json (one object a line)")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    char temperatureHelp[128];
    std::snprintf(temperatureHelp, sizeof temperatureHelp,
                  "air temperature in C: the sensors measure at %g + %g C m/s instead of 343 m/s",
                  UltraSound::kSpeedOfSoundAt0C, UltraSound::kSpeedOfSoundPerDegree);
    cmd->add_option("-t,--temperature", o.temperature, temperatureHelp)
        ->check(CLI::Range(-60.0, 80.0));
    cmd->add_option("--timeout", o.timeoutS,
                    "give up bring-up after S seconds without an answer (exit 1) instead of waiting for ever")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--burn", o.burnName,
                    "if-changed: read the chip's settings back, write what differs and burn its EEPROM only when "
                    "that changed; always: write everything and burn every time, as the constructors do (1.6 s)")
        ->check(CLI::IsMember({"if-changed", "always"}));
    cmd->add_flag("-q,--quiet", o.quiet, "hide the library's progress and error lines");
}

// The sensors a run measures, one or a group, seen the same way by the loop.
struct Sensors {
    bool group = false;             // the group's columns, even for one sensor
    std::vector<SensorSpec> specs;  // devices filled in
    std::function<std::vector<UltraSoundReading>()> measure;
    // Under --follow: whether sensor i's line is lost and being brought back.
    std::function<bool(std::size_t)> away;
    // Under --follow, while every sensor is away, in place of a reading: waits a
    // while, and whether a measurement is worth making now.
    std::function<bool()> awaitReturn;
};

constexpr auto kRetryEvery = std::chrono::seconds(1);
// How often a group with every member away is looked at: a member that is back
// rejoins at the start of the next cycle.
constexpr double kAwayPollMs = 100;

// One sensor's lost line under --follow, brought back here: a group brings its
// members back itself.
class Reconnector {
public:
    Reconnector(UltraSound& sensor, const RunOptions& o, LibraryLines& lines)
        : sensor_(sensor), o_(o), lines_(lines) {}

    std::vector<UltraSoundReading> measure() {
        const UltraSoundReading r = sensor_.measure();
        if (o_.follow && r.status == UltraSoundStatus::LineLost && !lost_) {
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
    UltraSound& sensor_;
    const RunOptions& o_;
    LibraryLines& lines_;
    bool lost_ = false;
    Clock::time_point nextTry_{};
};

// Under --follow: a line on standard error when a sensor goes away and when it is
// back, whoever brings it back.
class AwayLines {
public:
    explicit AwayLines(const Sensors& s) : s_(s), told_(s.specs.size(), false) {}
    void tell() {
        for (std::size_t i = 0; i < told_.size(); ++i) {
            const bool away = s_.away(i);
            if (away == told_[i]) continue;
            told_[i] = away;
            const char* device = s_.specs[i].device.c_str();
            if (away) std::fprintf(stderr, "line lost: %s; waiting for it to come back\n", device);
            else std::fprintf(stderr, "line back: %s\n", device);
        }
    }
    bool everyAway() const {
        for (std::size_t i = 0; i < told_.size(); ++i)
            if (!s_.away(i)) return false;
        return !told_.empty();
    }

private:
    const Sensors& s_;
    std::vector<bool> told_;
};

bool everyLineLost(const std::vector<UltraSoundReading>& readings) {
    for (const auto& r : readings)
        if (r.status != UltraSoundStatus::LineLost) return false;
    return true;
}

// Readings until the count is done or a stop signal. Under --follow a lost line is
// brought back while the other sensors go on; with every one away, no rows are
// written and the loop waits instead of spinning.
int measureLoop(const RunOptions& o, Sensors& s) {
    Reporter report(stdout, o.format(), s.group, s.specs.size());
    AwayLines awayLines(s);
    long good = 0;
    for (int done = 0;;) {
        if (gStop) break;
        bool nobodyHome = o.follow && awayLines.everyAway();
        if (nobodyHome) {
            const bool worthIt = s.awaitReturn();
            if (gStop) break;
            awayLines.tell();  // a sensor back says so before its reading
            if (!worthIt) continue;
            nobodyHome = awayLines.everyAway();
        }
        const std::vector<UltraSoundReading> readings = s.measure();
        if (o.follow) awayLines.tell();
        // A group's members come back at the start of a cycle: one that has not
        // yet leaves nothing to show.
        if (nobodyHome && everyLineLost(readings)) continue;
        std::vector<Reading> rows;
        for (std::size_t i = 0; i < s.specs.size(); ++i) {
            rows.push_back({s.specs[i].position, readings.at(i)});
            good += readings[i].valid();
        }
        report.row(rows);
        if (!o.follow && ++done >= o.count) break;
        if (!sleepUnlessStopped(o.intervalMs)) break;
    }
    // As ping does: success when anything was measured.
    return good > 0 ? 0 : 1;
}

// Whether the port itself was refused: what the constructors end the process for.
bool notOpened(UltraSoundErrorCode code) {
    return code == UltraSoundErrorCode::OpenFailed || code == UltraSoundErrorCode::InUse ||
           code == UltraSoundErrorCode::NotASerialPort;
}

// A bring-up that did not end in a sensor; its message names the device. Without
// --timeout the tool keeps the constructor's outcome for a port it cannot open: the
// library's line (shown even when quiet), and 255.
int bringUpEnded(const RunOptions& o, const UltraSoundError& error) {
    if (gStop) return endedBySignal(error.message);
    if (!o.timeoutS && notOpened(error.code)) return 255;
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
}

int runMeasure(unsigned char id, const std::string& device, const RunOptions& o) {
    LibraryLines& lines = startLibraryLines(o.quiet, 1, !o.timeoutS);
    // From the start: a signal at any point of the bring-up cancels it, leaving the port as found.
    stopOnSignals();
    std::unique_ptr<UltraSound> sensor;
    if (device.empty()) {
        // No device of its own: the constructor ends the process at once, before any port is touched.
        sensor = std::make_unique<UltraSound>(id);
    } else {
        // Waits for ever without --timeout.
        UltraSoundError error;
        sensor = UltraSound::connect(id, device, bringUpOptions(o.timeoutS, o.burn()), &error);
        if (!sensor) return bringUpEnded(o, error);
        if (gStop) return endedBySignal("bring-up of " + device + " cancelled");  // the sensor lets go here
    }
    if (o.temperature) sensor->setAirTemperature(*o.temperature);
    Reconnector one(*sensor, o, lines);
    Sensors s{false, {{id, device}}, [&] { return one.measure(); }, [&](std::size_t) { return one.away(); },
              [&] { return one.awaitReturn(); }};
    return measureLoop(o, s);
}

int runGroup(std::vector<SensorSpec> specs, const RunOptions& o) {
    startLibraryLines(o.quiet, static_cast<int>(specs.size()), !o.timeoutS);
    stopOnSignals();
    // Under --follow the group brings a lost member back on a thread of its own,
    // so the others keep their cycle; otherwise a lost line stays lost.
    UltraSoundConnectOptions options = bringUpOptions(o.timeoutS, o.burn());
    std::unique_ptr<UltraSoundGroup> group;
    if (o.timeoutS) {
        std::vector<std::pair<unsigned char, std::string>> list;
        for (const auto& s : specs) list.emplace_back(s.position, s.device);
        options.autoReconnect = o.follow;
        options.retryEvery = kRetryEvery;
        UltraSoundError error;
        group = UltraSoundGroup::connect(list, options, &error);
        if (!group) return bringUpEnded(o, error);  // the message names the sensor too
        if (gStop) return endedBySignal("bring-up of the group cancelled");
    } else {
        // A position with no device of its own: the constructor ends the process, now,
        // before any sensor has changed a port.
        for (const auto& s : specs)
            if (s.device.empty()) UltraSound{s.position};
        // One after another, as the group's constructors do; a sensor that fails
        // releases the ones before it.
        std::vector<std::unique_ptr<UltraSound>> up;
        for (const auto& s : specs) {
            UltraSoundError error;
            up.push_back(UltraSound::connect(s.position, s.device, options, &error));
            if (!up.back()) return bringUpEnded(o, error);
            if (gStop) return endedBySignal("bring-up of " + s.device + " cancelled");
        }
        group = std::make_unique<UltraSoundGroup>(std::move(up));
        if (o.follow) group->setAutoReconnect(true, kRetryEvery);
    }
    if (o.temperature) group->setAirTemperature(*o.temperature);
    Sensors s{true, specs, [&] { return group->measure(); }, [&](std::size_t i) { return group->away(i); },
              [] { return sleepUnlessStopped(kAwayPollMs); }};
    return measureLoop(o, s);
}

// The measure subcommand's device: the one given, or the position's own. Without
// --timeout a position with none is left to the library, which ends the process.
std::string measureDevice(unsigned char position, const CLI::Option& deviceOpt, std::string device,
                          const RunOptions& o) {
    if (deviceOpt.count() > 0 && device.empty())
        throw CLI::ValidationError("--device", "an empty device names nothing");
    if (device.empty()) device = ownDevice(position);
    if (device.empty() && o.timeoutS)
        throw CLI::ValidationError("--device", "position " + std::to_string(position) +
                                                   " has no device of its own: give one");
    return device;
}

// The group subcommand's sensors, every one with its device or every one with its
// position's own.
std::vector<SensorSpec> groupSensors(const std::vector<std::string>& texts, const RunOptions& o) {
    std::vector<SensorSpec> specs;
    for (const auto& t : texts) {
        try {
            specs.push_back(parseSensor(t));
        } catch (const std::exception&) {
            throw CLI::ValidationError("--sensor", "'" + t + "' is not P or P:DEVICE");
        }
    }
    if (specs.empty()) return specs;
    const bool ownDevices = specs.front().device.empty();
    for (auto& s : specs) {
        if (s.device.empty() != ownDevices)
            throw CLI::ValidationError("--sensor", "give a device for every sensor or for none");
        if (ownDevices) s.device = ownDevice(s.position);
        if (s.device.empty() && o.timeoutS)
            throw CLI::ValidationError("--sensor", "position " + std::to_string(s.position) +
                                                       " has no device of its own: give P:DEVICE");
    }
    return specs;
}

}  // namespace
}  // namespace ustool

int main(int argc, char** argv) {
    using namespace ustool;
    CLI::App app{"Ultrasonic distance sensors on serial ports: measure, or try it all on simulated chips."};
    app.require_subcommand(1);

    RunOptions measureOpts, groupOpts;
    int position = 0;
    std::string device;
    auto* measure = app.add_subcommand("measure", "measure one sensor");
    measure->add_option("-p,--position", position, "sensor position (0 and 10 have fixed devices; 3 uses profile 1)")
        ->check(CLI::Range(0, 255));
    auto* deviceOpt =
        measure->add_option("-d,--device", device, "serial device of the sensor (default: the position's own)");
    addRunOptions(measure, measureOpts);

    std::vector<std::string> sensorTexts;
    auto* group = app.add_subcommand("group", "measure several sensors in staggered cycles");
    group->add_option("-s,--sensor", sensorTexts, "P or P:DEVICE, once per sensor, in order")->required();
    addRunOptions(group, groupOpts);

    int demoSensors = 4;
    double demoSeconds = 0;
    bool demoVerbose = false;
    auto* demo = app.add_subcommand("demo", "bring up simulated sensors with moving objects and watch them live");
    demo->add_option("-n,--sensors", demoSensors, "number of simulated sensors")->check(CLI::Range(1, 16));
    demo->add_option("--seconds", demoSeconds, "stop after this long (default: at Ctrl-C)")->check(CLI::NonNegativeNumber);
    demo->add_flag("-v,--verbose", demoVerbose, "show the library's lines");

    std::vector<SensorSpec> specs;
    try {
        app.parse(argc, argv);
        if (*measure) device = measureDevice(static_cast<unsigned char>(position), *deviceOpt, device, measureOpts);
        specs = groupSensors(sensorTexts, groupOpts);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ultrasound: %s (see --help)\n", e.what());
        return 2;
    }

    if (*measure) return runMeasure(static_cast<unsigned char>(position), device, measureOpts);
    if (*group) return runGroup(specs, groupOpts);
    return runDemo(demoSensors, demoSeconds, demoVerbose);
}
