// How close each call comes to its floor (mandated pauses + wire time + the chip's
// turnaround), and what CPU it burns while it mostly waits, against ultrasound-sim
// running as a separate process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UltraSound.h"
#include "clock.h"
#include "protocol.h"

namespace {

using usclock::kMs;
using usclock::Nanos;

constexpr Nanos kTurnaround = 100'000;  // the simulator's, set on its command line
constexpr Nanos kByte = usproto::kByteTimeNs;
constexpr Nanos kExchange = 9 * kByte + kTurnaround;  // 3-byte request, 6-byte reply

std::FILE* gOut = stdout;  // the table; the library's own lines go to /dev/null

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

long residentKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Sim {
public:
    Sim(int chips, const std::vector<std::string>& extra) {
        int out[2];
        if (pipe(out) != 0) std::exit(1);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<std::string> words = {ULTRASOUND_SIM, "-n", std::to_string(chips), "--turnaround-us",
                                              std::to_string(kTurnaround / 1000)};
            words.insert(words.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(ULTRASOUND_SIM, argv.data());
            _exit(127);
        }
        close(out[1]);
        std::FILE* f = fdopen(out[0], "r");
        char line[256];
        while (static_cast<int>(paths_.size()) < chips && std::fgets(line, sizeof line, f)) {
            std::string l(line);
            paths_.push_back(l.substr(l.find(": ") + 2, l.size() - l.find(": ") - 3));
        }
        file_ = f;
    }
    ~Sim() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::fclose(file_);
    }
    const std::string& path(int i) const { return paths_.at(static_cast<std::size_t>(i)); }

private:
    pid_t pid_ = -1;
    std::FILE* file_ = nullptr;
    std::vector<std::string> paths_;
};

struct Sample {
    Nanos wall, cpu;
};

struct Result {
    std::string name;
    std::vector<Sample> calls;
    Nanos floor;
    Nanos bareCpu;  // median CPU of the bare loop
};

Nanos median(std::vector<Nanos> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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

// The same sleeps and waits as the call, each once, with nothing else: what the
// machine charges for waking up at all.
Nanos bareLoop(int reps, const std::vector<Nanos>& waits) {
    auto samples = timeCalls(reps, [&] {
        const usclock::FineTimers fine;  // as the library's calls do
        for (Nanos w : waits) usclock::pause(w);
    });
    std::vector<Nanos> cpu;
    for (const auto& s : samples) cpu.push_back(s.cpu);
    return median(cpu);
}

void printHeader() {
    std::fprintf(gOut, "%-34s %5s %10s %10s %10s %7s %9s %9s %7s\n", "case", "reps", "median ms", "worst ms",
                 "floor ms", "ratio", "cpu us", "bare us", "cpu x");
}

void print(const Result& r) {
    std::vector<Nanos> wall, cpu;
    for (const auto& s : r.calls) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
    const Nanos med = median(wall), worst = *std::max_element(wall.begin(), wall.end()), cpuMed = median(cpu);
    std::fprintf(gOut, "%-34s %5zu %10.3f %10.3f %10.3f %7.4f %9.1f %9.1f %7.2f\n", r.name.c_str(), r.calls.size(),
                 med / 1e6, worst / 1e6, r.floor / 1e6, static_cast<double>(med) / r.floor, cpuMed / 1e3,
                 r.bareCpu / 1e3, r.bareCpu > 0 ? static_cast<double>(cpuMed) / r.bareCpu : 0.0);
    std::fflush(gOut);
}

struct GroupCase {
    int n;
    bool halfFallBack;
    std::unique_ptr<UltraSoundGroup> group;
};

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return 2;
        }
    }
    const int reps = quick ? 5 : 200;
    const int groupReps = quick ? 5 : 100;
    const int bringUps = quick ? 1 : 5;
    const int longCycles = quick ? 100 : 10'000;
    const std::vector<int> sizes = quick ? std::vector<int>{1, 2, 4} : std::vector<int>{1, 2, 4, 8, 16};
    const int maxN = sizes.back();

    // Keep the table on standard output and send the library's lines elsewhere.
    gOut = fdopen(dup(1), "w");
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);

    // Echoes at 0.3 m are back in 1.75 ms, well inside every pause; the fallback
    // chips have nothing in front of preset 1 and the same object for preset 2.
    Sim valid(maxN + 2, {"--distance", "0.3"});
    Sim fallBack(maxN, {"--distance", "none", "--distance2", "0.3"});

    std::fprintf(stderr, "bringing up the sensors (about %.0f s) ...\n", 1.6 * (maxN + 1));
    std::vector<GroupCase> groups;
    for (int n : sizes)
        for (bool half : {false, true}) groups.push_back({n, half, nullptr});
    std::unique_ptr<UltraSound> single, singleFallBack;
    {
        // Different sensors on different threads: independent objects, brought up side by side.
        std::vector<std::thread> ups;
        ups.reserve(groups.size() + 2);
        ups.emplace_back([&] { single = std::make_unique<UltraSound>(0, valid.path(maxN)); });
        ups.emplace_back([&] { singleFallBack = std::make_unique<UltraSound>(0, fallBack.path(0)); });
        // A group of n uses chips 0..n-1 of the valid simulator; its second half, when
        // falling back, the fallback simulator's. Chips are shared between groups:
        // each group is measured on its own.
        for (auto& g : groups) {
            ups.emplace_back([&g, &valid, &fallBack] {
                std::vector<std::pair<unsigned char, std::string>> list;
                for (int i = 0; i < g.n; ++i) {
                    const bool fb = g.halfFallBack && i >= g.n / 2 && g.n > 1;
                    list.emplace_back(0, fb ? fallBack.path(i) : valid.path(i));
                }
                if (g.halfFallBack && g.n == 1) list[0].second = fallBack.path(0);
                g.group = std::make_unique<UltraSoundGroup>(list);
            });
        }
        for (auto& t : ups) t.join();
    }

    printHeader();
    double d = 0;
    {
        Result r{"measureDistance, preset 1 valid", {}, 15 * kMs + kExchange, 0};
        r.calls = timeCalls(reps, [&] { single->measureDistance(d); });
        r.bareCpu = bareLoop(reps, {15 * kMs, kExchange});
        print(r);
    }
    {
        Result r{"measureDistance, preset 2 fallback", {}, 2 * (15 * kMs + kExchange), 0};
        r.calls = timeCalls(reps, [&] { singleFallBack->measureDistance(d); });
        r.bareCpu = bareLoop(reps, {15 * kMs, kExchange, 15 * kMs, kExchange});
        print(r);
    }
    for (auto& g : groups) {
        const int retried = g.halfFallBack ? std::max(1, g.n / 2) : 0;
        const Nanos floor = (g.n + retried) * (1 * kMs + kExchange) + 6 * kMs + 15 * kMs;
        std::vector<Nanos> waits;
        for (int i = 0; i < g.n; ++i) waits.push_back(1 * kMs);
        waits.push_back(6 * kMs);
        for (int i = 0; i < g.n; ++i) waits.push_back(kExchange);
        for (int i = 0; i < retried; ++i) waits.push_back(1 * kMs);
        waits.push_back(15 * kMs);
        for (int i = 0; i < retried; ++i) waits.push_back(kExchange);
        Result r{"getDistance n=" + std::to_string(g.n) + (g.halfFallBack ? ", half fall back" : ", all valid"),
                 {},
                 floor,
                 0};
        r.calls = timeCalls(groupReps, [&] { g.group->getDistance(); });
        r.bareCpu = bareLoop(groupReps, waits);
        print(r);
    }
    {
        // The chip answers at once: one connection attempt.
        const Nanos floor = 500 * kMs + 1 * kMs + 1000 * kMs + 100 * kMs + 7 * kByte + kTurnaround;
        Result r{"bring-up of one sensor", {}, floor, 0};
        r.calls = timeCalls(bringUps, [&] { UltraSound s(0, valid.path(maxN + 1)); });
        r.bareCpu = bareLoop(bringUps, {kExchange, 500 * kMs, 1 * kMs, 1000 * kMs, 100 * kMs});
        print(r);
    }
    {
        auto& g = groups[std::min<std::size_t>(groups.size() - 2, 4)];  // n = 4, all valid
        const long before = residentKiB();
        const Nanos t0 = usclock::now();
        for (int i = 0; i < longCycles; ++i) g.group->getDistance();
        const double secs = (usclock::now() - t0) / 1e9;
        const long after = residentKiB();
        std::fprintf(gOut, "\n%d getDistance cycles with %d sensors in %.1f s: resident %ld KiB at the start, %ld KiB at the end\n",
                     longCycles, g.n, secs, before, after);
    }
    std::fflush(gOut);
    return 0;
}
