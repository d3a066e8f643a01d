// Running the ultrasound tool and ultrasound-sim as separate processes, for the tool's
// test programs (each defines ULTRASOUND_TOOL, ULTRASOUND_SIM and ULTRASOUND_EMULATOR).
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "support.h"

namespace ustool {

inline std::vector<std::string> commandFor(const char* program, const std::vector<std::string>& args) {
    return ustest::commandFor(ULTRASOUND_EMULATOR, program, args);
}

// As many chips as ultrasound-sim's "-n" asks for.
inline std::size_t chipsIn(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-n") return std::stoul(args[i + 1]);
    return 1;
}

// ultrasound-sim as a child process.
struct SimProcess : ussim::SimProcess {
    explicit SimProcess(const std::vector<std::string>& args)
        : ussim::SimProcess(commandFor(ULTRASOUND_SIM, args), chipsIn(args)) {}
};

// Replaces this process with `program` and `args`.
[[noreturn]] inline void execProgram(const char* program, std::vector<std::string> args) {
    std::vector<std::string> words = commandFor(program, args);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

inline ustest::ChildResult tool(std::vector<std::string> args) {
    return ustest::runInChild([&] { execProgram(ULTRASOUND_TOOL, args); });
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A terminal nobody answers on: whatever a tool writes to it stays for the test to read.
class Watched {
public:
    Watched() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path_ = ttyname(slave_);
    }
    ~Watched() {
        close(slave_);
        close(master_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    const std::string& path() const { return path_; }
    bool written() const {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

}  // namespace ustool
