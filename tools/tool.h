// Shared pieces of the ultrasound tool's subcommands.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "ultrasound/ultrasound.h"

namespace ustool {

// One subcommand: its options, the checks they cannot make alone, and its run.
class Command {
public:
    virtual ~Command() = default;
    // Adds the subcommand to `app`, and its options' words to `args`.
    virtual CLI::App* add(CLI::App& app, uscli::Arguments& args) = 0;
    // After the parse; throws uscli::BadArgument for a command line that cannot run.
    virtual void check() {}
    // The exit status. Throws uscli::BadArgument for a value the library refused.
    virtual int run() = 0;
};

std::unique_ptr<Command> measureCommand();
std::unique_ptr<Command> groupCommand();
std::unique_ptr<Command> infoCommand();
std::unique_ptr<Command> demoCommand();
std::unique_ptr<Command> scanCommand();

// Set by SIGINT/SIGTERM from stopOnSignals() on: it also cancels a bring-up.
extern std::atomic<bool> gStop;
void stopOnSignals();
// Bring-up options that wait `timeoutS` (nothing: for ever), burn as `burn` says and end
// at a stop signal; a group's lost members stay lost unless asked for.
ultrasound::Options bringUpOptions(std::optional<double> timeoutS, ultrasound::Burn burn);
// After a stop signal ended a bring-up: `what` and the signal on standard error, and
// the shell's exit status for the signal.
int endedBySignal(const std::string& what);
// After standard output took no more, `err` its errno: a reader gone (EPIPE) is a
// normal end, 0, as `yes | head` takes it; another failure is said on standard
// error, 1.
int outputEnded(int err);
// Whether `error` is a device this user may not open: the usual lot of a user outside
// the dialout group.
bool deniedToThisUser(const ultrasound::Error& error);
// "DEV: permission denied; add yourself to the dialout group (...) and log in again".
std::string permissionHint(const std::string& device);
// Sleeps `ms`, or less when a stop signal arrives; false once stopped.
bool sleepUnlessStopped(double ms);

}  // namespace ustool
