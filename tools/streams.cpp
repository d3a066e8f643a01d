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
    Verbosity verbosity = Verbosity::Normal;
    bool progress = false;
    int sensors = 0;
    std::vector<std::string> devices;  // in the order given, where known
    std::mutex mu;  // the group's bring-up threads log concurrently
    std::set<std::string, std::less<>> seen;  // devices whose bring-up was announced
    bool muted = false;

    void take(const UltraSoundLogLine& line);
    void announce(std::string_view device);
};

namespace {

// The tool gives a port it cannot open its reason itself, once, in the failure's own
// line; the library's line would say it a second time.
bool saidByTheTool(const UltraSoundLogLine& line) {
    return line.level == UltraSoundLogLevel::Error && line.text.starts_with("[ERROR] open serial error");
}

// The library's fixed line for a read that timed out; SerialLink's budget is 30 ms.
constexpr std::string_view kReadTimedOut = "[ERROR] Serial communication: epoll wait error";

}  // namespace

// A sensor's first line is the start of its bring-up.
void LibraryLines::State::announce(std::string_view device) {
    if (!progress || device.empty() || static_cast<int>(seen.size()) >= sensors) return;
    if (!seen.emplace(device).second) return;
    // A group's members come up side by side, so the first to speak need not be the first given.
    std::size_t number = seen.size();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i] == device) number = i + 1;
    std::fprintf(stderr, "bringing up sensor %zu of %d on %.*s …\n", number, sensors,
                 static_cast<int>(device.size()), device.data());
}

void LibraryLines::State::take(const UltraSoundLogLine& line) {
    std::lock_guard lock(mu);
    if (muted) return;
    announce(line.device);
    if (verbosity == Verbosity::Quiet || saidByTheTool(line)) return;
    if (verbosity == Verbosity::Normal && line.text == kReadTimedOut) {
        if (line.device.empty()) std::fprintf(stderr, "no reply within 30 ms\n");
        else
            std::fprintf(stderr, "%.*s: no reply within 30 ms\n", static_cast<int>(line.device.size()),
                         line.device.data());
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.text.size()), line.text.data());
}

LibraryLines::LibraryLines(Verbosity verbosity, int sensors, std::vector<std::string> devices)
    : state_(std::make_shared<State>()) {
    state_->verbosity = verbosity;
    state_->progress = stderrIsTerminal();
    state_->sensors = sensors;
    state_->devices = std::move(devices);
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
