#include "SimProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ussim {

namespace {
std::runtime_error systemError(const char* what) { return std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }
}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& command, std::size_t chips) {
    // Built before fork: a child of a threaded process must not allocate.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec, so no other child of this process holds the pipe open.
    if (pipe2(out, O_CLOEXEC) != 0) throw systemError("pipe");
    const pid_t pid = fork();
    if (pid < 0) {
        const std::runtime_error e = systemError("fork");
        close(out[0]);
        close(out[1]);
        throw e;
    }
    if (pid == 0) {
        dup2(out[1], 1);  // dup2 clears close-on-exec on the copy
        execvp(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;
    close(out[1]);
    out_ = fdopen(out[0], "r");
    if (!out_) {
        const std::runtime_error e = systemError("fdopen");
        close(out[0]);
        stop();
        throw e;
    }
    char line[512];
    while (paths_.size() < chips && std::fgets(line, sizeof line, out_)) {
        std::string l(line);
        const auto at = l.find(": ");  // "chip N: PATH" or "chip N: LINK -> PATH"
        if (at == std::string::npos) break;
        std::string path = l.substr(at + 2);
        if (!path.empty() && path.back() == '\n') path.pop_back();
        if (auto arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
        paths_.push_back(path);
    }
}

// Only ever our own child: never kill(-1) or kill(0).
void SimProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

SimProcess::~SimProcess() {
    stop();
    if (out_) std::fclose(out_);
}

}  // namespace ussim
