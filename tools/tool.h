// Shared pieces of the ultrasound tool's subcommands.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "UltraSound.h"
#include "report.h"
#include "streams.h"

namespace ustool {

struct RunOptions {
    int count = 1;
    bool follow = false;
    int intervalMs = 100;
    std::string formatName = "text";
    Format format() const { return formatName == "csv" ? Format::Csv : formatName == "json" ? Format::Json : Format::Text; }
    std::optional<double> temperature;
    std::optional<double> timeoutS;  // bring up with connect(), giving up after this long
    std::string burnName = "if-changed";
    UltraSoundBurn burn() const { return burnName == "always" ? UltraSoundBurn::Always : UltraSoundBurn::IfChanged; }
    bool quiet = false;
    bool verbose = false;
    Verbosity verbosity() const { return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal; }
};

// Set by SIGINT/SIGTERM from stopOnSignals() on: it also cancels a bring-up.
extern std::atomic<bool> gStop;
void stopOnSignals();
// connect() options that wait `timeoutS` (nothing: for ever), burn as `burn` says and
// end at a stop signal.
UltraSoundConnectOptions bringUpOptions(std::optional<double> timeoutS, UltraSoundBurn burn);
// After a stop signal ended a bring-up: `what` and the signal on standard error, and
// the shell's exit status for the signal.
int endedBySignal(const std::string& what);
// After standard output took no more, `err` its errno: a reader gone (EPIPE) is a
// normal end, 0, as `yes | head` takes it; another failure is said on standard
// error, 1.
int outputEnded(int err);
// Sleeps `ms`, or less when a stop signal arrives; false once stopped.
bool sleepUnlessStopped(double ms);

// Routes the library's lines from here on; counts bring-ups for the progress line.
LibraryLines& startLibraryLines(Verbosity verbosity, int sensors, std::vector<std::string> devices = {});

int runDemo(int sensors, double seconds, bool verbose);

// The ports a scan looks at without --ports.
extern const std::vector<std::string> kScanPorts;
// Probes each free port matching `patterns` (the usual ports when empty), a line per
// port; 0 when a chip answered on one.
int runScan(const std::vector<std::string>& patterns, double timeoutS);

}  // namespace ustool
