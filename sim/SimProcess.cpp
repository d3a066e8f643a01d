#include "SimProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace ussim {

SimProcess::SimProcess(const std::vector<std::string>& command, std::size_t chips) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<std::string> words = command;
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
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

SimProcess::~SimProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    if (out_) std::fclose(out_);
}

}  // namespace ussim
