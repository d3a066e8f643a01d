// ultrasound scan: which serial port a chip answers on.
#include <glob.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UltraSound.h"
#include "tool.h"

namespace ustool {

const std::vector<std::string> kScanPorts = {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyTHS*", "/dev/ttyAMA*",
                                             "/dev/ttyS*",   "/dev/serial/by-id/*"};

namespace {

constexpr const char* kById = "/dev/serial/by-id/*";

struct Port {
    std::string path;            // the real port, symlinks resolved
    std::set<std::string> names;  // the symlinks that lead to it: its by-id name, those matched
    bool characterDevice = false;
    bool probed = false;
    bool answered = false;
    UltraSoundError error;
};

std::vector<std::string> matches(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

// Each real port once, with the links that name it.
std::map<std::string, Port> portsFor(const std::vector<std::string>& patterns) {
    std::map<std::string, Port> ports;
    auto add = [&](const std::string& match, bool mayAdd) {
        char real[PATH_MAX];
        if (!realpath(match.c_str(), real)) return;  // a dangling link: nothing there
        auto it = ports.find(real);
        if (it == ports.end()) {
            if (!mayAdd) return;
            struct stat st{};
            Port p;
            p.path = real;
            p.characterDevice = stat(real, &st) == 0 && S_ISCHR(st.st_mode);
            it = ports.emplace(p.path, std::move(p)).first;
        }
        struct stat lst{};
        if (lstat(match.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) it->second.names.insert(match);
    };
    for (const auto& pattern : patterns)
        for (const auto& m : matches(pattern)) add(m, true);
    // A port found under its kernel name still shows its stable name.
    for (const auto& m : matches(kById)) add(m, false);
    return ports;
}

// The kernel makes /dev/ttyS0-31 whatever UARTs the board has; one without hardware
// fails its open with EIO. Left out unless asked for by name.
bool noHardware(const Port& p) {
    return p.probed && !p.answered && p.error.code == UltraSoundErrorCode::OpenFailed &&
           (p.error.systemError == EIO || p.error.systemError == ENXIO || p.error.systemError == ENODEV);
}

std::string statusOf(const Port& p) {
    if (!p.characterDevice) return "not a serial port";
    if (p.answered) return "chip";
    switch (p.error.code) {
        case UltraSoundErrorCode::InUse: return "in use";
        case UltraSoundErrorCode::NotASerialPort: return "not a serial port";
        case UltraSoundErrorCode::NoAnswer: return "no answer";
        case UltraSoundErrorCode::LineLost: return "line lost";
        default: return std::string("cannot open: ") + strerror(p.error.systemError);
    }
}

}  // namespace

int runScan(const std::vector<std::string>& patterns, double timeoutS) {
    const bool chosen = !patterns.empty();
    std::map<std::string, Port> found = portsFor(chosen ? patterns : kScanPorts);
    std::vector<Port> ports;
    for (auto& [path, p] : found) ports.push_back(std::move(p));
    // Each port has its own line: probing them side by side takes the time of one.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeoutS * 1000)));
    {
        std::vector<std::jthread> probes;
        for (Port& p : ports) {
            if (!p.characterDevice) continue;
            probes.emplace_back([&p, timeout] {
                p.answered = UltraSound::probe(p.path, timeout, &p.error);
                p.probed = true;
            });
        }
    }
    if (!chosen) std::erase_if(ports, noHardware);
    if (ports.empty()) {
        std::string where;
        for (const auto& pattern : chosen ? patterns : kScanPorts) where += (where.empty() ? "" : ", ") + pattern;
        std::fprintf(stderr, "ultrasound: no serial ports found (looked for %s)\n", where.c_str());
        return 1;
    }
    // ttyS2 before ttyS10.
    std::sort(ports.begin(), ports.end(),
              [](const Port& a, const Port& b) { return strverscmp(a.path.c_str(), b.path.c_str()) < 0; });

    std::size_t pathWidth = 0, statusWidth = 0;
    for (const Port& p : ports) {
        pathWidth = std::max(pathWidth, p.path.size());
        statusWidth = std::max(statusWidth, statusOf(p).size());
    }
    bool anyChip = false;
    for (const Port& p : ports) {
        anyChip = anyChip || p.answered;
        std::string line = p.path + std::string(pathWidth - p.path.size() + 2, ' ') + statusOf(p);
        if (!p.names.empty()) {
            line += std::string(statusWidth - statusOf(p).size() + 2, ' ');
            for (const auto& name : p.names) line += (&name == &*p.names.begin() ? "" : " ") + name;
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    return anyChip ? 0 : 1;
}

}  // namespace ustool
