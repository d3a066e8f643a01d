#include "streams.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "UltraSound.h"

namespace ustool {

struct LibraryLines::State {
    bool quiet = false;
    bool mayEndProcess = false;
    bool progress = false;
    int sensors = 0;
    std::mutex mu;  // the group's bring-up threads log concurrently
    std::set<std::string, std::less<>> seen;  // devices whose bring-up was announced
    bool muted = false;

    void take(const UltraSoundLogLine& line);
    void announce(std::string_view device);
};

namespace {

// The lines that explain why the library is about to end the process. Level and
// device do not tell them from the other errors of a bring-up (a wrong position, a
// failed burn), and the library says nothing else before it ends the process, so
// these two are known by their text.
bool endsTheProcess(const UltraSoundLogLine& line) {
    return line.level == UltraSoundLogLevel::Error &&
           (line.text.starts_with("[ERROR] open serial error") || line.text.starts_with("[ERROR] No serial device"));
}

}  // namespace

// A sensor's first line is the start of its bring-up.
void LibraryLines::State::announce(std::string_view device) {
    if (!progress || device.empty() || static_cast<int>(seen.size()) >= sensors) return;
    if (!seen.emplace(device).second) return;
    std::fprintf(stderr, "bringing up sensor %zu of %d on %.*s …\n", seen.size(), sensors,
                 static_cast<int>(device.size()), device.data());
}

void LibraryLines::State::take(const UltraSoundLogLine& line) {
    std::lock_guard lock(mu);
    if (muted) return;
    const bool last = endsTheProcess(line);
    announce(line.device);
    if (!quiet || (mayEndProcess && last))
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.text.size()), line.text.data());
}

LibraryLines::LibraryLines(bool quiet, int sensors, bool mayEndProcess) : state_(std::make_shared<State>()) {
    state_->quiet = quiet;
    state_->mayEndProcess = mayEndProcess;
    state_->progress = stderrIsTerminal();
    state_->sensors = sensors;
    // The handler holds the state, not this object: a line logged while the process
    // ends never finds it gone.
    UltraSoundLog::setHandler([s = state_](const UltraSoundLogLine& line) { s->take(line); });
}

LibraryLines::~LibraryLines() { UltraSoundLog::setHandler({}); }

void LibraryLines::mute(bool muted) {
    std::lock_guard lock(state_->mu);
    state_->muted = muted;
}

bool stderrIsTerminal() { return isatty(2) == 1; }

}  // namespace ustool
