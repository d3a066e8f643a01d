#include "log.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "UltraSound.h"

namespace {

std::mutex gSinkMu;   // guards gSink only; never held while a sink runs
std::mutex gWriteMu;  // one line at a time
std::shared_ptr<const UltraSoundLog::Sink> gSink;

std::shared_ptr<const UltraSoundLog::Sink> currentSink() {
    std::lock_guard lock(gSinkMu);
    return gSink;
}

void emit(std::string_view text, std::FILE* stream) {
    const auto sink = currentSink();
    std::lock_guard lock(gWriteMu);
    if (sink) {
        (*sink)(text);
        return;
    }
    // Standard output may be a pipe whose reader has gone (prog | head). That must not
    // end the program: the write's SIGPIPE is blocked, consumed if this write raised it,
    // and the failed write ignored, as the program's own output would see it fail.
    sigset_t pipeSignal, saved, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (!alreadyPending) {
        sigpending(&pending);
        const timespec now{};
        if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void UltraSoundLog::setSink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(gSinkMu);
    gSink = std::move(next);
}

namespace uslog {

void line(std::string_view text) { emit(text, stdout); }
void fatal(std::string_view text) { emit(text, stderr); }

}  // namespace uslog
