// ultrasound-soak: a group of four sensors on simulated chips whose lines fail at
// random (lost, late, split, short, corrupted and stray bytes, silent chips, failed
// burns, unplugged adapters that come back), measured cycle after cycle through the
// library's own API: Group::connect, whose group brings a lost member back in the
// background while the others keep their cycle, and measure(). With --lone, four lone
// sensors instead, one on each chip, measured in turn: Sensor::connect, measure(),
// and reconnect() after a lost line.
// Every reading is checked against the scene, whose presets see different distances
// and one of whose objects moves, so that a stale reply taken for the current one
// shows; the run fails on a wrong distance reported as good, on growth of memory or
// descriptors, or on a setup that fails.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "line-counter.h"
#include "process.h"
#include "soak-check.h"
#include "soak-chips.h"
#include "soak-report.h"
#include "soak-scene.h"
#include "ultrasound/ultrasound.h"

namespace {

using namespace ussoak;
using usbench::openDescriptors;
using usbench::residentKiB;

using std::chrono::duration;
using ultrasound::Group;
using ultrasound::Reading;
using ultrasound::Sensor;

// SIGINT or SIGTERM: end the run at the next cycle, with its summary, and stop the simulators.
// A lone sensor's reconnect() under way is cancelled too.
volatile std::sig_atomic_t gStopRequested = 0;
std::atomic<bool> gCancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
extern "C" void requestStop(int) {
    gStopRequested = 1;
    gCancel.store(true, std::memory_order_relaxed);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// --- the options -------------------------------------------------------------------

struct Options {
    double seconds = 300;
    unsigned seed = 1;
    std::string sim = ULTRASOUND_SIM;
    bool faults = true;
    std::vector<std::string> ownFaults;  // instead of the mix, as given
    Expectation expect;
    bool verbose = false;
    bool lone = false;     // lone sensors measured in turn instead of the group
    std::string timeline;  // a CSV of every reading and absence, for plots; none if empty
};

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--seconds S] [--seed N] [--sim PATH] [--no-faults | --fault SPEC...]\n"
                 "          [--expect-offset METRES] [--expect-swapped] [--lone] [--verbose] [--timeline CSV]\n"
                 "  Runs a group of %zu sensors on simulated chips with random line faults for S seconds\n"
                 "  (default 300) and prints a summary; exits 1 if a check failed, 2 if it could not run.\n"
                 "  --lone: as many lone sensors instead, one a chip, measured in turn (Sensor::connect,\n"
                 "  measure(), reconnect() after a lost line), checked and summarised as the group's.\n"
                 "  --fault: an ultrasound-sim fault for every chip, instead of the mix (repeatable).\n"
                 "  --expect-offset: check against a scene moved by METRES, to see the checks fail.\n"
                 "  --expect-swapped: check each preset against the other's scene, to see stale replies counted.\n"
                 "  --timeline: write every reading, loss and return to CSV (time_s,sensor,event,seconds_away).\n",
                 argv0, kSensors);
    return 2;
}

// One option, with its value from `value` if it takes one; false if it is not one or
// its value is missing or out of range.
template <typename Value>
bool parseOne(Options& o, const std::string& a, Value value) {
    auto take = [&](auto set) {
        auto v = value();
        if (!v) return false;
        set(*v);
        return true;
    };
    if (a == "--seconds") return take([&](const std::string& v) { o.seconds = std::stod(v); }) && o.seconds > 0;
    if (a == "--seed") return take([&](const std::string& v) { o.seed = static_cast<unsigned>(std::stoul(v)); });
    if (a == "--sim") return take([&](const std::string& v) { o.sim = v; });
    if (a == "--fault") return take([&](const std::string& v) { o.ownFaults.push_back(v); });
    if (a == "--timeline") return take([&](const std::string& v) { o.timeline = v; });
    if (a == "--expect-offset") return take([&](const std::string& v) { o.expect.offset = std::stod(v); });
    if (a == "--expect-swapped")
        o.expect.swapped = true;
    else if (a == "--lone")
        o.lone = true;
    else if (a == "--no-faults")
        o.faults = false;
    else if (a == "--verbose")
        o.verbose = true;
    else
        return false;
    return true;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        try {
            if (!parseOne(o, argv[i], value)) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return o;
}

// Every chip's faults: as given, or the mix.
std::vector<std::string> faultsOf(const Options& opt) {
    if (!opt.faults) return {};
    if (!opt.ownFaults.empty()) return opt.ownFaults;
    return faultMix();
}

// --- before the run ----------------------------------------------------------------

void printChip(std::size_t i) {
    const ChipScene& scene = kScene[i];
    if (scene.sweep) {
        const ussim::Sweep& w = *scene.sweep;
        std::printf("  chip %zu: preset 1 an object sweeping %.3f to %.3f m and back every %g s, preset 2 %+.3f m from it\n",
                    i, w.nearM, w.farM, w.periodS, w.offset2M);
        return;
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

void printSetup(const Options& opt, const std::vector<std::string>& faults) {
    std::printf("soak: %zu %s, %.1f s, seed %u%s\n", kSensors,
                opt.lone ? "lone sensors measured in turn (their bring-ups in turn too)" : "sensors in a group",
                opt.seconds, opt.seed, faults.empty() ? ", no faults" : "");
    for (std::size_t i = 0; i < kSensors; ++i) printChip(i);
    if (opt.expect.offset != 0) std::printf("  checked against a scene %+.3f m from it\n", opt.expect.offset);
    if (opt.expect.swapped) std::printf("  checked against the scene with the presets swapped\n");
    if (!faults.empty()) {
        std::printf("  faults on every chip:");
        for (const std::string& f : faults) std::printf(" %s", f.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

// --- what is measured ----------------------------------------------------------------

// A reading and the call that returned it: the span its burst lies in.
struct Taken {
    Reading reading;
    Clock::time_point from, to;
};

// The sensors under the soak: the group, or lone sensors.
class Subject {
public:
    virtual ~Subject() = default;
    // A reading per sensor: one cycle of the group, or one round of the lone sensors.
    virtual std::vector<Taken> measure() = 0;
    // Lost and not yet back.
    virtual bool away(std::size_t i) const = 0;
    virtual bool connected(std::size_t i) const = 0;
    // Why sensor i is away; empty when it is not.
    virtual std::string awayReason(std::size_t i) const = 0;
};

class GroupSubject : public Subject {
public:
    explicit GroupSubject(std::unique_ptr<Group> group) : group_(std::move(group)) {}
    std::vector<Taken> measure() override {
        const auto from = Clock::now();
        const std::vector<Reading> readings = group_->measure();
        const auto to = Clock::now();
        std::vector<Taken> out;
        for (const Reading& r : readings) out.push_back({r, from, to});
        return out;
    }
    bool away(std::size_t i) const override { return group_->away(i); }
    bool connected(std::size_t i) const override { return !group_->away(i) && group_->sensor(i).connected(); }
    std::string awayReason(std::size_t i) const override {
        const std::optional<ultrasound::Error> why = group_->awayReason(i);
        return why ? why->message : std::string();
    }

private:
    std::unique_ptr<Group> group_;
};

// The bring-ups the soak makes, first and again: bounded, and cancelled by a signal.
ultrasound::Options bringUpOptions() {
    ultrasound::Options o;
    o.timeout = kConnectTimeout;
    o.cancel = &gCancel;
    o.retryEvery = kRetryEvery;
    return o;
}

// Lone sensors, each measured with its own call. One whose line is lost is brought back
// as a robot's program would with this API: reconnect() at once, then every kRetryEvery
// until it is back; its readings meanwhile are measure()'s own (LineLost, at once).
class LoneSubject : public Subject {
public:
    explicit LoneSubject(std::vector<std::unique_ptr<Sensor>> sensors) : sensors_(std::move(sensors)) {}
    std::vector<Taken> measure() override {
        std::vector<Taken> out;
        for (std::size_t i = 0; i < sensors_.size(); ++i) {
            if (lost_[i] && Clock::now() >= nextTry_[i]) tryBack(i);  // outside the measurement's span
            const auto from = Clock::now();
            const Reading r = sensors_[i]->measure();
            out.push_back({r, from, Clock::now()});
            if (r.status == ultrasound::Status::LineLost && !lost_[i]) {
                lost_[i] = true;
                why_[i] = "line lost: " + sensors_[i]->device();
                nextTry_[i] = Clock::now();
            }
        }
        return out;
    }
    bool away(std::size_t i) const override { return lost_[i]; }
    bool connected(std::size_t i) const override { return sensors_[i]->connected(); }
    std::string awayReason(std::size_t i) const override { return lost_[i] ? why_[i] : std::string(); }

private:
    void tryBack(std::size_t i) {
        ultrasound::Error why;
        lost_[i] = !sensors_[i]->reconnect(bringUpOptions(), &why);
        if (lost_[i]) why_[i] = why.message;
        nextTry_[i] = Clock::now() + kRetryEvery;
    }

    std::vector<std::unique_ptr<Sensor>> sensors_;
    std::array<bool, kSensors> lost_{};
    std::array<Clock::time_point, kSensors> nextTry_{};
    std::array<std::string, kSensors> why_{};
};

// Brings the group up, timed; nullptr (and why, on standard error) if it does not come up.
std::unique_ptr<Subject> bringUp(const Chips& chips, RunRecord& rec) {
    const auto upStart = Clock::now();
    ultrasound::Options o = bringUpOptions();
    o.autoReconnect = true;
    ultrasound::Error why;
    std::unique_ptr<Group> group = Group::connect(chips.devices, o, &why);
    rec.upTime = Clock::now() - upStart;
    if (!group) {
        std::fprintf(stderr, "soak: the group did not come up: %s\n", why.message.c_str());
        return nullptr;
    }
    for (std::size_t i = 0; i < kSensors; ++i) rec.burnedAtStart[i] = group->sensor(i).burned();
    return std::make_unique<GroupSubject>(std::move(group));
}

// Brings the lone sensors up one after another, timed together; nullptr (and why) if one does not.
std::unique_ptr<Subject> bringUpLone(const Chips& chips, RunRecord& rec) {
    const auto upStart = Clock::now();
    std::vector<std::unique_ptr<Sensor>> sensors;
    for (std::size_t i = 0; i < kSensors; ++i) {
        ultrasound::Error why;
        sensors.push_back(Sensor::connect(chips.devices[i].position, chips.devices[i].device, bringUpOptions(), &why));
        if (!sensors.back()) {
            std::fprintf(stderr, "soak: lone sensor %zu did not come up: %s\n", i, why.message.c_str());
            return nullptr;
        }
        rec.burnedAtStart[i] = sensors.back()->burned();
    }
    rec.upTime = Clock::now() - upStart;
    rec.lone = true;
    return std::make_unique<LoneSubject>(std::move(sensors));
}

// --- the run -----------------------------------------------------------------------

// The run as CSV for plots: a row per reading (its cycle's end) and one per loss and per
// return, in seconds from the run's start. Off unless --timeline names a file.
class Timeline {
public:
    bool open(const std::string& path) {
        file_.reset(std::fopen(path.c_str(), "w"));
        if (!file_) return false;
        std::fprintf(file_.get(), "time_s,sensor,event,seconds_away\n");
        return true;
    }
    void start(Clock::time_point t) { start_ = t; }
    void reading(Clock::time_point t, std::size_t sensor, ultrasound::Status status) {
        row(t, sensor, ultrasound::statusName(status), "");
    }
    void lost(Clock::time_point t, std::size_t sensor) { row(t, sensor, "lost", ""); }
    void back(Clock::time_point t, std::size_t sensor, double away) {
        row(t, sensor, "back", std::to_string(away));
    }

private:
    void row(Clock::time_point t, std::size_t sensor, const char* event, const std::string& away) {
        if (file_)
            std::fprintf(file_.get(), "%.4f,%zu,%s,%s\n", seconds(t - start_), sensor,
                         event, away.c_str());
    }
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    Clock::time_point start_{};
};

// The group's cycles (or the lone sensors' rounds), one after another; a lost sensor is
// away, reconnecting (in the group's background), while the others measure on.
class Soak {
public:
    Soak(const Options& opt, Subject& subject, RunRecord& rec, Timeline& timeline)
        : opt_(opt), subject_(subject), rec_(rec), timeline_(timeline) {}

    void run() {
        const double cpuStart = cpuSeconds();
        rec_.runStart = Clock::now();
        timeline_.start(rec_.runStart);
        runEnd_ = rec_.runStart + std::chrono::duration_cast<Clock::duration>(duration<double>(opt_.seconds));
        nextSample_ = rec_.runStart + std::chrono::seconds(1);
        while (cycle()) {
        }
        rec_.runTime = Clock::now() - rec_.runStart;
        rec_.cpuSeconds = cpuSeconds() - cpuStart;
    }

    void finish() {
        Resources& m = rec_.resources;
        m.memEnd = residentKiB();
        m.fdEnd = openDescriptors();
        for (std::size_t i = 0; i < kSensors; ++i) {
            rec_.connectedAtEnd[i] = subject_.connected(i);
            rec_.awayAtEnd[i] = subject_.awayReason(i);
        }
    }

private:
    bool anyAway() const {
        for (std::size_t i = 0; i < kSensors; ++i)
            if (subject_.away(i)) return true;
        return false;
    }

    // One cycle; false once the run is over.
    bool cycle() {
        const bool away = anyAway();
        const auto now = Clock::now();
        if (gStopRequested) return false;
        if (now >= runEnd_ && (!away || now >= runEnd_ + kSettleLimit)) {
            rec_.settled = !away;
            return false;
        }
        if (!away && now >= nextSample_) sample(now);

        const auto t0 = Clock::now();
        const std::vector<Taken> readings = subject_.measure();
        const auto t1 = Clock::now();
        const double took = ms(t1 - t0);
        rec_.cycleTimes.add(took);
        (away ? rec_.cycleTimesAway : rec_.cycleTimesHome).add(took);
        rec_.worstMs = std::max(rec_.worstMs, took);
        ++(away ? rec_.partialCycles : rec_.groupCycles);
        if (readings.size() != kSensors) ++rec_.shortCycles;
        for (std::size_t i = 0; i < kSensors && i < readings.size(); ++i) {
            const Taken& r = readings[i];
            checkReading(rec_.counts[i], kScene[i], r.reading, r.from, r.to, opt_.expect);
            timeline_.reading(t1, i, r.reading.status);
        }
        track(t0, t1);
        if (allAway()) usclock::pause(10 * usclock::kMs);  // as a caller at a rate would
        return true;
    }

    bool allAway() const {
        for (std::size_t i = 0; i < kSensors; ++i)
            if (!subject_.away(i)) return false;
        return true;
    }

    // Absences begin at the cycle that found the line lost and end at the cycle that
    // took the sensor back, at its start.
    void track(Clock::time_point t0, Clock::time_point t1) {
        for (std::size_t i = 0; i < kSensors; ++i) {
            const bool away = subject_.away(i);
            if (away && !wasAway_[i]) {
                ++rec_.absences[i];
                awaySince_[i] = t1;
                timeline_.lost(t1, i);
            } else if (!away && wasAway_[i]) {
                ++rec_.returns[i];
                rec_.absenceSeconds.push_back(seconds(t0 - awaySince_[i]));
                timeline_.back(t0, i, rec_.absenceSeconds.back());
            }
            wasAway_[i] = away;
        }
    }

    // Only while every sensor is home: a reconnecting thread holds a stack and descriptors.
    void sample(Clock::time_point now) {
        Resources& m = rec_.resources;
        const long mem = residentKiB();
        m.memMax = std::max(m.memMax, mem);
        if (m.memHalf < 0 && now >= rec_.runStart + (runEnd_ - rec_.runStart) / 2) m.memHalf = mem;
        if (m.memWarm < 0 && std::all_of(rec_.returns.begin(), rec_.returns.end(), [](long r) { return r > 0; }))
            m.memWarm = mem;
        m.fdMax = std::max(m.fdMax, openDescriptors());
        ++m.samples;
        nextSample_ = now + std::chrono::seconds(1);
    }

    const Options& opt_;
    Subject& subject_;
    RunRecord& rec_;
    Timeline& timeline_;
    Clock::time_point runEnd_{}, nextSample_{};
    std::array<bool, kSensors> wasAway_{};
    std::array<Clock::time_point, kSensors> awaySince_{};
};

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) return usage(argv[0]);
    const Options opt = *parsed;

    LineCounter lines;
    ultrasound::Log::setHandler([&lines, verbose = opt.verbose](const ultrasound::LogLine& line) {
        lines.add(line);
        if (verbose) std::fprintf(stderr, "library: %.*s\n", static_cast<int>(line.text.size()), line.text.data());
    });
    const std::vector<std::string> faults = faultsOf(opt);
    printSetup(opt, faults);
    Timeline timeline;
    if (!opt.timeline.empty() && !timeline.open(opt.timeline)) {
        std::fprintf(stderr, "soak: cannot write the timeline to %s\n", opt.timeline.c_str());
        return 2;
    }

    const LinkDir dir;
    Chips chips;
    try {
        chips = startChips(dir, opt.sim, opt.seed, faults);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: the simulator did not start (%s): %s\n", e.what(), opt.sim.c_str());
        return 2;
    }
    std::vector<std::string> paths;
    for (const auto& d : chips.devices) paths.push_back(d.device);
    lines.setDevices(paths);

    RunRecord rec;  // before the start's figures: its memory is all there already
    const std::unique_ptr<Subject> subject = opt.lone ? bringUpLone(chips, rec) : bringUp(chips, rec);
    if (!subject) return 2;

    Resources& m = rec.resources;
    m.memStart = m.memMax = residentKiB();
    m.fdStart = m.fdMax = openDescriptors();

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    Soak soak(opt, *subject, rec, timeline);
    soak.run();
    soak.finish();
    rec.stopped = gStopRequested != 0;
    return report(rec, dir, lines);
}
