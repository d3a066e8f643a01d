#include "soak-chips.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ussoak {

namespace {

// A measurement result `by` late, drawn with probability `p`.
std::string lateResult(std::chrono::milliseconds by, const char* p) {
    return "late:" + std::to_string(by.count()) + ",code=5,p=" + p;
}
constexpr std::chrono::milliseconds kJustOver{1};

// The faults, drawn independently for each reply or frame with probability p. They
// begin once the group is up; measurement results are code 5, register reads code 9.
const std::vector<std::string> kFaults = {
    "noreply,code=5,p=0.02",
    "late:12,code=5,p=0.02",  // well inside the reply wait
    "late:40,code=5,p=0.02",  // misses it and arrives before the next request
    // Late replies around the end of the wait and beyond: one that lands after the next
    // request's flush, ahead of a reply that is itself late or lost, is a stale reply.
    "late:12,code=5,p=0.05",
    lateResult(ultrasound::kReplyWait - kJustOver, "0.05"),
    lateResult(ultrasound::kReplyWait + kJustOver, "0.05"),
    "late:40,code=5,p=0.05",
    "late:50,code=5,p=0.05",  // past the next exchange's flush on any sensor of the group
    "late:70,code=5,p=0.05",
    "short:2,code=5,p=0.01",
    "short:5,code=5,p=0.01",
    "split:8@3,code=5,p=0.02",   // the tail still inside the wait
    "split:35@2,code=5,p=0.02",  // the tail after it; with a delay, after the next request
    "extra:3,code=5,p=0.02",
    "corrupt:0xFF@0,code=5,p=0.01",
    "corrupt:0xFF@1,code=5,p=0.01",
    "corrupt:0xFF@2,code=5,p=0.01",
    "corrupt:0xFF@3,code=5,p=0.01",
    "corrupt:0xFF@4,code=5,p=0.01",
    "corrupt:0xFF@5,code=5,p=0.01",
    "corrupt:0x01@1,code=5,p=0.01",
    "corrupt:0x80@2,code=5,p=0.01",
    "noreply,code=9,p=0.1",  // bring-up: the connection test and the burn check
    // A reconnect's reads and writes: each dropped write must be found and written again,
    // a lost or corrupted read-back read again, never taken for the chip's settings.
    "drop,code=16,p=0.3",
    "drop,code=12,p=0.3",
    "drop,code=14,p=0.3",
    "drop,code=10,p=0.1",  // the setup register and the burn's two writes
    "noreply,code=11,p=0.1",
    "corrupt:0xFF@1,code=11,p=0.05",  // a user-data byte 0x00 read as 0xFF: the checksum cannot see it
    "noreply,code=15,p=0.1",
    "corrupt:0xFF@1,code=9,p=0.05",
    "silent:2,p=0.2",
    "burnfail,p=0.2",
    "unplug:1,p=0.001",  // about once in 20 s a chip; back after a second
};
constexpr int kFaultsAfterSeconds = 4;  // the group's bring-up takes about 1.6 s

// Runs `start` with standard error going to the file `path`, for the children it starts.
template <typename F>
auto withStandardError(const std::string& path, F start) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int saved = dup(2);
    if (file >= 0) dup2(file, 2);
    struct Restore {
        int saved, file;
        ~Restore() {
            if (saved >= 0) {
                dup2(saved, 2);
                close(saved);
            }
            if (file >= 0) close(file);
        }
    } restore{saved, file};
    return start();
}

// Exact in the simulator: the shortest text that reads back as the same double.
std::string number(double x) {
    char text[32];
    for (int digits = 6;; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, x);
        if (std::strtod(text, nullptr) == x || digits == 17) return text;
    }
}

// One simulator process a chip: each its own scene and its own seed.
std::vector<std::string> simCommand(const std::string& sim, std::size_t chip, const std::string& link, unsigned seed,
                                    const std::vector<std::string>& faults) {
    const ChipScene& scene = kScene[chip];
    std::vector<std::string> words = {sim, "-n", "1", "--link", link, "--seed", std::to_string(seed)};
    if (scene.sweep) {
        const ussim::Sweep& w = *scene.sweep;
        words.insert(words.end(), {"--sweep", number(w.nearM) + ":" + number(w.farM) + ":" + number(w.periodS) + ":" +
                                                  number(w.offset2M)});
    } else {
        words.insert(words.end(), {"--distance", number(*scene.distance[0]), "--distance2", number(*scene.distance[1])});
    }
    for (const std::string& f : faults) {
        words.push_back("--fault");
        words.push_back(f);
    }
    return words;
}

}  // namespace

std::vector<std::string> faultMix() {
    std::vector<std::string> out;
    for (const std::string& f : kFaults) out.push_back(f + ",after=" + std::to_string(kFaultsAfterSeconds));
    return out;
}

LinkDir::LinkDir() {
    char name[] = "/tmp/ultrasound-soak.XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path = name;
}

LinkDir::~LinkDir() {
    for (std::size_t i = 0; i < kSensors; ++i) {
        unlink(link(i).c_str());
        unlink(log(i).c_str());
    }
    rmdir(path.c_str());
}

Chips startChips(const LinkDir& dir, const std::string& sim, unsigned seed, const std::vector<std::string>& faults) {
    Chips chips;
    for (std::size_t i = 0; i < kSensors; ++i) {
        chips.sims.push_back(withStandardError(dir.log(i), [&] {
            return std::make_unique<ussim::SimProcess>(
                simCommand(sim, i, dir.link(i), seed + static_cast<unsigned>(i), faults), 1);
        }));
        chips.devices.push_back({kScene[i].position, chips.sims.back()->path(0)});
    }
    return chips;
}

SimLog readSimLog(const std::string& path) {
    SimLog out;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.find(": back on ") != std::string::npos)
            ++out.returns;
        else if (out.other.size() < 5)
            out.other.push_back(l);
    }
    std::fclose(f);
    return out;
}

}  // namespace ussoak
