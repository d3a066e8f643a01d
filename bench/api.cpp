// For a lone sensor and groups of 4 and 16: the older classes' calls, their deprecated
// calls with a status, and ultrasound::Sensor and Group, each on chips of its own,
// called in turn, one call each, so that the machine's noise hits every way alike.
// The deprecated calls are measured here on purpose (see CMakeLists.txt).
#include "api.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimChip.h"
#include "UltraSound.h"
#include "clock.h"
#include "soak-scene.h"
#include "stats.h"
#include "traffic.h"
#include "ultrasound/ultrasound.h"

namespace usbench {

namespace {

using usclock::Nanos;
using ussim::SimChip;
using ussoak::ChipScene;
using ussoak::Clock;

// Every chip's object moves (0.8 m/s), each from its own place, and preset 2 sees it
// 0.4 m further off: neither an earlier burst's reply nor the other preset's passes.
constexpr ussim::Sweep kSweep{0.4, 1.2, 2.0, 0.0, 0.4};

struct Outcome {
    bool valid = false;
    double distance = 0;
    int preset = 0;  // 0: the call does not tell, and either preset's scene is right
};
// One call: an outcome per sensor, in the order of its chips.
using Take = std::function<std::vector<Outcome>()>;
// Brings the sensors on `devices` up; an empty Take if they did not come up.
using BringUp = std::function<Take(const std::vector<std::string>& devices)>;

Take olderLone(const std::vector<std::string>& devices) {
    const std::shared_ptr<UltraSound> s = std::make_shared<UltraSound>(0, devices[0]);
    return [s] {
        double d = 0;
        const bool valid = s->measureDistance(d);
        return std::vector<Outcome>{{valid, d}};
    };
}

Take deprecatedLone(const std::vector<std::string>& devices) {
    const std::shared_ptr<UltraSound> s = UltraSound::connect(0, devices[0], UltraSoundConnectOptions{});
    if (!s) return {};
    return [s] {
        const UltraSoundReading r = s->measure();
        return std::vector<Outcome>{{r.valid(), r.distance, r.preset}};
    };
}

Take ownLone(const std::vector<std::string>& devices) {
    const std::shared_ptr<ultrasound::Sensor> s = ultrasound::Sensor::connect(0, devices[0]);
    if (!s) return {};
    return [s] {
        const ultrasound::Reading r = s->measure();
        return std::vector<Outcome>{{r.valid(), r.distance, r.preset}};
    };
}

// The constructor's bring-ups side by side, one thread a sensor, as a program would.
Take olderGroup(const std::vector<std::string>& devices) {
    std::vector<std::unique_ptr<UltraSound>> sensors(devices.size());
    std::vector<std::thread> ups;
    for (std::size_t i = 0; i < devices.size(); ++i)
        ups.emplace_back([&, i] { sensors[i] = std::make_unique<UltraSound>(0, devices[i]); });
    for (auto& t : ups) t.join();
    const auto g = std::make_shared<UltraSoundGroup>(std::move(sensors));
    return [g] {
        const std::vector<double> d = g->getDistance();
        const std::vector<bool> valid = g->getValid();
        std::vector<Outcome> out;
        for (std::size_t i = 0; i < d.size(); ++i) out.push_back({valid[i], d[i]});
        return out;
    };
}

Take deprecatedGroup(const std::vector<std::string>& devices) {
    std::vector<std::pair<unsigned char, std::string>> list;
    for (const std::string& d : devices) list.emplace_back(0, d);
    const std::shared_ptr<UltraSoundGroup> g = UltraSoundGroup::connect(list, UltraSoundConnectOptions{});
    if (!g) return {};
    return [g] {
        std::vector<Outcome> out;
        for (const UltraSoundReading& r : g->measure()) out.push_back({r.valid(), r.distance, r.preset});
        return out;
    };
}

Take ownGroup(const std::vector<std::string>& devices) {
    std::vector<ultrasound::Member> list;
    for (const std::string& d : devices) list.push_back({0, d});
    const std::shared_ptr<ultrasound::Group> g = ultrasound::Group::connect(list);
    if (!g) return {};
    return [g] {
        std::vector<Outcome> out;
        for (const ultrasound::Reading& r : g->measure()) out.push_back({r.valid(), r.distance, r.preset});
        return out;
    };
}

// One way of taking the readings, on chips of its own: a port serves one sensor.
struct Way {
    std::string name;
    std::vector<std::unique_ptr<SimChip>> chips;
    std::vector<ChipScene> scenes;  // what each chip's presets see: the soak's checks apply
    Take take;
    std::vector<Nanos> times;
    long readings = 0, good = 0, wrong = 0;

    Way(std::string called, int n, int& seed) : name(std::move(called)) {
        for (int i = 0; i < n; ++i) {
            ussim::Sweep sweep = kSweep;
            sweep.phase = 0.137 * seed;
            ussim::ChipOptions o;
            o.sweep = sweep;
            o.seed = static_cast<std::uint64_t>(++seed);
            chips.push_back(std::make_unique<SimChip>(o));
            scenes.push_back({{}, sweep});
        }
    }
    std::vector<std::string> devices() const {
        std::vector<std::string> d;
        for (const auto& c : chips) d.push_back(c->path());
        return d;
    }
};

// Whether a good reading is what its chip sent for a burst during the call.
bool right(const ChipScene& scene, const Outcome& o, Clock::time_point from, Clock::time_point to) {
    auto fits = [&](int preset) { return ussoak::matches(ussoak::spanOf(scene, preset, from, to, 0), o.distance); };
    return o.preset != 0 ? fits(o.preset) : fits(1) || fits(2);
}

void timeOne(Way& w) {
    const Clock::time_point t0 = Clock::now();
    const std::vector<Outcome> out = w.take();
    const Clock::time_point t1 = Clock::now();
    w.times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    for (std::size_t i = 0; i < out.size() && i < w.scenes.size(); ++i) {
        ++w.readings;
        w.good += out[i].valid;
        w.wrong += out[i].valid && !right(w.scenes[i], out[i], t0, t1);
    }
}

// The bytes that crossed every chip's line since its log was cleared.
long bytesOf(const Way& w) {
    long bytes = 0;
    for (const auto& c : w.chips) bytes += trafficOf(c->log()).bytes;
    return bytes;
}

void printRow(std::FILE* out, int n, const Way& w, Nanos older) {
    const Nanos med = median(w.times), worst = *std::max_element(w.times.begin(), w.times.end());
    std::fprintf(out, "%7d  %-40s %5zu %10.3f %10.3f %8.4f %9.1f %7ld %6ld\n", n, w.name.c_str(), w.times.size(),
                 med / 1e6, worst / 1e6, static_cast<double>(med) / static_cast<double>(older),
                 static_cast<double>(bytesOf(w)) / static_cast<double>(std::max(1L, w.readings)), w.good, w.wrong);
}

// The three ways for n sensors, brought up side by side, then called in turn `reps` times;
// false if a way did not come up or reported a wrong distance as good.
bool benchSize(std::FILE* out, int n, int reps, int& seed) {
    const bool lone = n == 1;
    std::vector<Way> ways;
    ways.emplace_back(lone ? "UltraSound::measureDistance" : "UltraSoundGroup::getDistance", n, seed);
    ways.emplace_back(lone ? "UltraSound::measure (deprecated)" : "UltraSoundGroup::measure (deprecated)", n, seed);
    ways.emplace_back(lone ? "ultrasound::Sensor::measure" : "ultrasound::Group::measure", n, seed);
    const BringUp ups[] = {lone ? BringUp(olderLone) : BringUp(olderGroup),
                           lone ? BringUp(deprecatedLone) : BringUp(deprecatedGroup),
                           lone ? BringUp(ownLone) : BringUp(ownGroup)};
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < ways.size(); ++k)
        threads.emplace_back([&w = ways[k], &up = ups[k]] { w.take = up(w.devices()); });
    for (auto& t : threads) t.join();
    for (Way& w : ways) {
        if (!w.take) {
            std::fprintf(out, "%7d  %-40s did not come up\n", n, w.name.c_str());
            return false;
        }
        w.take();  // warm-up
        for (auto& c : w.chips) c->clearLog();
    }
    for (int i = 0; i < reps; ++i)
        for (std::size_t k = 0; k < ways.size(); ++k) timeOne(ways[(k + static_cast<std::size_t>(i)) % ways.size()]);
    bool right = true;
    for (const Way& w : ways) {
        printRow(out, n, w, median(ways[0].times));
        right &= w.wrong == 0;
    }
    std::fflush(out);
    return right;
}

}  // namespace

bool benchApi(std::FILE* out, int reps, int groupReps) {
    std::fprintf(out, "\nthe library's own API beside the older calls: each way on chips of its own, called in turn\n");
    std::fprintf(out, "%-7s  %-40s %5s %10s %10s %8s %9s %7s %6s\n", "sensors", "call", "calls", "median ms",
                 "worst ms", "x older", "bytes/rd", "good", "wrong");
    int seed = 0;
    bool right = true;
    for (const int n : {1, 4, 16}) right &= benchSize(out, n, n == 1 ? reps : groupReps, seed);
    return right;
}

}  // namespace usbench
