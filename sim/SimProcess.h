// ultrasound-sim run as a child process: its chips' device paths come from the
// lines it prints first; it is stopped with SIGTERM when this object goes.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ussim {

class SimProcess {
public:
    // `command`: the program and its arguments (an emulator may come first).
    // Waits for `chips` lines. Throws if the process cannot be started.
    SimProcess(const std::vector<std::string>& command, std::size_t chips);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The device to open, or the link made for it with --link.
    const std::string& path(std::size_t chip) const { return paths_.at(chip); }

private:
    void stop();

    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
    std::vector<std::string> paths_;
};

}  // namespace ussim
