#include "run.h"

#include <cstdio>
#include <limits>

#include "tool.h"

namespace ustool {

namespace {

void addReadingOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    const std::string name = cmd->get_name();
    auto* count = args.takes(cmd->add_option("-c,--count", o.count, "number of readings (default 1)")->type_name("N"),
                             name, "a whole number from 1 up", [](const std::string& v) {
                                 return uscli::wholeNumberIn(v, 1, std::numeric_limits<int>::max());
                             });
    cmd->add_flag("-f,--follow", o.follow, "measure until Ctrl-C, waiting for a lost line to come back")
        ->excludes(count);
    args.takes(
        cmd->add_option("-i,--interval", o.intervalMs, "milliseconds between readings (default 100)")->type_name("MS"),
        name, "a whole number of milliseconds from 0 up",
        [](const std::string& v) { return uscli::wholeNumberIn(v, 0, std::numeric_limits<int>::max()); });
    args.takes(cmd->add_option("--format", o.formatName, "text, csv (with a header row) or json (one object a line)")
                   ->type_name("text|csv|json"),
               name, "text, csv or json",
               [](const std::string& v) { return v == "text" || v == "csv" || v == "json"; });
    char help[160], words[96];
    std::snprintf(help, sizeof help, "air temperature in C: the sensors measure at %g + %g C m/s instead of %g m/s",
                  ultrasound::kSpeedOfSoundAt0C, ultrasound::kSpeedOfSoundPerDegree, ultrasound::kDefaultSpeedOfSound);
    std::snprintf(words, sizeof words, "a number of degrees C from %g to %g", ultrasound::kMinAirTemperature,
                  ultrasound::kMaxAirTemperature);
    args.takes(cmd->add_option("-t,--temperature", o.temperature, help)->type_name("C"), name, words,
               [](const std::string& v) {
                   const auto c = uscli::number(v);
                   return c && ultrasound::validAirTemperature(*c);
               });
}

void addBringUpOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    const std::string name = cmd->get_name();
    args.takes(
        cmd->add_option("--timeout", o.timeoutS,
                        "give up bring-up after S seconds without an answer (exit 1) instead of waiting for ever")
            ->type_name("S"),
        name, "a number of seconds above 0", [](const std::string& v) { return uscli::numberAbove(v, 0, 1e12); });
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
            if (away)
                std::fprintf(stderr, "line lost: %s; waiting for it to come back\n", device);
            else
                std::fprintf(stderr, "line back: %s\n", device);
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

bool everyLineLost(const std::vector<ultrasound::Reading>& readings) {
    for (const auto& r : readings)
        if (r.status != ultrasound::Status::LineLost) return false;
    return true;
}

}  // namespace

void addRunOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    addReadingOptions(cmd, o, args);
    addBringUpOptions(cmd, o, args);
    cmd->footer(
        "Readings go to standard output, the library's lines to standard error. Exit status: 0 when a reading was "
        "ok or the reader of standard output went away (| head), 1 when none was or a device could not be brought "
        "up, 2 for a bad argument, 130 or 143 after SIGINT or SIGTERM during a bring-up.");
}

// Under --follow a lost line is brought back while the other sensors go on; with
// every one away, no rows are written and the loop waits instead of spinning.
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
        const std::vector<ultrasound::Reading> readings = s.measure();
        if (o.follow) awayLines.tell();
        // A group's members come back at the start of a cycle: one that has not
        // yet leaves nothing to show.
        if (nobodyHome && everyLineLost(readings)) continue;
        std::vector<SensorReading> rows;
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

uscli::BadArgument refusedByTheLibrary(const std::string& option, const std::string& given,
                                       const ultrasound::Error& why) {
    return {option, "got '" + given + "' (" + why.message + ")", true};
}

int bringUpFailed(const ultrasound::Error& error) {
    if (gStop) return endedBySignal(error.message);
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
}

}  // namespace ustool
