/*
 * Holds what the subcommands share: their options, the loading of a settings file, the choice of
 * one sensor's device, the measuring loop and the wording of failures. Options are added first and
 * fill a RunOptions; the checks then load the settings and settle the device, throwing BadArgument
 * before a run begins. measureLoop() knows the sensors only through the callbacks in Sensors, so
 * one sensor and a group run through the same code. gStop is read between its steps, and by
 * bringUpFailed() to tell a cancelled bring-up from a failed one.
 */
#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tool.h"

namespace ustool {

namespace {

void addReadingOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    const std::string name = cmd->get_name();
    // The upper bound matches the int in which measureLoop() counts its rows.
    auto* count = args.takes(cmd->add_option("-c,--count", o.count, "number of readings (default 1)")->type_name("N"),
                             name, "a whole number from 1 up", [](const std::string& v) {
                                 return uscli::wholeNumberIn(v, 1, std::numeric_limits<int>::max());
                             });
    // --follow has no end to count towards, so giving it together with --count is refused.
    cmd->add_flag("-f,--follow", o.follow, "measure until Ctrl-C, waiting for a lost line to come back")
        ->excludes(count);
    // 0 is allowed and leaves no pause between readings.
    args.takes(
        cmd->add_option("-i,--interval", o.intervalMs, "milliseconds between readings (default 100)")->type_name("MS"),
        name, "a whole number of milliseconds from 0 up",
        [](const std::string& v) { return uscli::wholeNumberIn(v, 0, std::numeric_limits<int>::max()); });
}

// A settings file is a few hundred bytes; anything this big is not one.
constexpr std::size_t kSettingsFileLimit = 64 * 1024;

// The text of `path`, or the reason it cannot be had.
std::optional<std::string> readSmallFile(const std::string& path, std::string& why) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the process's controlling one;
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::string("cannot open it: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure of the file, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::string("cannot read it: ") + std::strerror(errno);
        // Both the end of the file and an error leave the loop; only an error has filled `why`.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after each chunk, so an endless source such as /dev/zero is dropped once it
        // passes the limit by at most one buffer. Exactly 65536 bytes still pass, 65537 do not.
        if (text.size() > kSettingsFileLimit) {
            why = "more than " + std::to_string(kSettingsFileLimit / 1024) + " KiB: not a settings file";
            break;
        }
    }
    close(fd);
    // `why` doubles as the failure flag, so it has to be empty when the function is called. An
    // empty file is no error here and returns an empty text.
    if (!why.empty()) return std::nullopt;
    return text;
}

}  // namespace

void addFormatOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    const std::string name = cmd->get_name();
    args.takes(cmd->add_option("--format", o.formatName, "text, csv (with a header row) or json (one object a line)")
                   ->type_name("text|csv|json"),
               name, "text, csv or json",
               [](const std::string& v) { return v == "text" || v == "csv" || v == "json"; });
    // The figures come from the library's constants, so the help follows them if they change. A
    // longer wording needs larger buffers, as snprintf would cut it short.
    char help[160], words[96];
    std::snprintf(help, sizeof help, "air temperature in C: the sensors measure at %g + %g C m/s instead of %g m/s",
                  ultrasound::kSpeedOfSoundAt0C, ultrasound::kSpeedOfSoundPerDegree, ultrasound::kDefaultSpeedOfSound);
    std::snprintf(words, sizeof words, "a number of degrees C from %g to %g", ultrasound::kMinAirTemperature,
                  ultrasound::kMaxAirTemperature);
    args.takes(cmd->add_option("-t,--temperature", o.temperature, help)->type_name("C"), name, words,
               [](const std::string& v) {
                   // Both parts are needed: the text has to be a number, and that number within
                   // the range the library accepts.
                   const auto c = uscli::number(v);
                   return c && ultrasound::validAirTemperature(*c);
               });
}

void addBringUpOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    const std::string name = cmd->get_name();
    args.takes(
        cmd->add_option("--timeout", o.timeoutS,
                        "give up bring-up after S seconds without an answer (exit 1; default " +
                            std::to_string(static_cast<int>(kDefaultBringUpTimeoutS)) + "); 0 waits for ever")
            ->type_name("S"),
        name, "a number of seconds, 0 (for ever) or above", [](const std::string& v) {
            const auto s = uscli::number(v);
            // 0 is let through by itself because it means no limit; any other value has to pass
            // numberAbove() with 0 and 1e12.
            return s && (*s == 0 || uscli::numberAbove(v, 0, 1e12));
        });
    args.takes(cmd->add_option("--burn", o.burnName,
                               "if-changed (default): read the chip's settings back, write what differs and burn its "
                               "EEPROM only when that changed; always: write everything and burn every time, as the "
                               "constructors do (1.6 s)")
                   ->type_name("if-changed|always"),
               name, "if-changed or always", [](const std::string& v) { return v == "if-changed" || v == "always"; });
    // Kept in a variable so that --verbose, which asks for the opposite, can exclude it.
    auto* quiet = cmd->add_flag("-q,--quiet", o.quiet, "hide the library's lines (the default already does; accepted for scripts)");
    cmd->add_flag("-v,--verbose", o.verbose,
                  "show the library's lines too, exactly as it words them (hidden by default; a reply's "
                  "time-out is its '[ERROR] Serial communication: epoll wait error')")
        ->excludes(quiet);
    // Only an empty path is refused at this point. The file itself is read in loadSettings(),
    // which can give the reason when it is unusable.
    args.takes(cmd->add_option("--settings", o.settingsPath,
                               "upload the 57 settings bytes in FILE (hexadecimal, '#' comments) instead of the "
                               "position's own: another transducer, or a longer listening time")
                   ->type_name("FILE"),
               name, "a file of 57 hexadecimal bytes", [](const std::string& v) { return !v.empty(); });
}

void loadSettings(RunOptions& o) {
    // Without a file o.settings stays unset, which stands for the position's own settings.
    if (o.settingsPath.empty()) return;
    std::string why;
    const std::optional<std::string> text = readSmallFile(o.settingsPath, why);
    // An unreadable file skips the parser and keeps the reader's reason in `why`; a file that does
    // not parse gets the parser's. The one test below then covers both.
    if (text) o.settings = ultrasound::parseSettings(*text, &why);
    if (!o.settings) throw uscli::BadArgument{"--settings", o.settingsPath + ": " + why};
}

void OneSensor::add(CLI::App* cmd, uscli::Arguments& args) {
    const std::string name = cmd->get_name();
    const std::string help = "sensor position (default 0), " + positionWords() + ": it picks the sensor's settings; " +
                             ownDeviceWords(true) + " have devices of their own";
    // The option is kept so that check() and positionText() can later tell a typed value from the
    // default.
    positionOpt_ = args.takes(cmd->add_option("-p,--position", position_, help)->type_name("P"), name, positionWords(),
                              isPositionNumber);
    deviceOpt_ =
        args.takes(cmd->add_option("-d,--device", device_, "serial device of the sensor (default: the position's own)")
                       ->type_name("PATH"),
                   name, "a device path", [](const std::string& v) { return !v.empty(); });
}

void OneSensor::check() {
    // A device given by the user is taken as it is; the position's own is looked up only without
    // one.
    if (deviceOpt_->count() > 0) return;
    device_ = ultrasound::defaultDevice(position_);
    // Only a real position without a device is refused here. A number that is no position goes on
    // with an empty device, leaving the library to refuse it by its own rule.
    if (device_.empty() && isPosition(position_))
        throw uscli::BadArgument{"--device", "not given, and position " + std::to_string(position_) +
                                                 " has no device of its own (" + ownDeviceWords(false) +
                                                 " have one): takes a device path"};
}

std::string OneSensor::positionText() const {
    // What the user typed, so a refusal quotes it unchanged: "03" stays "03" and is not shown as
    // 3.
    return positionOpt_->count() > 0 ? positionOpt_->results().back() : std::to_string(position_);
}

std::string reachLine(const SensorSpec& spec, const ultrasound::Reach& reach, double speedOfSound) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " reaches %.3f m with preset 1 and %.3f m with preset 2 at %g m/s", reach.preset1,
                  reach.preset2, speedOfSound);
    return "position " + std::to_string(spec.position) + " on " + spec.device + buf;
}

namespace {

// Under --follow: a line on standard error when a sensor goes away and when it is
// back, whoever brings it back.
class AwayLines {
public:
    // Keeps a reference, so `s` has to outlive this object. Every sensor starts as present, so one
    // already away at the first tell() is reported.
    explicit AwayLines(const Sensors& s) : s_(s), told_(s.specs.size(), false) {}
    void tell() {
        for (std::size_t i = 0; i < told_.size(); ++i) {
            const bool away = s_.away(i);
            // Only a change is worth a line: away states of no, yes, yes, no over four calls print
            // one "line lost" and one "line back".
            if (away == told_[i]) continue;
            told_[i] = away;
            const char* device = s_.specs[i].device.c_str();
            if (away)
                std::fprintf(stderr, "line lost: %s; waiting for it to come back\n", device);
            else
                std::fprintf(stderr, "line back: %s\n", device);
        }
    }
    // Asks for the present state and not the one last told, since a sensor may have returned since
    // then.
    bool everyAway() const {
        for (std::size_t i = 0; i < told_.size(); ++i)
            if (!s_.away(i)) return false;
        // With no sensors at all the answer is no, otherwise the loop would wait for a return that
        // cannot come.
        return !told_.empty();
    }

private:
    const Sensors& s_;
    std::vector<bool> told_;
};

// True for an empty list as well.
bool everyLineLost(const std::vector<ultrasound::Reading>& readings) {
    for (const auto& r : readings)
        if (r.status != ultrasound::Status::LineLost) return false;
    return true;
}

}  // namespace

void addRunOptions(CLI::App* cmd, RunOptions& o, uscli::Arguments& args) {
    addReadingOptions(cmd, o, args);
    addFormatOptions(cmd, o, args);
    addBringUpOptions(cmd, o, args);
    // get_option() throws for an unknown name, so this has to follow addBringUpOptions(). The
    // description is replaced because the measuring commands print the reach lines under
    // --verbose, which the shared wording does not mention.
    cmd->get_option("--verbose")
        ->description(
            "show each sensor's reach first, then the library's lines exactly as it words them (hidden by "
            "default; a reply's time-out is its '[ERROR] Serial communication: epoll wait error')");
    cmd->footer(
        "Readings go to standard output; a failure's one line, and with --verbose the library's lines, to standard "
        "error. Exit status: 0 when a reading was "
        "ok or the reader of standard output went away (| head), 1 when none was or a device could not be brought "
        "up, 2 for a bad argument, 130 or 143 after SIGINT or SIGTERM during a bring-up.");
}

// Under --follow a lost line is brought back while the other sensors go on; with
// every one away, no rows are written and the loop waits instead of spinning.
int measureLoop(const RunOptions& o, Sensors& s) {
    Reporter report(stdout, o.format(), s.group);
    AwayLines awayLines(s);
    if (o.verbose)
        for (std::size_t i = 0; i < s.specs.size(); ++i)
            std::fprintf(stderr, "%s\n", reachLine(s.specs[i], s.reach.at(i), s.speedOfSound).c_str());
    // Counts valid readings over the whole run, and alone decides the exit status, even when a
    // signal ended the loop.
    long good = 0;
    for (int done = 0;;) {
        if (gStop) break;
        // Without --follow a lost line is not waited for, so its rows go on until the count is
        // reached.
        bool nobodyHome = o.follow && awayLines.everyAway();
        if (nobodyHome) {
            // The two commands differ here. For one sensor this sleeps and tries to reconnect, and
            // false means still away. For a group it only sleeps, and true means no stop was asked
            // for, so a cycle has to run for members to rejoin.
            const bool worthIt = s.awaitReturn();
            if (gStop) break;
            awayLines.tell();  // a sensor back says so before its reading
            if (!worthIt) continue;
            // Asked again because the wait may have brought a sensor back; if so, its next reading
            // is written even when the line is lost again.
            nobodyHome = awayLines.everyAway();
        }
        const std::vector<ultrasound::Reading> readings = s.measure();
        // Before the row is written, so "line lost" is told ahead of the reading that shows it.
        if (o.follow) awayLines.tell();
        // A group's members come back at the start of a cycle: one that has not
        // yet leaves nothing to show.
        if (nobodyHome && everyLineLost(readings)) continue;
        std::vector<SensorReading> rows;
        // Specs, readings and reaches are matched by index; at() throws if either of the latter
        // two is shorter than the specs.
        for (std::size_t i = 0; i < s.specs.size(); ++i) {
            rows.push_back({s.specs[i].position, s.specs[i].device, readings.at(i), s.reach.at(i)});
            // valid() adds 0 or 1, so a cycle of three sensors with one lost adds 2.
            good += readings[i].valid();
        }
        // Returning lets every sensor go, which restores its port.
        if (!report.row(rows)) return outputEnded(report.failure());
        // Counts cycles, not readings: --count 3 with two sensors writes three rows holding six
        // readings. Leaving before the sleep saves a useless pause after the last row. Under
        // --follow `done` is not touched, so it cannot overflow in a long run.
        if (!o.follow && ++done >= o.count) break;
        // False means a stop was asked for during the pause.
        if (!sleepUnlessStopped(o.intervalMs)) break;
    }
    // As ping does: success when anything was measured.
    return good > 0 ? 0 : 1;
}

uscli::BadArgument refusedByTheLibrary(const std::string& option, const std::string& given,
                                       const ultrasound::Error& why) {
    return {option, "got '" + given + "' (" + why.message + ")", true};
}

std::string bringUpFailure(const ultrasound::Error& error) {
    // Comes first because a denied device calls for a hint on permissions in place of the
    // library's message.
    if (deniedToThisUser(error)) return permissionHint(error.device);
    // The library's line names the device and the time; the likely causes are the tool's to say.
    if (error.code == ultrasound::ErrorCode::NoAnswer)
        return error.message + " (is the sensor powered and wired? --timeout 0 waits for ever)";
    return error.message;
}

int bringUpFailed(const ultrasound::Error& error) {
    // A signal also makes the bring-up fail. Testing it first gives the exit status of a signal,
    // 130 or 143, instead of 1.
    if (gStop) return endedBySignal(error.message);
    std::fprintf(stderr, "%s\n", bringUpFailure(error).c_str());
    return 1;
}

}  // namespace ustool
