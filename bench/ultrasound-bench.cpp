// How close each call comes to its floor (mandated pauses + wire time + the chip's
// turnaround), and what CPU it burns while it mostly waits, against ultrasound-sim
// running as a separate process; then the bring-up table (bringup.cpp), whose chips
// run in this process so that each row can set what a chip holds and unplug it.
// The call rows time the older classes' calls (measureDistance, getDistance, the
// constructor's bring-up) on purpose: their floors and the bare loop describe those
// calls' steps, and the api table (api.cpp) sets ultrasound::Sensor and Group beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimProcess.h"
#include "UltraSound.h"
#include "api.h"
#include "away.h"
#include "firing.h"
#include "bare-loop.h"
#include "bringup.h"
#include "clock.h"
#include "lines.h"
#include "process.h"
#include "repeats.h"
#include "stats.h"

namespace {

using namespace usbench;

using usclock::kMs;
using usclock::Nanos;

std::FILE* const gOut = stdout;  // the tables; the library's lines go nowhere

// This thread's time on a CPU, as the scheduler accounts it.
Nanos cpuNow() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    unsigned long long run = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &run) != 1) run = 0;
        std::fclose(f);
    }
    return static_cast<Nanos>(run);
}

// Chips of a simulator process, with the turnaround the floors assume.
struct Sim : ussim::SimProcess {
    Sim(int chips, const std::vector<std::string>& extra)
        : ussim::SimProcess(command(chips, extra), static_cast<std::size_t>(chips)) {}
    static std::vector<std::string> command(int chips, const std::vector<std::string>& extra) {
        std::vector<std::string> words = {ULTRASOUND_SIM, "-n", std::to_string(chips), "--turnaround-us",
                                          std::to_string(kTurnaround / 1000)};
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }
    const std::string& path(int i) const { return ussim::SimProcess::path(static_cast<std::size_t>(i)); }
};

struct Sample {
    Nanos wall, cpu;
};

struct Result {
    std::string name;
    std::vector<Sample> calls, bare;
    Nanos floor;
};

template <typename F>
std::vector<Sample> timeCalls(int reps, F call) {
    std::vector<Sample> out;
    call();  // warm-up
    for (int i = 0; i < reps; ++i) {
        const Nanos c0 = cpuNow(), t0 = usclock::now();
        call();
        const Nanos t1 = usclock::now(), c1 = cpuNow();
        out.push_back({t1 - t0, c1 - c0});
    }
    return out;
}

// Calls and bare loops alternate, so that both see the same machine.
template <typename F>
Result measure(const std::string& name, int reps, const Plan& plan, RawLine& raw, F call) {
    Result r{name, {}, {}, floorOf(plan)};
    const int rounds = std::max(1, reps / 10), per = std::max(1, reps / rounds);
    for (int i = 0; i < rounds; ++i) {
        auto c = timeCalls(per, call);
        auto b = timeCalls(per, [&] {
            const usclock::FineTimers fine;  // as the library's calls do
            raw.run(plan);
        });
        r.calls.insert(r.calls.end(), c.begin(), c.end());
        r.bare.insert(r.bare.end(), b.begin(), b.end());
    }
    return r;
}

void printHeader() {
    std::fprintf(gOut, "%-34s %5s %10s %10s %10s %7s %9s %7s %9s %9s %7s\n", "case", "reps", "median ms", "worst ms",
                 "floor ms", "ratio", "bare ms", "x bare", "cpu us", "bare us", "cpu x");
}

// Returns the median wall time.
Nanos print(const Result& r) {
    std::vector<Nanos> wall, cpu, bareWall, bareCpu;
    for (const auto& s : r.calls) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
    for (const auto& s : r.bare) {
        bareWall.push_back(s.wall);
        bareCpu.push_back(s.cpu);
    }
    const Nanos med = median(wall), worst = *std::max_element(wall.begin(), wall.end()), cpuMed = median(cpu),
                bareMed = median(bareCpu);
    const Nanos bareWallMed = median(bareWall);
    std::fprintf(gOut, "%-34s %5zu %10.3f %10.3f %10.3f %7.4f %9.3f %7.4f %9.1f %9.1f %7.2f\n", r.name.c_str(),
                 r.calls.size(), med / 1e6, worst / 1e6, r.floor / 1e6, static_cast<double>(med) / r.floor,
                 bareWallMed / 1e6, static_cast<double>(med) / bareWallMed, cpuMed / 1e3, bareMed / 1e3,
                 bareMed > 0 ? static_cast<double>(cpuMed) / bareMed : 0.0);
    std::fflush(gOut);
    return med;
}

struct GroupCase {
    int n;
    bool halfFallBack;
    std::unique_ptr<UltraSoundGroup> group;
};

// What a run measures: everything, or one table alone. `cycles` is the call rows alone
// (what scripts/plots.sh draws, without the long run).
enum class Mode { All, BringUp, Away, Cycles, Repeats, Api, Firing };

// How many of everything: the full run, or --quick.
struct Settings {
    int reps, groupReps, bringUps, longCycles;
    std::vector<int> sizes;
    BringUpCounts connects;
    int repeatReadings = 0;
    int firingCycles = 0;
    std::string firingData;  // --data FILE: the firing table's rows for the plot
    Mode mode = Mode::All;
};

std::optional<Mode> modeNamed(const char* word) {
    const std::pair<const char*, Mode> modes[] = {{"bringup", Mode::BringUp}, {"away", Mode::Away},
                                                  {"cycles", Mode::Cycles},   {"repeats", Mode::Repeats},
                                                  {"api", Mode::Api},         {"firing", Mode::Firing}};
    for (const auto& [name, mode] : modes)
        if (std::strcmp(word, name) == 0) return mode;
    return std::nullopt;
}

std::optional<Settings> parse(int argc, char** argv) {
    bool quick = false;
    Mode mode = Mode::All;
    std::string data;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
            data = argv[++i];
        } else if (const auto m = modeNamed(argv[i])) {
            mode = *m;
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--data FILE] [bringup | away | cycles | repeats | api | firing]\n",
                         argv[0]);
            return std::nullopt;
        }
    }
    Settings s = quick ? Settings{5, 5, 1, 100, {1, 2, 4}, {10, 3, {1, 8}}, 100, 40, {}, Mode::All}
                       : Settings{200, 100, 5, 10'000, {1, 2, 4, 8, 16}, {20, 5, {1, 4, 8, 16}}, 2000, 400, {}, Mode::All};
    s.firingData = data;
    s.mode = mode;
    return s;
}

// Which members of a group fall back: the second half, or the one sensor of n = 1.
bool fallsBack(const GroupCase& g, int i) {
    return g.halfFallBack && (g.n == 1 || i >= g.n / 2);
}

// Every sensor has a chip of its own: a port serves one program, one sensor, at a time.
// Valid chips 0-2: the single sensor, the bring-up case, the bare loop; then the groups'.
constexpr int kOwnValidChips = 3, kOwnFallBackChips = 1;

// The chips and sensors every measurement row runs on.
struct Rig {
    std::vector<GroupCase> groups;
    std::unique_ptr<Sim> valid, fallBack;
    std::vector<std::vector<std::pair<unsigned char, std::string>>> lists;  // each group's devices
    std::unique_ptr<UltraSound> single, singleFallBack;

    explicit Rig(const std::vector<int>& sizes) {
        for (int n : sizes)
            for (bool half : {false, true}) groups.push_back({n, half, nullptr});
        int validChips = kOwnValidChips, fallBackChips = kOwnFallBackChips;
        for (const auto& g : groups)
            for (int i = 0; i < g.n; ++i) ++(fallsBack(g, i) ? fallBackChips : validChips);
        // Echoes at 0.3 m are back in 1.75 ms, well inside every pause; the fallback
        // chips have nothing in front of preset 1 and the same object for preset 2.
        valid = std::make_unique<Sim>(validChips, std::vector<std::string>{"--distance", "0.3"});
        fallBack = std::make_unique<Sim>(fallBackChips,
                                         std::vector<std::string>{"--distance", "none", "--distance2", "0.3"});
        int nextValid = kOwnValidChips, nextFallBack = kOwnFallBackChips;
        for (const auto& g : groups) {
            auto& list = lists.emplace_back();
            for (int i = 0; i < g.n; ++i)
                list.emplace_back(0, fallsBack(g, i) ? fallBack->path(nextFallBack++) : valid->path(nextValid++));
        }
    }

    // Different sensors on different threads: independent objects, brought up side by side.
    void bringUp(int maxN) {
        std::fprintf(stderr, "bringing up the sensors (about %.0f s) ...\n", 1.6 * (maxN + 1));
        std::vector<std::thread> ups;
        ups.reserve(groups.size() + 2);
        ups.emplace_back([&] { single = std::make_unique<UltraSound>(0, valid->path(0)); });
        ups.emplace_back([&] { singleFallBack = std::make_unique<UltraSound>(0, fallBack->path(0)); });
        for (std::size_t k = 0; k < groups.size(); ++k)
            ups.emplace_back([&g = groups[k], &list = lists[k]] { g.group = std::make_unique<UltraSoundGroup>(list); });
        for (auto& t : ups) t.join();
    }
};

// The table's rows against the bare loop on valid chip 2; returns each all-valid
// group's (n, median ms).
std::vector<std::pair<double, double>> benchCalls(Rig& rig, const Settings& set) {
    RawLine raw(rig.valid->path(2));
    printHeader();
    double d = 0;
    print(measure("measureDistance, preset 1 valid", set.reps, measurePlan(1), raw,
                  [&] { rig.single->measureDistance(d); }));
    print(measure("measureDistance, preset 2 fallback", set.reps, measurePlan(2), raw,
                  [&] { rig.singleFallBack->measureDistance(d); }));
    std::vector<std::pair<double, double>> validCycles;
    for (auto& g : rig.groups) {
        const int retried = g.halfFallBack ? std::max(1, g.n / 2) : 0;
        const std::string name =
            "getDistance n=" + std::to_string(g.n) + (g.halfFallBack ? ", half fall back" : ", all valid");
        const Nanos med =
            print(measure(name, set.groupReps, cyclePlan(g.n, retried), raw, [&] { g.group->getDistance(); }));
        if (!g.halfFallBack) validCycles.emplace_back(g.n, med / 1e6);
    }
    print(measure("bring-up of one sensor", set.bringUps, bringUpPlan(), raw,
                  [&] { UltraSound s(0, rig.valid->path(1)); }));
    if (!raw.ok()) std::fprintf(stderr, "warning: the bare loop missed replies\n");
    return validCycles;
}

// Least-squares slope of the all-valid cycle time against n.
void printSlope(const std::vector<std::pair<double, double>>& validCycles) {
    double sn = 0, st = 0, snn = 0, snt = 0;
    for (const auto& [n, t] : validCycles) {
        sn += n;
        st += t;
        snn += n * n;
        snt += n * t;
    }
    const double k = static_cast<double>(validCycles.size());
    const double slope = (k * snt - sn * st) / (k * snn - sn * sn);
    std::fprintf(gOut, "\ncycle time per sensor (all valid, fitted): %.3f ms; 1 ms + 9 byte times = %.3f ms, "
                       "+ the chip's turnaround = %.3f ms\n",
                 slope, (1 * kMs + 9 * kByte) / 1e6, (1 * kMs + 9 * kByte + kTurnaround) / 1e6);
}

// Resident memory over many cycles of the four-sensor, all-valid group.
void benchLongRun(Rig& rig, int cycles) {
    auto& g = rig.groups[std::min<std::size_t>(rig.groups.size() - 2, 4)];  // n = 4, all valid
    const long before = residentKiB();
    const Nanos t0 = usclock::now();
    for (int i = 0; i < cycles; ++i) g.group->getDistance();
    const double secs = (usclock::now() - t0) / 1e9;
    const long after = residentKiB();
    std::fprintf(gOut, "%d getDistance cycles with %d sensors in %.1f s: resident %ld KiB at the start, %ld KiB at the end\n",
                 cycles, g.n, secs, before, after);
}

// The firing table, its rows also to --data's file; false if a reading was wrong.
bool firing(const Settings& set) {
    std::FILE* data = set.firingData.empty() ? nullptr : std::fopen(set.firingData.c_str(), "w");
    if (!set.firingData.empty() && !data) std::fprintf(stderr, "cannot write %s\n", set.firingData.c_str());
    const bool right = benchFiring(gOut, set.firingCycles, data);
    if (data) std::fclose(data);
    return right;
}

// One table alone, and the exit status; nothing if the mode is not one of those.
std::optional<int> runAlone(const Settings& set) {
    switch (set.mode) {
        case Mode::Away: benchAway(gOut, set.groupReps); return 0;
        case Mode::Repeats: benchRepeats(gOut, set.repeatReadings); return 0;
        case Mode::BringUp: benchBringUp(gOut, set.connects); return 0;
        case Mode::Api: return benchApi(gOut, set.reps, set.groupReps) ? 0 : 1;
        case Mode::Firing: return firing(set) ? 0 : 1;
        case Mode::All:
        case Mode::Cycles: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Settings> set = parse(argc, argv);
    if (!set) return 2;
    dropLines();
    if (const std::optional<int> status = runAlone(*set)) {
        std::fflush(gOut);
        return *status;
    }

    Rig rig(set->sizes);
    rig.bringUp(set->sizes.back());
    const auto validCycles = benchCalls(rig, *set);
    if (set->mode == Mode::Cycles) {
        printSlope(validCycles);
        std::fflush(gOut);
        return 0;
    }
    benchBringUp(gOut, set->connects);
    benchAway(gOut, set->groupReps);
    benchRepeats(gOut, set->repeatReadings);
    const bool right = benchApi(gOut, set->reps, set->groupReps) && firing(*set);
    printSlope(validCycles);
    benchLongRun(rig, set->longCycles);
    std::fflush(gOut);
    return right ? 0 : 1;
}
