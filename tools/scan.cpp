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

#include "tool.h"

namespace ustool {

namespace {

// The ports a scan looks at without --ports.
const std::vector<std::string> kScanPorts = {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyTHS*", "/dev/ttyAMA*",
                                             "/dev/ttyS*",   "/dev/serial/by-id/*"};

constexpr const char* kById = "/dev/serial/by-id/*";

struct Port {
    std::string path;            // the real port, symlinks resolved
    std::set<std::string> names;  // the symlinks that lead to it: its by-id name, those matched
    bool characterDevice = false;
    bool probed = false;
    bool answered = false;
    ultrasound::Error error;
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
    return p.probed && !p.answered && p.error.code == ultrasound::ErrorCode::OpenFailed &&
           (p.error.systemError == EIO || p.error.systemError == ENXIO || p.error.systemError == ENODEV);
}

std::string statusOf(const Port& p) {
    if (!p.characterDevice) return "not a serial port";
    if (p.answered) return "chip";
    switch (p.error.code) {
        case ultrasound::ErrorCode::InUse: return "in use";
        case ultrasound::ErrorCode::NotASerialPort: return "not a serial port";
        case ultrasound::ErrorCode::NoAnswer: return "no answer";
        case ultrasound::ErrorCode::LineLost: return "line lost";
        default: return std::string("cannot open: ") + strerror(p.error.systemError);
    }
}

// Each port has its own line: probing them side by side takes the time of one.
void probeAll(std::vector<Port>& ports, double timeoutS) {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeoutS * 1000)));
    std::vector<std::jthread> probes;
    for (Port& p : ports) {
        if (!p.characterDevice) continue;
        probes.emplace_back([&p, timeout] {
            p.answered = ultrasound::probe(p.path, timeout, &p.error);
            p.probed = true;
        });
    }
}

// A line per port, in columns; whether a chip answered on any.
bool printPorts(std::vector<Port>& ports) {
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
    return anyChip;
}

class Scan : public Command {
public:
    CLI::App* add(CLI::App& app, uscli::Arguments& args) override;
    int run() override;

private:
    std::vector<std::string> patterns_;
    // 4 bytes out and 3 back take 0.7 ms at 115200 baud, the chip turns round well
    // within 1 ms, and a USB adapter that ignores the low-latency request holds what
    // it receives up to its 16 ms latency timer: an answer is in within about 18 ms.
    // About three times the library's reply wait, and the ports are probed side by
    // side, so a whole scan takes about this long.
    double timeoutS_ = 0.1;
};

CLI::App* Scan::add(CLI::App& app, uscli::Arguments& args) {
    std::string defaultPorts;
    for (const auto& p : kScanPorts) defaultPorts += (defaultPorts.empty() ? "" : " ") + p;
    auto* scan = app.add_subcommand("scan", "find which serial port a sensor is on (writes 4 bytes to each free port)");
    scan->footer(
        "To each free port it probes it writes 4 bytes, the chip's connection test (a register read: nothing "
        "uploaded, nothing burned), and waits for an answer; a port another program holds is listed as in use and "
        "not written to, and every port is left as it was found. One line per port: the port, then 'chip', "
        "'no answer' or 'in use', then the links that name it (its /dev/serial/by-id name). "
        "Exit status: 0 when a chip answered, 1 when none did, 2 for a bad argument.");
    args.takes(scan->add_option("--ports", patterns_,
                                "ports to look at instead, as a glob (repeatable); symlinks count as their port. "
                                "Default: " + defaultPorts)
                   ->type_name("GLOB"),
               "scan", "a glob pattern such as '/dev/ttyUSB*'", [](const std::string& v) { return !v.empty(); });
    // The library waits at least its reply wait whatever the time-out.
    char help[96];
    std::snprintf(help, sizeof help, "seconds to wait for each port's answer (default %g; at least %g)", timeoutS_,
                  std::chrono::duration<double>(ultrasound::kReplyWait).count());
    args.takes(scan->add_option("--timeout", timeoutS_, help)->type_name("S"), "scan",
               "a number of seconds above 0, up to 10", [](const std::string& v) { return uscli::numberAbove(v, 0, 10); });
    return scan;
}

int Scan::run() {
    const bool chosen = !patterns_.empty();
    const std::vector<std::string>& patterns = chosen ? patterns_ : kScanPorts;
    std::vector<Port> ports;
    for (auto& [path, p] : portsFor(patterns)) ports.push_back(std::move(p));
    probeAll(ports, timeoutS_);
    if (!chosen) std::erase_if(ports, noHardware);
    if (ports.empty()) {
        std::string where;
        for (const auto& pattern : patterns) where += (where.empty() ? "" : ", ") + pattern;
        std::fprintf(stderr, "ultrasound: no serial ports found (looked for %s)\n", where.c_str());
        return 1;
    }
    const bool anyChip = printPorts(ports);
    // One hint for all: a user outside the dialout group is refused every port alike.
    std::vector<std::string> denied;
    for (const Port& p : ports)
        if (p.probed && deniedToThisUser(p.error)) denied.push_back(p.path);
    if (!denied.empty()) {
        std::string who = denied.front();
        if (denied.size() > 1) who += " and " + std::to_string(denied.size() - 1) + " more";
        std::fprintf(stderr, "%s\n", permissionHint(who).c_str());
    }
    return anyChip ? 0 : 1;
}

}  // namespace

std::unique_ptr<Command> scanCommand() { return std::make_unique<Scan>(); }

}  // namespace ustool
