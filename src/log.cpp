#include "log.h"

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
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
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
