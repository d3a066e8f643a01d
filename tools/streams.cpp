#include "streams.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ustool {

struct LibraryLines::State {
    Verbosity verbosity = Verbosity::Normal;
    bool progress = false;
    int sensors = 0;
    std::vector<std::string> devices;         // in the order given, where known
    std::mutex mu;                            // the group's bring-up threads log concurrently
    std::set<std::string, std::less<>> seen;  // devices whose bring-up was announced
    bool muted = false;
    bool bringingUp = true;
    std::map<std::string, std::string, std::less<>> held;  // a device's last error line, during the bring-up

    void take(const ultrasound::LogLine& line);
    void announce(std::string_view device);
    std::optional<std::string> shown(const ultrasound::LogLine& line) const;
    void release(std::string_view device);
};

namespace {

// The failures of a port that could not be opened, whose reason the tool says itself.
bool failedToOpen(ultrasound::ErrorCode code) {
    using ultrasound::ErrorCode;
    return code == ErrorCode::OpenFailed || code == ErrorCode::InUse || code == ErrorCode::NotASerialPort ||
           code == ErrorCode::NoDevice;
}

void print(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

// A sensor's first line is the start of its bring-up.
void LibraryLines::State::announce(std::string_view device) {
    if (!progress || device.empty() || static_cast<int>(seen.size()) >= sensors) return;
    if (!seen.emplace(device).second) return;
    // A group's members come up side by side, so the first to speak need not be the first given.
    std::size_t number = seen.size();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i] == device) number = i + 1;
    std::fprintf(stderr, "bringing up sensor %zu of %d on %.*s …\n", number, sensors, static_cast<int>(device.size()),
                 device.data());
}

std::optional<std::string> LibraryLines::State::shown(const ultrasound::LogLine& line) const {
    // The tool says what went wrong itself, in one line: the library's retries and
    // their errors are for --verbose.
    if (verbosity != Verbosity::Verbose) return std::nullopt;
    return std::string(line.text);
}

void LibraryLines::State::release(std::string_view device) {
    const auto it = held.find(device);
    if (it == held.end()) return;
    print(it->second);
    held.erase(it);
}

void LibraryLines::State::take(const ultrasound::LogLine& line) {
    std::lock_guard lock(mu);
    if (muted) return;
    announce(line.device);
    const std::optional<std::string> text = shown(line);
    if (!text) return;
    release(line.device);
    if (bringingUp && line.level == ultrasound::LogLevel::Error && !line.device.empty())
        held.insert_or_assign(std::string(line.device), *text);
    else
        print(*text);
}

LibraryLines::LibraryLines(Verbosity verbosity, int sensors, std::vector<std::string> devices)
    : state_(std::make_shared<State>()) {
    state_->verbosity = verbosity;
    state_->progress = stderrIsTerminal();
    state_->sensors = sensors;
    state_->devices = std::move(devices);
    // The handler holds the state, not this object: a line logged while the process
    // ends never finds it gone.
    ultrasound::Log::setHandler([s = state_](const ultrasound::LogLine& line) { s->take(line); });
}

LibraryLines::~LibraryLines() {
    ultrasound::Log::setHandler({});
    bringUpEnded(nullptr);
}

void LibraryLines::bringUpEnded(const ultrasound::Error* failure) {
    std::lock_guard lock(state_->mu);
    state_->bringingUp = false;
    if (failure && failedToOpen(failure->code)) state_->held.erase(failure->device);
    for (const auto& [device, text] : state_->held) print(text);
    state_->held.clear();
}

void LibraryLines::mute(bool muted) {
    std::lock_guard lock(state_->mu);
    state_->muted = muted;
}

bool stderrIsTerminal() {
    return isatty(2) == 1;
}

}  // namespace ustool
