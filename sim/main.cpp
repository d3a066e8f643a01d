// ultrasound-sim: serves simulated sensor chips on pseudo-terminals until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimChip.h"

namespace {

std::optional<double> parseDistance(const std::string& s) {
    if (s == "none") return std::nullopt;
    return std::stod(s);
}

// A symlink at `link` to `target`; never replaces anything that is not a symlink.
bool makeLink(const std::string& link, const std::string& target) {
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "ultrasound-sim: %s exists and is not a symlink; not replacing it\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "ultrasound-sim: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only if it still points at our terminal.
void removeLink(const std::string& link, const std::string& target) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    buf[n] = '\0';
    if (target == buf) unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated ultrasonic sensor chips on pseudo-terminals.\n"
                 "Prints one line per chip with the device path to open, then serves until Ctrl-C."};
    int chips = 1;
    std::vector<std::string> links, faults;
    std::string distance = "1.0", distance2;
    std::string sweep;
    bool noWire = false, verbose = false;
    int turnaroundUs = 100;
    app.add_option("-n,--chips", chips, "number of chips")->check(CLI::Range(1, 64));
    app.add_option("--link", links, "make a symlink at this path to a chip's terminal (one per chip, in order); "
                                    "an existing file that is not a symlink is never replaced");
    const CLI::Validator metresOrNone(
        [](std::string& s) {
            try {
                parseDistance(s);
                return std::string();
            } catch (const std::exception&) {
                return std::string("a number of metres or 'none'");
            }
        },
        "METRES|none");
    app.add_option("--distance", distance, "object distance in metres for preset 1, or 'none'")->check(metresOrNone);
    app.add_option("--distance2", distance2, "object distance for preset 2 (default: as --distance), or 'none'")
        ->check(metresOrNone);
    app.add_option("--sweep", sweep, "NEAR:FAR:PERIOD: an object moving between NEAR and FAR metres, PERIOD seconds a round");
    app.add_flag("--no-wire-timing", noWire, "deliver bytes at once instead of at 115200 baud");
    app.add_option("--turnaround-us", turnaroundUs, "microseconds from a request's end to its reply")
        ->check(CLI::Range(0, 1'000'000));
    app.add_option("--fault", faults,
                   "[CHIP/]KIND[:VALUE[@POS]][,always][,code=N]. KIND: silent:N (first N register reads unanswered), "
                   "noreply, late:MS, short:K (first K bytes), split:MS@K (gap after K bytes), extra:N, "
                   "corrupt:MASK@INDEX, burnfail, hangup. Once unless ',always'; ',code=N' limits it to replies "
                   "to command N, ',skip=N' lets N such replies through first.");
    app.add_flag("-v,--verbose", verbose, "log every frame and reply to standard error");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ultrasound-sim: %s (see --help)\n", e.what());
        return 2;
    }

    if (!links.empty() && static_cast<int>(links.size()) != chips) {
        std::fprintf(stderr, "ultrasound-sim: give one --link per chip (%d)\n", chips);
        return 2;
    }
    ussim::ChipOptions base;
    base.wireTiming = !noWire;
    base.turnaround = ussim::Nanos{turnaroundUs} * 1000;
    base.verbose = verbose;
    base.distance[0] = parseDistance(distance);
    base.distance[1] = distance2.empty() ? base.distance[0] : parseDistance(distance2);
    if (!sweep.empty()) {
        ussim::Sweep s;
        if (std::sscanf(sweep.c_str(), "%lf:%lf:%lf", &s.nearM, &s.farM, &s.periodS) != 3 || s.periodS <= 0) {
            std::fprintf(stderr, "ultrasound-sim: --sweep wants NEAR:FAR:PERIOD, as in 0.3:2.5:6\n");
            return 2;
        }
        base.sweep = s;
    }
    std::vector<std::pair<int, ussim::Fault>> parsed;
    for (const std::string& text : faults) {
        int chip = -1;
        std::string spec = text;
        if (auto slash = text.find('/'); slash != std::string::npos) {
            chip = std::atoi(text.substr(0, slash).c_str());
            spec = text.substr(slash + 1);
        }
        std::string why;
        auto f = ussim::parseFault(spec, &why);
        if (!f) {
            std::fprintf(stderr, "ultrasound-sim: --fault %s: %s\n", text.c_str(), why.c_str());
            return 2;
        }
        parsed.emplace_back(chip, *f);
    }

    // Block the stop signals before the chips' threads start, then wait for one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<ussim::SimChip>> sims;
    bool ok = true;
    for (int i = 0; i < chips && ok; ++i) {
        ussim::ChipOptions o = base;
        o.name = "chip " + std::to_string(i);
        sims.push_back(std::make_unique<ussim::SimChip>(o));
        for (const auto& [chip, f] : parsed)
            if (chip < 0 || chip == i) sims.back()->inject(f);
        if (!links.empty()) {
            ok = makeLink(links[i], sims.back()->path());
            if (ok) std::printf("chip %d: %s -> %s\n", i, links[i].c_str(), sims.back()->path().c_str());
        } else {
            std::printf("chip %d: %s\n", i, sims.back()->path().c_str());
        }
    }
    std::fflush(stdout);
    if (ok) {
        int sig = 0;
        sigwait(&stopSignals, &sig);
    }
    for (std::size_t i = 0; i < links.size() && i < sims.size(); ++i) removeLink(links[i], sims[i]->path());
    return ok ? 0 : 1;
}
