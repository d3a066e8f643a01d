// ultrasound-soak: a group of four sensors on simulated chips whose lines fail at
// random (lost, late, split, short, corrupted and stray bytes, silent chips, failed
// burns, unplugged adapters that come back), measured cycle after cycle through the
// robot's API: UltraSoundGroup::connect, measure(), reconnect() on a lost line.
// Every reading is checked against the scene, whose presets see different distances
// and one of whose objects moves, so that a stale reply taken for the current one
// shows; the run fails on a wrong distance reported as good, on growth of memory or
// descriptors, or on a setup that fails.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.h"
#include "Scene.h"
#include "SimProcess.h"
#include "UltraSound.h"

namespace {

using usbench::residentKiB;
using usbench::openDescriptors;

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

constexpr std::size_t kSensors = 4;
constexpr double kSpeedOfSound = 343.0;  // the library's default
constexpr double kTolerance = 0.01;      // metres: a good reading further off is wrong
constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kReconnectTimeout{1000};
constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr auto kSettleLimit = std::chrono::seconds(15);  // for lost sensors to return at the end
constexpr long kMemoryMarginKiB = 256;

// The scene, computed with the simulator's own function. Each chip's presets see
// distances 0.4 m apart or more, far beyond the tolerance plus what the object moves
// in a cycle, so a reply of the other preset's burst is never taken for right; chip 3's
// object moves (0.7 m/s), so neither is a late reply of an earlier cycle. Chip 0's
// preset 1 time of flight is 0x0B00: a 0x00 -> 0xFF flip of its low byte passes the
// checksum, and the run shows how often that blind spot is hit.
struct ChipScene {
    std::array<std::optional<double>, 2> distance;  // metres, preset 1 and preset 2
    std::optional<ussim::Sweep> sweep;
    // `preset` 1 or 2; the same clock as the simulator's (CLOCK_MONOTONIC).
    double at(int preset, Clock::time_point t) const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        return ussim::sceneDistance(distance, sweep, preset - 1, ns);
    }
};
const std::array<ChipScene, kSensors> kScene = {{
    {{0.483, 0.9}, std::nullopt},
    {{0.8, 1.3}, std::nullopt},
    {{1.0, 0.6}, std::nullopt},
    {{std::nullopt, std::nullopt}, ussim::Sweep{0.3, 1.0, 2.0, 0.0, 0.6}},
}};
constexpr auto kStaleHorizon = std::chrono::seconds(2);  // how far back a stale reply is looked for
constexpr auto kSceneStep = std::chrono::microseconds(500);  // 0.35 mm of the moving object

// What the simulator puts in every measurement reply besides the time of flight.
constexpr std::uint8_t kDiagnostic = 0x40;
constexpr std::uint8_t kEchoWidth = 0x10;
constexpr std::uint8_t kEchoAmplitude = 0x80;

// The faults, drawn independently for each reply or frame with probability p. They
// begin once the group is up; measurement results are code 5, register reads code 9.
const std::vector<std::string> kFaults = {
    "noreply,code=5,p=0.02",
    "late:12,code=5,p=0.02",  // still inside the 30 ms wait
    "late:40,code=5,p=0.02",  // misses it and arrives before the next request
    // Late replies around the end of the wait and beyond: one that lands after the next
    // request's flush, ahead of a reply that is itself late or lost, is a stale reply.
    "late:12,code=5,p=0.05",
    "late:29,code=5,p=0.05",
    "late:31,code=5,p=0.05",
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
    "corrupt:0xFF@1,code=9,p=0.05",
    "silent:2,p=0.2",
    "burnfail,p=0.2",
    "unplug:1,p=0.001",  // about once in 20 s a chip; back after a second
};
constexpr int kFaultsAfterSeconds = 4;  // the group's bring-up takes about 1.6 s

std::vector<std::string> faultMix() {
    std::vector<std::string> out;
    for (const std::string& f : kFaults) out.push_back(f + ",after=" + std::to_string(kFaultsAfterSeconds));
    return out;
}

// SIGINT or SIGTERM: end the run at the next cycle, with its summary, and stop the simulators.
volatile std::sig_atomic_t gStopRequested = 0;
extern "C" void requestStop(int) {
    gStopRequested = 1;
}

// --- the scene as the library decodes it -------------------------------------------

unsigned timeOfFlight(double metres) {
    return static_cast<unsigned>(std::lround(2.0 * metres / kSpeedOfSound * 1e6));
}
double decoded(unsigned tof) {
    return static_cast<double>(tof >> 1) * 1e-6 * kSpeedOfSound;
}

// The reply's checksum, computed here on its own rather than borrowed from the library:
// end-around-carry sum of the diagnostic and data bytes, inverted.
std::uint8_t replySum(const std::uint8_t* bytes, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s += bytes[i];
        if (s > 255) s -= 255;
    }
    return static_cast<std::uint8_t>(~s & 0xFF);
}

bool passesChecks(const std::array<std::uint8_t, 6>& r) {
    return (r[0] & 0xC0) == 0x40 && replySum(r.data(), 5) == r[5];
}

// The distances a good reading can show when one byte of the reply flipped between
// 0x00 and 0xFF: the checksum cannot see that (both are 0 mod 255).
std::vector<double> blindFlips(unsigned tof) {
    std::array<std::uint8_t, 6> reply = {kDiagnostic,
                                         static_cast<std::uint8_t>(tof >> 8),
                                         static_cast<std::uint8_t>(tof & 0xFF),
                                         kEchoWidth,
                                         kEchoAmplitude,
                                         0};
    reply[5] = replySum(reply.data(), 5);
    std::vector<double> out;
    for (std::size_t k = 0; k < reply.size(); ++k) {
        if (reply[k] != 0x00 && reply[k] != 0xFF) continue;
        auto r = reply;
        r[k] ^= 0xFF;
        if (passesChecks(r)) out.push_back(decoded(static_cast<unsigned>(r[1]) << 8 | r[2]));
    }
    return out;
}

// What the library reports for a preset's scene between two instants: the burst was
// somewhere in between. `offset` moves the scene (to see the checks fail).
struct Span {
    double lo = 0, hi = 0;             // metres as reported
    unsigned tofLo = 0, tofHi = 0;     // the times of flight the chip sent
};
Span spanOf(const ChipScene& scene, int preset, Clock::time_point from, Clock::time_point to, double offset) {
    Span s;
    bool first = true;
    for (auto t = from;; t += kSceneStep) {
        if (t > to) t = to;
        const unsigned tof = timeOfFlight(scene.at(preset, t));
        const double d = decoded(tof) + offset;
        if (first || d < s.lo) s.lo = d, s.tofLo = tof;
        if (first || d > s.hi) s.hi = d, s.tofHi = tof;
        first = false;
        if (t == to) break;
    }
    if (s.tofLo > s.tofHi) std::swap(s.tofLo, s.tofHi);
    return s;
}
bool matches(const Span& s, double metres) {
    return metres >= s.lo - kTolerance && metres <= s.hi + kTolerance;
}

// The latest instant in [from, to] at which `preset`'s scene reads as `metres`, as
// the chip sent it or with a byte flipped the checksum cannot see.
struct Match {
    Clock::time_point t;
    bool flipped = false;
};
std::optional<Match> lastMatch(const ChipScene& scene, int preset, double metres, Clock::time_point from,
                               Clock::time_point to, double offset) {
    for (auto t = to; t >= from; t -= kSceneStep) {
        const unsigned tof = timeOfFlight(scene.at(preset, t));
        if (std::fabs(decoded(tof) + offset - metres) <= kTolerance) return Match{t, false};
        for (double f : blindFlips(tof))
            if (std::fabs(f - metres) < 1e-9) return Match{t, true};
    }
    return std::nullopt;
}

// --- the process's own resources ---------------------------------------------------

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// --- the library's lines -----------------------------------------------------------

// Counts the library's lines by their text with device paths taken out, so that a
// flood of one message shows as one large count.
class LineCounter {
public:
    void add(std::string_view line) {
        std::string key(line);
        for (const std::string& dev : devices_)
            for (std::size_t at; (at = key.find(dev)) != std::string::npos;) key.replace(at, dev.size(), "DEV");
        for (std::size_t at; (at = key.find("/dev/pts/")) != std::string::npos;) {
            std::size_t end = at + 9;
            while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
            key.replace(at, end - at, "DEV");
        }
        // Reply bytes too: one key for every corrupted reply, not one for each.
        for (std::size_t at = 0; at + 3 <= key.size(); ++at) {
            auto hex = [&](std::size_t i) { return std::isxdigit(static_cast<unsigned char>(key[i])) != 0; };
            if (key[at] == ' ' && hex(at + 1) && hex(at + 2) && (at + 3 == key.size() || key[at + 3] == ' ') &&
                (at == 0 || key[at - 1] == ':' || key[at - 1] == 'X')) {
                key.replace(at + 1, 2, "XX");
            }
        }
        std::lock_guard lock(mu_);
        ++total_;
        if (line.rfind("[ERROR] ", 0) == 0) ++errors_;
        if (counts_.size() < 64 || counts_.count(key)) ++counts_[key];
    }
    void setDevices(std::vector<std::string> devices) { devices_ = std::move(devices); }
    long total() const {
        std::lock_guard lock(mu_);
        return total_;
    }
    long errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }
    std::vector<std::pair<long, std::string>> top(std::size_t n) const {
        std::lock_guard lock(mu_);
        std::vector<std::pair<long, std::string>> v;
        for (const auto& [k, c] : counts_) v.emplace_back(c, k);
        std::sort(v.rbegin(), v.rend());
        if (v.size() > n) v.resize(n);
        return v;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> devices_;
    std::map<std::string, long> counts_;
    long total_ = 0, errors_ = 0;
};

// --- the simulated chips -----------------------------------------------------------

// A directory of its own for the chips' links, gone with this object.
struct LinkDir {
    std::string path;
    LinkDir() {
        char name[] = "/tmp/ultrasound-soak.XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        path = name;
    }
    ~LinkDir() {
        for (std::size_t i = 0; i < kSensors; ++i) {
            unlink(link(i).c_str());
            unlink(log(i).c_str());
        }
        rmdir(path.c_str());
    }
    std::string link(std::size_t i) const { return path + "/chip" + std::to_string(i); }
    std::string log(std::size_t i) const { return link(i) + ".log"; }  // the simulator's standard error
};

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

// The simulator's lines about a chip: how often it came back, and anything else it said.
struct SimLog {
    long returns = 0;
    std::vector<std::string> other;
};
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
    // faults: complete ultrasound-sim fault texts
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

// --- reconnecting lost sensors beside the cycles ------------------------------------

// One worker per sensor, started before the run, so that a reconnect neither stops the
// other sensors' cycles nor creates threads (and their memory) while the run is measured.
// While `busy` is set the worker owns its sensor and the main thread leaves it alone.
class Reconnector {
public:
    explicit Reconnector(UltraSound& sensor) : sensor_(sensor), thread_([this] { run(); }) {}
    ~Reconnector() { stop(); }
    // Ends the worker; one in the middle of a reconnect finishes it first.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool busy() const { return busy_.load(std::memory_order_acquire); }
    void start() {
        busy_.store(true, std::memory_order_release);
        cv_.notify_all();
    }
    // Read while the worker is idle or once it has stopped.
    long attempts() const { return attempts_; }
    long successes() const { return successes_; }
    const std::string& lastError() const { return lastError_; }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || busy(); });
            if (stop_) return;
            auto next = Clock::now();
            while (!stop_) {
                next += kReconnectInterval;
                lock.unlock();
                std::string why;
                const bool ok = sensor_.reconnect(kReconnectTimeout, &why);
                lock.lock();
                ++attempts_;
                if (ok) {
                    ++successes_;
                    busy_.store(false, std::memory_order_release);
                    break;
                }
                lastError_ = why;
                cv_.wait_until(lock, next, [this] { return stop_; });  // once a second at most
            }
        }
    }

    UltraSound& sensor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> busy_{false};
    bool stop_ = false;
    long attempts_ = 0, successes_ = 0;
    std::string lastError_;
    std::thread thread_;
};

// --- counting ------------------------------------------------------------------------

constexpr std::array<const char*, 5> kStatusNames = {"Good", "OutOfRange", "NoReply", "BadReply", "LineLost"};

// A good reading with a wrong distance, and the call that returned it.
struct Wrong {
    UltraSoundReading reading;
    Clock::time_point from;  // the call's start
    Span scene;              // its preset's scene during the call
    std::string what;        // the earlier burst it reports, for a stale one
};

struct SensorCounts {
    std::array<long, 5> status{};
    long wrongExplained = 0;  // good, wrong, and one of the blind flips
    long wrongStale = 0;      // good, wrong, and another burst's distance: an earlier reply; must stay 0
    long wrongOther = 0;      // good, wrong, and nothing explains it: must stay 0
    long wrongEcho = 0;       // good, but the echo's width or amplitude is not the chip's
    long wrongTime = 0;       // good, but not read during the call that returned it
    long losses = 0;          // LineLost seen on a connected sensor
    std::optional<Wrong> firstWrong, firstStale;
};

struct Options {
    double seconds = 300;
    unsigned seed = 1;
    std::string sim = ULTRASOUND_SIM;
    bool faults = true;
    std::vector<std::string> ownFaults;  // instead of the mix, as given
    double expectOffset = 0;             // moves the scene the readings are checked against
    bool expectSwapped = false;          // checks each preset against the other's scene
    bool verbose = false;
};

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--seconds S] [--seed N] [--sim PATH] [--no-faults | --fault SPEC...]\n"
                 "          [--expect-offset METRES] [--expect-swapped] [--verbose]\n"
                 "  Runs a group of %zu sensors on simulated chips with random line faults for S seconds\n"
                 "  (default 300) and prints a summary; exits 1 if a check failed, 2 if it could not run.\n"
                 "  --fault: an ultrasound-sim fault for every chip, instead of the mix (repeatable).\n"
                 "  --expect-offset: check against a scene moved by METRES, to see the checks fail.\n"
                 "  --expect-swapped: check each preset against the other's scene, to see stale replies counted.\n",
                 argv0, kSensors);
    return 2;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        try {
            if (a == "--seconds") {
                auto v = value();
                if (!v) return std::nullopt;
                o.seconds = std::stod(*v);
                if (!(o.seconds > 0)) return std::nullopt;
            } else if (a == "--seed") {
                auto v = value();
                if (!v) return std::nullopt;
                o.seed = static_cast<unsigned>(std::stoul(*v));
            } else if (a == "--sim") {
                auto v = value();
                if (!v) return std::nullopt;
                o.sim = *v;
            } else if (a == "--fault") {
                auto v = value();
                if (!v) return std::nullopt;
                o.ownFaults.push_back(*v);
            } else if (a == "--expect-offset") {
                auto v = value();
                if (!v) return std::nullopt;
                o.expectOffset = std::stod(*v);
            } else if (a == "--expect-swapped") {
                o.expectSwapped = true;
            } else if (a == "--no-faults") {
                o.faults = false;
            } else if (a == "--verbose") {
                o.verbose = true;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return o;
}

double ms(Clock::duration d) {
    return duration<double, std::milli>(d).count();
}

// Cycle times in 50 us bins up to 1 s, the rest in the last: fixed memory, however long the run.
class Histogram {
public:
    Histogram() : bins_(kBins, 0) {}
    void add(double ms) {
        const auto bin = static_cast<std::size_t>(std::clamp(ms * kPerMs, 0.0, static_cast<double>(kBins - 1)));
        ++bins_[bin];
        ++count_;
    }
    double quantile(double q) const {
        if (count_ == 0) return 0;
        const long rank = static_cast<long>(q * static_cast<double>(count_ - 1));
        long seen = 0;
        for (std::size_t b = 0; b < kBins; ++b)
            if ((seen += bins_[b]) > rank) return (static_cast<double>(b) + 0.5) / kPerMs;
        return static_cast<double>(kBins) / kPerMs;
    }

private:
    static constexpr double kPerMs = 20;
    static constexpr std::size_t kBins = 20'000;
    std::vector<unsigned> bins_;
    long count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) return usage(argv[0]);
    const Options opt = *parsed;

    LineCounter lines;
    UltraSoundLog::setSink([&lines, verbose = opt.verbose](std::string_view line) {
        lines.add(line);
        if (verbose) std::fprintf(stderr, "library: %.*s\n", static_cast<int>(line.size()), line.data());
    });

    // Every chip's faults: as given, or the mix.
    const std::vector<std::string> faults = !opt.faults              ? std::vector<std::string>{}
                                            : !opt.ownFaults.empty() ? opt.ownFaults
                                                                     : faultMix();
    std::printf("soak: %zu sensors in a group, %.1f s, seed %u%s\n", kSensors, opt.seconds, opt.seed,
                faults.empty() ? ", no faults" : "");
    for (std::size_t i = 0; i < kSensors; ++i) {
        const ChipScene& scene = kScene[i];
        if (scene.sweep) {
            const ussim::Sweep& w = *scene.sweep;
            std::printf("  chip %zu: preset 1 an object sweeping %.3f to %.3f m and back every %g s, preset 2 %+.3f m from it\n",
                        i, w.nearM, w.farM, w.periodS, w.offset2M);
            continue;
        }
        std::printf("  chip %zu:", i);
        for (int preset : {1, 2}) {
            const double d = *scene.distance[static_cast<std::size_t>(preset - 1)];
            const unsigned tof = timeOfFlight(d);
            std::printf("%s preset %d at %.3f m, time of flight %u us = 0x%04X, reported as %.6f m", preset == 1 ? "" : ";",
                        preset, d, tof, tof, decoded(tof));
            for (double f : blindFlips(tof)) std::printf(" (a 0x00/0xFF flip reads %.6f m)", f);
        }
        std::printf("\n");
    }
    if (opt.expectOffset != 0) std::printf("  checked against a scene %+.3f m from it\n", opt.expectOffset);
    if (opt.expectSwapped) std::printf("  checked against the scene with the presets swapped\n");
    if (!faults.empty()) {
        std::printf("  faults on every chip:");
        for (const std::string& f : faults) std::printf(" %s", f.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);

    const LinkDir dir;
    std::vector<std::unique_ptr<ussim::SimProcess>> sims;
    std::vector<std::pair<unsigned char, std::string>> devices;
    try {
        for (std::size_t i = 0; i < kSensors; ++i) {
            sims.push_back(withStandardError(dir.log(i), [&] {
                return std::make_unique<ussim::SimProcess>(
                    simCommand(opt.sim, i, dir.link(i), opt.seed + static_cast<unsigned>(i), faults), 1);
            }));
            devices.emplace_back(0, sims.back()->path(0));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: the simulator did not start (%s): %s\n", e.what(), opt.sim.c_str());
        return 2;
    }
    {
        std::vector<std::string> paths;
        for (const auto& d : devices) paths.push_back(d.second);
        lines.setDevices(paths);
    }

    const auto upStart = Clock::now();
    std::string why;
    std::unique_ptr<UltraSoundGroup> group = UltraSoundGroup::connect(devices, kConnectTimeout, &why);
    const auto upTime = Clock::now() - upStart;
    if (!group) {
        std::fprintf(stderr, "soak: the group did not come up: %s\n", why.c_str());
        return 2;
    }
    std::vector<std::unique_ptr<Reconnector>> workers;
    for (std::size_t i = 0; i < kSensors; ++i) workers.push_back(std::make_unique<Reconnector>(group->sensor(i)));

    Histogram cycleTimes;  // before the start's figures: its memory is all there already
    const long memStart = residentKiB();
    const int fdStart = openDescriptors();
    // memWarm: once every worker has brought its sensor back at least once, its stack and
    // the library's reconnect path are in memory; growth after that is what a leak shows.
    long memMax = memStart, memHalf = -1, memWarm = -1;
    int fdMax = fdStart;
    long resourceSamples = 0;

    std::array<SensorCounts, kSensors> counts;
    std::array<bool, kSensors> burnedAtStart{};
    for (std::size_t i = 0; i < kSensors; ++i) burnedAtStart[i] = group->sensor(i).burned();
    long groupCycles = 0, partialCycles = 0, shortCycles = 0;  // short: not a reading per sensor
    double worstMs = 0;

    // `from`, `to`: the call that returned the reading.
    auto check = [&](std::size_t i, const UltraSoundReading& r, Clock::time_point from, Clock::time_point to) {
        SensorCounts& c = counts[i];
        ++c.status[static_cast<std::size_t>(r.status)];
        if (r.status == UltraSoundStatus::LineLost) {
            ++c.losses;
            workers[i]->start();
        }
        if (!r.valid()) return;
        if (r.echoWidth != kEchoWidth * 16.0 || r.amplitude != kEchoAmplitude) ++c.wrongEcho;
        if (r.time < from || r.time > to) ++c.wrongTime;
        if (r.preset != 1 && r.preset != 2) {
            ++c.wrongOther;
            if (!c.firstWrong) c.firstWrong = Wrong{r, from, {}, {}};
            return;
        }
        // The library triggered the burst somewhere between the call's start and the reading.
        const ChipScene& scene = kScene[i];
        const int preset = opt.expectSwapped ? 3 - r.preset : r.preset;
        const auto end = std::clamp(r.time, from, to);
        const Span own = spanOf(scene, preset, from, end, opt.expectOffset);
        if (matches(own, r.distance)) return;
        for (unsigned tof = own.tofLo; tof <= own.tofHi; ++tof)
            for (double f : blindFlips(tof))
                if (std::fabs(r.distance - f) < 1e-9) {
                    ++c.wrongExplained;
                    return;
                }
        // Stale: the other preset's burst, or this preset's before the call.
        const int other = 3 - preset;
        auto since = [&](const Match& m) {
            char text[64];
            if (m.t < from)
                std::snprintf(text, sizeof text, " %.1f ms before the call", ms(from - m.t));
            else
                std::snprintf(text, sizeof text, " %.1f ms into the call", ms(m.t - from));
            return (scene.sweep ? std::string(text) : std::string()) + (m.flipped ? ", a byte flipped 0x00/0xFF" : "");
        };
        std::string what;
        if (auto t = lastMatch(scene, other, r.distance, from - kStaleHorizon, end, opt.expectOffset))
            what = "preset " + std::to_string(other) + "'s scene" + since(*t);
        else if (auto t = lastMatch(scene, preset, r.distance, from - kStaleHorizon, from, opt.expectOffset))
            what = "its own preset's scene" + since(*t);
        if (what.empty()) {
            ++c.wrongOther;
            if (!c.firstWrong) c.firstWrong = Wrong{r, from, own, {}};
        } else {
            ++c.wrongStale;
            if (!c.firstStale) c.firstStale = Wrong{r, from, own, what};
        }
    };

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    const double cpuStart = cpuSeconds();
    const auto runStart = Clock::now();
    const auto runEnd = runStart + std::chrono::duration_cast<Clock::duration>(duration<double>(opt.seconds));
    auto nextSample = runStart + std::chrono::seconds(1);
    bool settled = false;
    for (;;) {
        std::array<bool, kSensors> busy{};
        bool anyBusy = false;
        for (std::size_t i = 0; i < kSensors; ++i) anyBusy |= busy[i] = workers[i]->busy();
        const auto now = Clock::now();
        if (gStopRequested) break;
        if (now >= runEnd && (!anyBusy || now >= runEnd + kSettleLimit)) {
            settled = !anyBusy;
            break;
        }
        if (!anyBusy && now >= nextSample) {
            // Only while every sensor is the main thread's: a reconnect holds descriptors.
            const long mem = residentKiB();
            memMax = std::max(memMax, mem);
            if (memHalf < 0 && now >= runStart + (runEnd - runStart) / 2) memHalf = mem;
            if (memWarm < 0 &&
                std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->successes() > 0; }))
                memWarm = mem;
            fdMax = std::max(fdMax, openDescriptors());
            ++resourceSamples;
            nextSample = now + std::chrono::seconds(1);
        }

        const auto t0 = Clock::now();
        if (!anyBusy) {
            const std::vector<UltraSoundReading> readings = group->measure();
            const auto t1 = Clock::now();
            ++groupCycles;
            if (readings.size() != kSensors) ++shortCycles;
            for (std::size_t i = 0; i < kSensors && i < readings.size(); ++i) check(i, readings[i], t0, t1);
        } else {
            // The group's cycle would touch the sensor being reconnected: the others measure on.
            for (std::size_t i = 0; i < kSensors; ++i)
                if (!busy[i]) {
                    const auto from = Clock::now();
                    const UltraSoundReading r = group->sensor(i).measure();
                    check(i, r, from, Clock::now());
                }
            ++partialCycles;
            if (std::all_of(busy.begin(), busy.end(), [](bool b) { return b; }))
                std::this_thread::sleep_for(milliseconds(10));  // nothing to measure meanwhile
        }
        const double took = ms(Clock::now() - t0);
        cycleTimes.add(took);
        worstMs = std::max(worstMs, took);
    }
    const auto runTime = Clock::now() - runStart;
    const double cpu = cpuSeconds() - cpuStart;

    // Like the start: after bring-up, every worker idle.
    const long memEnd = residentKiB();
    const int fdEnd = openDescriptors();
    std::array<bool, kSensors> connectedAtEnd{};
    for (std::size_t i = 0; i < kSensors; ++i) connectedAtEnd[i] = !workers[i]->busy() && group->sensor(i).connected();
    for (auto& w : workers) w->stop();

    // --- the summary ---
    const long cycles = groupCycles + partialCycles;
    auto pct = [&](double q) { return cycleTimes.quantile(q); };
    std::printf("\n%-34s", "");
    for (std::size_t i = 0; i < kSensors; ++i) std::printf(" %10s", ("sensor " + std::to_string(i)).c_str());
    std::printf(" %10s\n", "total");
    auto row = [&](const char* name, auto get) {
        long total = 0;
        std::printf("%-34s", name);
        for (std::size_t i = 0; i < kSensors; ++i) {
            const long v = get(i);
            total += v;
            std::printf(" %10ld", v);
        }
        std::printf(" %10ld\n", total);
    };
    for (std::size_t s = 0; s < kStatusNames.size(); ++s)
        row(kStatusNames[s], [&](std::size_t i) { return counts[i].status[s]; });
    row("good, wrong: 0x00/0xFF flip", [&](std::size_t i) { return counts[i].wrongExplained; });
    row("good, wrong: stale (earlier reply)", [&](std::size_t i) { return counts[i].wrongStale; });
    row("good, wrong: anything else", [&](std::size_t i) { return counts[i].wrongOther; });
    row("good, wrong echo width/amplitude", [&](std::size_t i) { return counts[i].wrongEcho; });
    row("good, read outside its call", [&](std::size_t i) { return counts[i].wrongTime; });
    row("line losses", [&](std::size_t i) { return counts[i].losses; });
    std::array<SimLog, kSensors> simLogs;
    for (std::size_t i = 0; i < kSensors; ++i) simLogs[i] = readSimLog(dir.log(i));
    row("unplugs (the simulator's returns)", [&](std::size_t i) { return simLogs[i].returns; });
    row("reconnect attempts", [&](std::size_t i) { return workers[i]->attempts(); });
    row("reconnects", [&](std::size_t i) { return workers[i]->successes(); });
    for (std::size_t i = 0; i < kSensors; ++i)
        for (const std::string& l : simLogs[i].other) std::printf("simulator of chip %zu: %s\n", i, l.c_str());
    for (std::size_t i = 0; i < kSensors; ++i)
        if (!workers[i]->lastError().empty())
            std::printf("sensor %zu: last failed reconnect: %s\n", i, workers[i]->lastError().c_str());
    std::printf("\nbring-up of the group: %.0f ms (UltraSoundGroup::connect, timeout %lld ms); burned:", ms(upTime),
                static_cast<long long>(kConnectTimeout.count()));
    for (bool b : burnedAtStart) std::printf(" %s", b ? "yes" : "no");
    std::printf("\ncycles: %ld (%ld of the group, %ld of the others while a sensor reconnected) in %.1f s\n", cycles,
                groupCycles, partialCycles, duration<double>(runTime).count());
    std::printf("cycle time: median %.2f ms, 99th percentile %.2f ms, worst %.2f ms\n", pct(0.5), pct(0.99), worstMs);
    std::printf("CPU: %.1f us per cycle (all threads), %.2f %% of one core\n", cycles ? cpu / cycles * 1e6 : 0.0,
                100.0 * cpu / duration<double>(runTime).count());
    std::printf(
        "resident memory: %ld KiB at the start, %ld KiB halfway, %ld KiB at the end, %ld KiB at most (%ld samples)\n",
        memStart, memHalf, memEnd, std::max(memMax, memEnd), resourceSamples);
    if (memWarm >= 0)
        std::printf("resident memory once every sensor had reconnected: %ld KiB; %+ld KiB from there to the end\n",
                    memWarm, memEnd - memWarm);
    std::printf("open descriptors: %d at the start, %d at the end, %d at most\n", fdStart, fdEnd,
                std::max(fdMax, fdEnd));
    std::printf("connected at the end:");
    for (bool c : connectedAtEnd) std::printf(" %s", c ? "yes" : "no");
    std::printf("\nlibrary lines: %ld (%ld errors), %.1f a second; most frequent:\n", lines.total(), lines.errors(),
                lines.total() / std::max(1e-9, duration<double>(runTime).count()));
    for (const auto& [n, text] : lines.top(8)) std::printf("  %8ld  %s\n", n, text.c_str());

    std::vector<std::string> failures;
    long wrongOther = 0, wrongStale = 0, wrongEcho = 0, wrongTime = 0, good = 0;
    for (const auto& c : counts) {
        wrongOther += c.wrongOther;
        wrongStale += c.wrongStale;
        wrongEcho += c.wrongEcho;
        wrongTime += c.wrongTime;
        good += c.status[0];
    }
    if (wrongOther) failures.push_back(std::to_string(wrongOther) + " good readings with a wrong distance");
    if (wrongStale) failures.push_back(std::to_string(wrongStale) + " good readings of an earlier reply (stale)");
    if (wrongEcho) failures.push_back(std::to_string(wrongEcho) + " good readings with a wrong echo");
    if (wrongTime) failures.push_back(std::to_string(wrongTime) + " good readings not read during their call");
    if (!good) failures.push_back("no good reading at all");
    if (shortCycles) failures.push_back(std::to_string(shortCycles) + " cycles without a reading for every sensor");
    if (std::max(fdMax, fdEnd) > fdStart) failures.push_back("descriptors grew");
    if (memEnd - memStart > kMemoryMarginKiB)
        failures.push_back("resident memory grew by " + std::to_string(memEnd - memStart) + " KiB");
    if (!settled)
        failures.push_back("a lost sensor did not come back within " + std::to_string(kSettleLimit.count()) +
                           " s of the end");
    std::printf("stale good readings: %ld, %.2f a minute\n", wrongStale,
                wrongStale * 60.0 / std::max(1e-9, duration<double>(runTime).count()));
    auto tell = [&](std::size_t i, const char* kind, const Wrong& w) {
        const UltraSoundReading& r = w.reading;
        std::printf("sensor %zu: first %s good reading, %.3f s into the run (its call began %.1f ms before it): "
                    "preset %d, %.6f m, echo width %.0f, amplitude %d; its preset's scene during the call %.6f",
                    i, kind, duration<double>(r.time - runStart).count(), ms(r.time - w.from), r.preset, r.distance,
                    r.echoWidth, r.amplitude, w.scene.lo);
        if (w.scene.hi != w.scene.lo) std::printf(" to %.6f", w.scene.hi);
        std::printf(" m%s%s\n", w.what.empty() ? "" : "; it reads as ", w.what.c_str());
    };
    for (std::size_t i = 0; i < kSensors; ++i) {
        if (counts[i].firstStale) tell(i, "stale", *counts[i].firstStale);
        if (counts[i].firstWrong) tell(i, "wrong", *counts[i].firstWrong);
    }
    if (gStopRequested) {
        std::printf("\nresult: STOPPED by a signal after %.1f s\n", duration<double>(runTime).count());
        return 1;
    }
    if (failures.empty()) {
        std::printf("\nresult: PASS\n");
        return 0;
    }
    std::printf("\nresult: FAIL");
    for (const std::string& f : failures) std::printf("; %s", f.c_str());
    std::printf("\n");
    return 1;
}
