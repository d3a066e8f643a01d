// ultrasound: measure with real sensors, or watch simulated ones, from the command line.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <ctime>
#include <limits>

#include "UltraSound.h"
#include "tool.h"

namespace ustool {

std::atomic<bool> gStop{false};

namespace {
void onStopSignal(int) { gStop = true; }
std::unique_ptr<LibraryLines> gLines;  // static: destroyed at exit(), so late library lines still get through
}  // namespace

void stopOnSignals() {
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;  // no SA_RESTART: a waiting sleep wakes up
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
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

LibraryLines& startLibraryLines(bool quiet, int sensors) {
    const bool progress = stderrIsTerminal();
    auto seen = std::make_shared<int>(0);
    gLines = std::make_unique<LibraryLines>(quiet, [=](const std::string& line) {
        static const std::string kDev = "dev_name: ";
        if (!progress || line.rfind(kDev, 0) != 0) return;
        ++*seen;
        if (*seen <= sensors)
            std::fprintf(stderr, "bringing up sensor %d of %d on %s …\n", *seen, sensors, line.c_str() + kDev.size());
    });
    return *gLines;
}

namespace {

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
    cmd->add_flag("-f,--follow", o.follow, "measure until Ctrl-C")->excludes(count);
    cmd->add_option("-i,--interval", o.intervalMs, "milliseconds between readings")->check(CLI::NonNegativeNumber);
    cmd->add_option("--format", o.formatName, "text, csv (with a header row) or json (one object a line)")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    cmd->add_option("-t,--temperature", o.temperature,
                    "air temperature in C: distances for 331.3 + 0.606 C m/s instead of 343 m/s")
        ->check(CLI::Range(-60.0, 80.0));
    cmd->add_flag("-q,--quiet", o.quiet, "hide the library's progress and error lines");
}

template <typename Measure>
int measureLoop(const RunOptions& o, Measure measure) {
    stopOnSignals();
    for (int i = 0; o.follow || i < o.count; ++i) {
        if (i > 0 && !sleepUnlessStopped(o.intervalMs)) break;
        measure();
        if (gStop) break;
    }
    return 0;
}

int runMeasure(int position, const std::string& device, const RunOptions& o) {
    LibraryLines& lines = startLibraryLines(o.quiet, 1);
    const auto id = static_cast<unsigned char>(position);
    std::unique_ptr<UltraSound> sensor =
        device.empty() ? std::make_unique<UltraSound>(id) : std::make_unique<UltraSound>(id, device);
    Reporter report(lines.data(), o.format(), false, 1);
    return measureLoop(o, [&] {
        double d = std::numeric_limits<double>::quiet_NaN();  // stays NaN when no reply came
        const bool valid = sensor->measureDistance(d);
        Reading r{id, std::nullopt, valid};
        if (!std::isnan(d)) r.distance = atTemperature(d, o.temperature);
        report.row({r});
    });
}

int runGroup(const std::vector<SensorSpec>& specs, const RunOptions& o) {
    LibraryLines& lines = startLibraryLines(o.quiet, static_cast<int>(specs.size()));
    std::unique_ptr<UltraSoundGroup> group;
    if (specs.front().device.empty()) {
        std::vector<unsigned char> ids;
        for (const auto& s : specs) ids.push_back(s.position);
        group = std::make_unique<UltraSoundGroup>(ids);
    } else {
        std::vector<std::pair<unsigned char, std::string>> list;
        for (const auto& s : specs) list.emplace_back(s.position, s.device);
        group = std::make_unique<UltraSoundGroup>(list);
    }
    Reporter report(lines.data(), o.format(), true, specs.size());
    // Nothing was read for a sensor until it has had one valid reading or a reply.
    std::vector<bool> everRead(specs.size(), false);
    return measureLoop(o, [&] {
        const std::vector<double> d = group->getDistance();
        const std::vector<bool> valid = group->getValid();
        std::vector<Reading> rows;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            // A value carried over from an earlier cycle (or the initial 0.0) is shown as
            // invalid, never as a fresh reading.
            everRead[i] = everRead[i] || valid[i] || d[i] != 0.0;
            Reading r{specs[i].position, std::nullopt, valid[i]};
            if (everRead[i]) r.distance = atTemperature(d[i], o.temperature);
            rows.push_back(r);
        }
        report.row(rows);
    });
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
        for (const auto& t : sensorTexts) {
            try {
                specs.push_back(parseSensor(t));
            } catch (const std::exception&) {
                throw CLI::ValidationError("--sensor", "'" + t + "' is not P or P:DEVICE");
            }
        }
        if (!specs.empty()) {
            const bool withDevice = !specs.front().device.empty();
            for (const auto& s : specs)
                if (s.device.empty() == withDevice)
                    throw CLI::ValidationError("--sensor", "give a device for every sensor or for none");
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ultrasound: %s (see --help)\n", e.what());
        return 2;
    }

    if (*measure) return runMeasure(position, device, measureOpts);
    if (*group) return runGroup(specs, groupOpts);
    return runDemo(demoSensors, demoSeconds, demoVerbose);
}
