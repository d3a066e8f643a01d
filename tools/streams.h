// The tool's streams: readings on standard output, everything else on standard
// error. The library's lines come through its log handler and go to standard error
// only with --verbose; on a terminal the first line about each sensor's device starts
// a bring-up progress line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ultrasound/ultrasound.h"

namespace ustool {

// Which of the library's lines are shown, and how.
enum class Verbosity {
    Quiet,    // none
    Normal,   // none: the tool says a failure itself (the default)
    Verbose,  // all, as the library words them
};

// The library's lines from construction on, for a run that starts with a bring-up.
class LibraryLines {
public:
    // `sensors`: how many bring-ups the progress line counts; `devices`, where known,
    // their devices in order, so that each is announced under its own number.
    LibraryLines(Verbosity verbosity, int sensors, std::vector<std::string> devices = {});
    // Sends the library's lines nowhere again.
    ~LibraryLines();
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    // The end of the first bring-up, with its failure if it failed. Until then a
    // sensor's error line waits for the next line about the sensor: a port that cannot
    // be opened has its reason said once, by the tool, not in the library's line too.
    void bringUpEnded(const ultrasound::Error* failure);

    // While muted, lines are dropped whatever --quiet says: a reconnect retried once
    // a second would otherwise repeat the same failure lines for as long as a line is out.
    void mute(bool muted);

    struct State;

private:
    std::shared_ptr<State> state_;
};

bool stderrIsTerminal();

}  // namespace ustool
