// How a run of the tool ends: stop signals, the pauses they cut short, the exit statuses.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "tool.h"

namespace ustool {

std::atomic<bool> gStop{false};

namespace {

std::atomic<int> gSignal{0};  // the first stop signal
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void onStopSignal(int sig) {
    int none = 0;
    gSignal.compare_exchange_strong(none, sig);
    gStop = true;
}

std::chrono::milliseconds toMs(double seconds) {
    if (seconds >= 1e12) return std::chrono::milliseconds::max();  // for ever, as near as makes no odds
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

}  // namespace

void stopOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int endedBySignal(const std::string& what) {
    const int sig = gSignal.load();
    std::fprintf(stderr, "%s by %s\n", what.c_str(), sig == SIGTERM ? "SIGTERM" : "SIGINT");
    return 128 + (sig != 0 ? sig : SIGINT);
}

int outputEnded(int err) {
    if (err == EPIPE) return 0;
    std::fprintf(stderr, "ultrasound: standard output: %s\n", std::strerror(err));
    return 1;
}

ultrasound::Options bringUpOptions(std::optional<double> timeoutS, ultrasound::Burn burn) {
    ultrasound::Options o;
    o.timeout = timeoutS ? toMs(*timeoutS) : std::chrono::milliseconds::max();
    o.burn = burn;
    o.cancel = &gStop;
    o.autoReconnect = false;  // a group that should bring members back asks for it
    return o;
}

bool deniedToThisUser(const ultrasound::Error& error) {
    return error.code == ultrasound::ErrorCode::OpenFailed && error.systemError == EACCES;
}

std::string permissionHint(const std::string& device) {
    return device + ": permission denied; add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in again";
}

bool sleepUnlessStopped(double ms) {
    return !usclock::pauseUnless(static_cast<usclock::Nanos>(ms * static_cast<double>(usclock::kMs)), &gStop);
}

}  // namespace ustool
