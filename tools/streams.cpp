#include "streams.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "UltraSound.h"

namespace ustool {

struct LibraryLines::State {
    bool quiet = false;
    bool mayEndProcess = false;
    bool progress = false;
    int sensors = 0;
    std::mutex mu;  // the group's bring-up threads log concurrently
    int seen = 0;
    bool muted = false;
    bool toldEnd = false;
};

namespace {

// The lines that explain why the library is about to end the process.
bool endsTheProcess(std::string_view line) {
    return line.starts_with("[ERROR] open serial error") || line.starts_with("[ERROR] No serial device");
}

}  // namespace

LibraryLines::LibraryLines(bool quiet, int sensors, bool mayEndProcess) : state_(std::make_shared<State>()) {
    state_->quiet = quiet;
    state_->mayEndProcess = mayEndProcess;
    state_->progress = stderrIsTerminal();
    state_->sensors = sensors;
    // The sink holds the state, not this object: a line logged while the process
    // ends never finds it gone.
    UltraSoundLog::setSink([s = state_](std::string_view line) {
        std::lock_guard lock(s->mu);
        if (s->muted) return;
        if (endsTheProcess(line)) s->toldEnd = true;
        constexpr std::string_view kDev = "dev_name: ";
        if (s->progress && line.starts_with(kDev) && s->seen < s->sensors) {
            ++s->seen;
            const std::string_view dev = line.substr(kDev.size());
            std::fprintf(stderr, "bringing up sensor %d of %d on %.*s …\n", s->seen, s->sensors,
                         static_cast<int>(dev.size()), dev.data());
        }
        if (!s->quiet || (s->mayEndProcess && endsTheProcess(line)))
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
}

LibraryLines::~LibraryLines() { UltraSoundLog::setSink({}); }

void LibraryLines::mute(bool muted) {
    std::lock_guard lock(state_->mu);
    state_->muted = muted;
}

bool LibraryLines::toldEnd() const {
    std::lock_guard lock(state_->mu);
    return state_->toldEnd;
}

bool stderrIsTerminal() { return isatty(2) == 1; }

}  // namespace ustool
