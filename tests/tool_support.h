// Running the ultrasound tool and ultrasound-sim as separate processes, for the tool's
// test programs (each defines ULTRASOUND_TOOL, ULTRASOUND_SIM and ULTRASOUND_EMULATOR).
#pragma once

#include <unistd.h>

#include <sstream>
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

}  // namespace ustool
