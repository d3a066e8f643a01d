// Shared pieces of the ultrasound tool's subcommands.
#pragma once

#include <atomic>
#include <optional>
#include <string>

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
// Sleeps `ms`, or less when a stop signal arrives; false once stopped.
bool sleepUnlessStopped(double ms);

// Routes the library's lines from here on; counts bring-ups for the progress line.
LibraryLines& startLibraryLines(bool quiet, int sensors, bool mayEndProcess);

int runDemo(int sensors, double seconds, bool verbose);

}  // namespace ustool
