// ultrasound: measure with real sensors, or watch simulated ones, from the command line.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <limits>

#include "UltraSound.h"
#include "args.h"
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
    if (seconds >= 1e12) return std::chrono::milliseconds::max();  // for ever, as near as makes no odds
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

int outputEnded(int err) {
    if (err == EPIPE) return 0;
    std::fprintf(stderr, "ultrasound: standard output: %s\n", std::strerror(err));
    return 1;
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

LibraryLines& startLibraryLines(Verbosity verbosity, int sensors, std::vector<std::string> devices) {
    gLines = std::make_unique<LibraryLines>(verbosity, sensors, std::move(devices));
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

constexpr const char* kPositionWords = "a whole number from 0 to 255";
constexpr const char* kSensorWords = "P or P:DEVICE, with P a whole number from 0 to 255";

bool isSensor(const std::string& text) {
    const auto colon = text.find(':');
    if (!wholeNumberIn(text.substr(0, colon), 0, 255)) return false;
    return colon == std::string::npos || colon + 1 < text.size();
}

SensorSpec parseSensor(const std::string& text) {
    const auto colon = text.find(':');
    SensorSpec s;
    s.position = static_cast<unsigned char>(std::stoi(text.substr(0, colon)));
    if (colon != std::string::npos) s.device = text.substr(colon + 1);
    return s;
}

void addRunOptions(CLI::App* cmd, RunOptions& o, Arguments& args) {
    const std::string name = cmd->get_name();
    auto* count = args.takes(cmd->add_option("-c,--count", o.count, "number of readings (default 1)")->type_name("N"),
                             name, "a whole number from 1 up", [](const std::string& v) {
                                 return wholeNumberIn(v, 1, std::numeric_limits<int>::max());
                             });
    cmd->add_flag("-f,--follow", o.follow, "measure until Ctrl-C, waiting for a lost line to come back")->excludes(count);
    args.takes(cmd->add_option("-i,--interval", o.intervalMs, "milliseconds between readings (default 100)")
                   ->type_name("MS"),
               name, "a whole number of milliseconds from 0 up",
               [](const std::string& v) { return wholeNumberIn(v, 0, std::numeric_limits<int>::max()); });
    args.takes(cmd->add_option("--format", o.formatName, "text, csv (with a header row) or json (one object a line)")
                   ->type_name("text|csv|json"),
               name, "text, csv or json", [](const std::string& v) { return v == "text" || v == "csv" || v == "json"; });
    char temperatureHelp[128];
    std::snprintf(temperatureHelp, sizeof temperatureHelp,
                  "air temperature in C: the sensors measure at %g + %g C m/s instead of 343 m/s",
                  UltraSound::kSpeedOfSoundAt0C, UltraSound::kSpeedOfSoundPerDegree);
    args.takes(cmd->add_option("-t,--temperature", o.temperature, temperatureHelp)->type_name("C"), name,
               "a number of degrees C from -60 to 80", [](const std::string& v) { return numberIn(v, -60, 80); });
    args.takes(cmd->add_option("--timeout", o.timeoutS,
                               "give up bring-up after S seconds without an answer (exit 1) instead of waiting for ever")
                   ->type_name("S"),
               name, "a number of seconds above 0", [](const std::string& v) { return numberAbove(v, 0, 1e12); });
    args.takes(cmd->add_option("--burn", o.burnName,
                               "if-changed (default): read the chip's settings back, write what differs and burn its "
                               "EEPROM only when that changed; always: write everything and burn every time, as the "
                               "constructors do (1.6 s)")
                   ->type_name("if-changed|always"),
               name, "if-changed or always", [](const std::string& v) { return v == "if-changed" || v == "always"; });
    auto* quiet = cmd->add_flag("-q,--quiet", o.quiet, "hide the library's progress and error lines");
    cmd->add_flag("-v,--verbose", o.verbose,
                  "show the library's lines exactly as it words them (a reply's time-out is its "
                  "'[ERROR] Serial communication: epoll wait error')")
        ->excludes(quiet);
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
    Reporter report(stdout, o.format(), s.group);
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
            rows.push_back({s.specs[i].position, s.specs[i].device, readings.at(i)});
            good += readings[i].valid();
        }
        // Returning lets every sensor go, which restores its port.
        if (!report.row(rows)) return outputEnded(report.failure());
        if (!o.follow && ++done >= o.count) break;
        if (!sleepUnlessStopped(o.intervalMs)) break;
    }
    // As ping does: success when anything was measured.
    return good > 0 ? 0 : 1;
}

// A bring-up that did not end in a sensor: its reason once, naming the device, and 1.
int bringUpEnded(const UltraSoundError& error) {
    if (gStop) return endedBySignal(error.message);
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
}

int runMeasure(unsigned char id, const std::string& device, const RunOptions& o) {
    LibraryLines& lines = startLibraryLines(o.verbosity(), 1, {device});
    // From the start: a signal at any point of the bring-up cancels it, leaving the port as found.
    stopOnSignals();
    // Waits for ever without --timeout.
    UltraSoundError error;
    std::unique_ptr<UltraSound> sensor = UltraSound::connect(id, device, bringUpOptions(o.timeoutS, o.burn()), &error);
    if (!sensor) return bringUpEnded(error);
    if (gStop) return endedBySignal("bring-up of " + device + " cancelled");  // the sensor lets go here
    if (o.temperature) sensor->setAirTemperature(*o.temperature);
    Reconnector one(*sensor, o, lines);
    Sensors s{false, {{id, device}}, [&] { return one.measure(); }, [&](std::size_t) { return one.away(); },
              [&] { return one.awaitReturn(); }};
    return measureLoop(o, s);
}

// Each try of a group's background reconnection is bounded: by --timeout, else this.
constexpr double kGroupRetryTimeoutS = 5.0;

int runGroup(std::vector<SensorSpec> specs, const RunOptions& o) {
    std::vector<std::string> devices;
    for (const auto& s : specs) devices.push_back(s.device);
    startLibraryLines(o.verbosity(), static_cast<int>(specs.size()), devices);
    stopOnSignals();
    // Side by side, one thread per line: a group is up in about the time of one sensor.
    UltraSoundConnectOptions options = bringUpOptions(o.timeoutS, o.burn());
    std::vector<std::pair<unsigned char, std::string>> list;
    for (const auto& s : specs) list.emplace_back(s.position, s.device);
    UltraSoundError error;
    std::unique_ptr<UltraSoundGroup> group = UltraSoundGroup::connect(list, options, &error);
    if (!group) return bringUpEnded(error);  // the message names the sensor too
    if (gStop) return endedBySignal("bring-up of the group cancelled");
    // Under --follow the group brings a lost member back on a thread of its own, so
    // the others keep their cycle; otherwise a lost line stays lost.
    if (o.follow) {
        UltraSoundConnectOptions retry = bringUpOptions(o.timeoutS.value_or(kGroupRetryTimeoutS), o.burn());
        retry.autoReconnect = true;
        retry.retryEvery = kRetryEvery;
        group->setAutoReconnect(retry);
    }
    if (o.temperature) group->setAirTemperature(*o.temperature);
    Sensors s{true, specs, [&] { return group->measure(); }, [&](std::size_t i) { return group->away(i); },
              [] { return sleepUnlessStopped(kAwayPollMs); }};
    return measureLoop(o, s);
}

// The measure subcommand's device: the one given, or the position's own.
std::string measureDevice(unsigned char position, const CLI::Option& deviceOpt, std::string device) {
    if (deviceOpt.count() == 0) device = ownDevice(position);
    if (device.empty())
        throw BadArgument{"--device", "not given, and position " + std::to_string(position) +
                                          " has no device of its own (0 and 10 have one): takes a device path"};
    return device;
}

// The group subcommand's sensors, every one with its device or every one with its
// position's own.
std::vector<SensorSpec> groupSensors(const std::vector<std::string>& texts) {
    std::vector<SensorSpec> specs;
    for (const auto& t : texts) specs.push_back(parseSensor(t));  // checked by the option
    if (specs.empty()) return specs;
    const bool ownDevices = specs.front().device.empty();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SensorSpec& s = specs[i];
        if (s.device.empty() != ownDevices)
            throw BadArgument{"--sensor", "got '" + texts[i] + "' after '" + texts.front() +
                                              "', takes a device for every sensor or for none"};
        if (ownDevices) s.device = ownDevice(s.position);
        if (s.device.empty())
            throw BadArgument{"--sensor", "got '" + texts[i] + "', but position " + std::to_string(s.position) +
                                              " has no device of its own (0 and 10 have one): takes " +
                                              std::to_string(s.position) + ":DEVICE"};
    }
    return specs;
}

}  // namespace
}  // namespace ustool

namespace {

constexpr const char* kCommands[] = {"measure", "group", "demo", "scan"};
constexpr const char* kCommandWords = "measure, group, demo or scan";

// The subcommand the user named, if any: the first word that is no option (the tool's
// own options take no value).
std::string commandIn(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') return argv[i];
    return {};
}

// The first option ahead of the subcommand that is none of the tool's own.
std::string optionBeforeCommand(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a != "-h" && a != "--help" && a != "--version") return a;
    }
    return {};
}

bool knownCommand(const std::string& name) {
    return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ustool;
    // `ultrasound measure --follow | head -1`: SIGPIPE would end the tool with no
    // destructor run, its ports left raw and exclusive. Ignored, the write fails with
    // EPIPE instead and the run ends as the loop sees that.
    signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Ultrasonic distance sensors on serial ports: measure, find which port a sensor is on, or try it "
                 "all on simulated chips.",
                 "ultrasound"};
    app.require_subcommand(1);
    const std::string version = std::string("ultrasound ") + UltraSoundVersion();
    app.set_version_flag("--version", version, "print the version and exit");
    Arguments args("ultrasound");

    RunOptions measureOpts, groupOpts;
    int position = 0;
    std::string device;
    auto* measure = app.add_subcommand("measure", "measure one sensor");
    args.takes(measure->add_option("-p,--position", position,
                                   "sensor position (default 0): it picks the settings profile (3 uses profile 1); "
                                   "0 (/dev/ttyTHS1) and 10 (/dev/ttyUSB0) have devices of their own")
                   ->type_name("P"),
               "measure", kPositionWords, [](const std::string& v) { return wholeNumberIn(v, 0, 255); });
    auto* deviceOpt = args.takes(
        measure->add_option("-d,--device", device, "serial device of the sensor (default: the position's own)")
            ->type_name("PATH"),
        "measure", "a device path", [](const std::string& v) { return !v.empty(); });
    addRunOptions(measure, measureOpts, args);
    const char* runFooter =
        "Readings go to standard output, the library's lines to standard error. Exit status: 0 when a reading was "
        "ok or the reader of standard output went away (| head), 1 when none was or a device could not be brought "
        "up, 2 for a bad argument, 130 or 143 after SIGINT or SIGTERM during a bring-up.";
    measure->footer(runFooter);

    std::vector<std::string> sensorTexts;
    auto* group = app.add_subcommand("group", "measure several sensors in staggered cycles");
    args.takes(group->add_option("-s,--sensor", sensorTexts,
                                 "P or P:DEVICE, once per sensor, in order (P alone: the position's own device)")
                   ->type_name("P[:PATH]")
                   ->required(),
               "group", kSensorWords + std::string(", once per sensor"), isSensor);
    addRunOptions(group, groupOpts, args);
    group->footer(runFooter);

    int demoSensors = 4;
    double demoSeconds = 0;
    bool demoVerbose = false;
    auto* demo = app.add_subcommand("demo", "bring up simulated sensors with moving objects and watch them live");
    args.takes(demo->add_option("-n,--sensors", demoSensors, "number of simulated sensors (default 4)")->type_name("N"),
               "demo", "a whole number from 1 to 16", [](const std::string& v) { return wholeNumberIn(v, 1, 16); });
    args.takes(demo->add_option("--seconds", demoSeconds, "stop after this long (default: at Ctrl-C)")->type_name("S"),
               "demo", "a number of seconds from 0 up", [](const std::string& v) { return numberIn(v, 0, 1e9); });
    demo->add_flag("-v,--verbose", demoVerbose, "show the library's lines");

    std::vector<std::string> scanPatterns;
    double scanTimeoutS = 0.1;
    std::string defaultPorts;
    for (const auto& p : kScanPorts) defaultPorts += (defaultPorts.empty() ? "" : " ") + p;
    auto* scan = app.add_subcommand("scan", "find which serial port a sensor is on (writes 4 bytes to each free port)");
    scan->footer(
        "To each free port it probes it writes 4 bytes, the chip's connection test (a register read: nothing "
        "uploaded, nothing burned), and waits for an answer; a port another program holds is listed as in use and "
        "not written to, and every port is left as it was found. One line per port: the port, then 'chip', "
        "'no answer' or 'in use', then the links that name it (its /dev/serial/by-id name). "
        "Exit status: 0 when a chip answered, 1 when none did, 2 for a bad argument.");
    args.takes(scan->add_option("--ports", scanPatterns,
                                "ports to look at instead, as a glob (repeatable); symlinks count as their port. "
                                "Default: " + defaultPorts)
                   ->type_name("GLOB"),
               "scan", "a glob pattern such as '/dev/ttyUSB*'", [](const std::string& v) { return !v.empty(); });
    // 4 bytes out and 3 back take 0.7 ms at 115200 baud, the chip turns round well
    // within 1 ms, and a USB adapter that ignores the low-latency request holds what
    // it receives up to its 16 ms latency timer: an answer is in within about 18 ms.
    // The library gives a reply 30 ms; three times that, and the ports are probed side
    // by side, so a whole scan takes about this long.
    args.takes(scan->add_option("--timeout", scanTimeoutS,
                                "seconds to wait for each port's answer (default 0.1; at least 0.03)")
                   ->type_name("S"),
               "scan", "a number of seconds above 0, up to 10", [](const std::string& v) { return numberAbove(v, 0, 10); });

    for (auto* cmd : {measure, group, demo, scan}) cmd->allow_extras();

    const std::string command = commandIn(argc, argv);
    std::vector<SensorSpec> specs;
    try {
        app.parse(argc, argv);
        for (auto* cmd : {measure, group, demo, scan})
            if (*cmd && !cmd->remaining().empty()) {
                std::fprintf(stderr, "%s\n", args.explainExtra(cmd->remaining().front(), command).c_str());
                return 2;
            }
        if (*measure) device = measureDevice(static_cast<unsigned char>(position), *deviceOpt, device);
        if (*group) specs = groupSensors(sensorTexts);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string line;
        const std::string before = optionBeforeCommand(argc, argv);
        if (dynamic_cast<const CLI::ExtrasError*>(&e) && !before.empty())
            line = args.explainExtra(before, "");  // an option of the tool's own that it does not have
        else if (command.empty() && argc > 1)
            line = args.explainExtra(argv[1], "");  // the tool's own options are flags CLI11 knows
        else if (command.empty() && dynamic_cast<const CLI::RequiredError*>(&e))
            line = std::string("ultrasound: no subcommand given, takes ") + kCommandWords + " (see ultrasound --help)";
        else if (!command.empty() && !knownCommand(command))
            line = "ultrasound: unknown subcommand '" + command + "', takes " + kCommandWords + " (see ultrasound --help)";
        else
            line = args.explain(e, command);
        std::fprintf(stderr, "%s\n", line.c_str());
        return 2;
    } catch (const BadArgument& bad) {
        std::fprintf(stderr, "%s\n", args.explain(bad, command).c_str());
        return 2;
    }

    if (*measure) return runMeasure(static_cast<unsigned char>(position), device, measureOpts);
    if (*group) return runGroup(specs, groupOpts);
    if (*scan) return runScan(scanPatterns, scanTimeoutS);
    return runDemo(demoSensors, demoSeconds, demoVerbose);
}
