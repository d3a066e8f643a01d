/*
 * Swaps fd 1 for a pipe and passes on what is written there, line by line. The constructor first
 * keeps a duplicate of the real output for data(), then starts a thread in pump(); the destructor
 * takes fd 1 off the pipe, which ends that thread, and joins it.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ustool {

LibraryLines::LibraryLines(bool quiet, Handler onLine) : quiet_(quiet), onLine_(std::move(onLine)) {
    std::fflush(stdout);
    data_ = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pipeRead_ = fds[0];
    dup2(fds[1], 1);
    // Leaves fd 1 as this process's one write end; another left open would keep read() from ever
    // reporting the end.
    close(fds[1]);
    reader_ = std::thread([this] { pump(); });
}

LibraryLines::~LibraryLines() {
    std::fflush(stdout);
    // Closing the library's end lets the reader drain and stop.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    close(devnull);
    if (reader_.joinable()) reader_.join();
    if (pipeRead_ >= 0) close(pipeRead_);
    if (data_) std::fflush(data_);
}

void LibraryLines::pump() {
    std::string pending;
    char buf[1024];
    for (;;) {
        const ssize_t n = read(pipeRead_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Runs on the reader thread, with --quiet too.
            if (onLine_) onLine_(line);
            if (!quiet_) std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    if (!pending.empty() && !quiet_) std::fprintf(stderr, "%s\n", pending.c_str());
}

bool stderrIsTerminal() { return isatty(2) == 1; }

}  // namespace ustool
