/*
 * Escapes each message into one line, then passes it to the installed handler or, without one,
 * writes and flushes it to the given stream. The handler is shared by the whole process, while
 * muting, quiet and the default device are per thread. The scope objects save the thread's
 * previous value and put it back, so they must end in reverse order on the thread that made them.
 */
#include "log.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "ultrasound/ultrasound.h"

namespace {

std::mutex gSinkMu;   // guards gSink only; never held while a sink runs
std::mutex gWriteMu;  // one line at a time
std::shared_ptr<const ultrasound::Log::Handler> gSink;

// Returns a shared copy, so a handler replaced by another thread stays alive until the call in
// progress ends.
std::shared_ptr<const ultrasound::Log::Handler> currentSink() {
    std::lock_guard lock(gSinkMu);
    return gSink;
}

void installHandler(ultrasound::Log::Handler handler) {
    // An empty handler becomes a null pointer, which emit takes as "write to the stream".
    auto next = handler ? std::make_shared<const ultrasound::Log::Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(gSinkMu);
    gSink = std::move(next);
}

constexpr std::string_view kErrorPrefix = "[ERROR] ";

thread_local std::string_view tDevice;  // see uslog::AboutDevice
thread_local bool tMuted = false;       // see uslog::Muted
thread_local bool tQuiet = false;       // see uslog::Quiet

void emit(std::string_view raw, std::string_view device, std::FILE* stream) {
    if (tMuted) return;
    const std::string line = uslog::oneLine(raw);
    const std::string_view text = line;
    const auto sink = currentSink();
    // Held while the handler runs, so a handler must not log a line itself; it may call
    // setHandler, which takes only gSinkMu.
    std::lock_guard lock(gWriteMu);
    if (sink) {
        const auto level = text.substr(0, kErrorPrefix.size()) == kErrorPrefix ? ultrasound::LogLevel::Error
                                                                                 : ultrasound::LogLevel::Progress;
        (*sink)(ultrasound::LogLine{level, device, text});
        return;
    }
    // Tested after the handler, unlike tMuted: quiet silences only the streams.
    if (tQuiet) return;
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
    // A SIGPIPE pending beforehand is not this write's, so it is left for its owner. The zero
    // timeout keeps sigtimedwait from blocking.
    if (!alreadyPending) {
        sigpending(&pending);
        const timespec now{};
        if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

namespace uslog {

void setHandler(ultrasound::Log::Handler handler) { installHandler(std::move(handler)); }

std::string seconds(double s) {
    char text[32];
    // 0.25 gives "0.25", while 1234 gives "1.23e+03".
    std::snprintf(text, sizeof text, "%.3g", s);
    return text;
}

std::string seconds(std::chrono::milliseconds t) { return seconds(static_cast<double>(t.count()) / 1000.0); }

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes would be negative and pass for control characters;
        // unsigned, they are kept as they are.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: {
                // Backslash, x, two digits and the terminator: 0x1B becomes \x1B.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", u);
                out += hex;
            }
        }
    }
    return out;
}

void line(std::string_view text, std::string_view device) { emit(text, device.empty() ? tDevice : device, stdout); }
void fatal(std::string_view text, std::string_view device) { emit(text, device.empty() ? tDevice : device, stderr); }

// Quiet(false) inside a quiet scope leaves the thread quiet.
Quiet::Quiet(bool on) : outer_(tQuiet) { tQuiet = tQuiet || on; }
Quiet::~Quiet() { tQuiet = outer_; }
bool Quiet::active() { return tQuiet; }

Muted::Muted() : outer_(tMuted) { tMuted = true; }
Muted::~Muted() { tMuted = outer_; }

// Only the view is kept, so the device's characters must outlive this object.
AboutDevice::AboutDevice(std::string_view device) : outer_(tDevice) { tDevice = device; }
AboutDevice::~AboutDevice() { tDevice = outer_; }

}  // namespace uslog
