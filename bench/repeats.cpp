#include "repeats.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "SimChip.h"
#include "clock.h"
#include "protocol.h"
#include "stats.h"
#include "ultrasound/ultrasound.h"

namespace usbench {

namespace {

using Nanos = usclock::Nanos;

struct RepeatCase {
    const char* name;
    int sensors;  // 1: a lone sensor's measure(); more: a group's
    bool moving;
    bool jitter;
};

ussim::ChipOptions sceneOf(const RepeatCase& c) {
    ussim::ChipOptions o;
    o.jitter = c.jitter;
    o.distance = {0.3, 0.6};
    // 0.7 m/s, within preset 1's 0.70 m: every extra burst is a confirmation, none a
    // preset-2 fallback.
    if (c.moving) o.sweep = ussim::Sweep{0.3, 0.65, 1.0, 0.0, 0.3};
    return o;
}

struct Tally {
    long readings = 0, good = 0, triggers = 0;
    std::vector<Nanos> times;
};

using Chips = std::vector<std::unique_ptr<ussim::SimChip>>;

void clearLogs(Chips& chips) {
    for (auto& chip : chips) chip->clearLog();
}

void count(Tally& t, const Chips& chips) {
    for (const auto& chip : chips)
        for (const auto& f : chip->frames()) t.triggers += usproto::isTrigger(f.code);
}

// A lone sensor's readings, timed one by one.
void readLone(Tally& t, const std::string& device, Chips& chips, int readings) {
    auto s = ultrasound::Sensor::connect(0, device);
    if (!s) return;
    clearLogs(chips);
    for (int i = 0; i < readings; ++i) {
        const Nanos t0 = usclock::now();
        const ultrasound::Reading r = s->measure();
        t.times.push_back(usclock::now() - t0);
        ++t.readings;
        t.good += r.valid();
    }
}

// A group's readings, timed a cycle at a time.
void readGroup(Tally& t, const std::vector<ultrasound::Member>& list, Chips& chips, int readings) {
    auto g = ultrasound::Group::connect(list);
    if (!g) return;
    clearLogs(chips);
    for (int i = 0; i < readings / static_cast<int>(list.size()); ++i) {
        const Nanos t0 = usclock::now();
        for (const auto& r : g->measure()) {
            ++t.readings;
            t.good += r.valid();
        }
        t.times.push_back(usclock::now() - t0);
    }
}

}  // namespace

void benchRepeats(std::FILE* out, int readings) {
    const RepeatCase cases[] = {
        {"lone sensor, still object", 1, false, true},
        {"lone sensor, moving object", 1, true, true},
        {"lone sensor, chip without jitter", 1, false, false},
        {"group of 4, still objects", 4, false, true},
        {"group of 4, moving objects", 4, true, true},
    };
    std::fprintf(out, "\n%-34s %8s %8s %13s %10s %10s\n", "repeats confirmed", "readings", "good", "extra bursts",
                 "per 1000", "median ms");
    for (const RepeatCase& c : cases) {
        Chips chips;
        std::vector<ultrasound::Member> list;
        for (int i = 0; i < c.sensors; ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>(sceneOf(c)));
            list.push_back({0, chips.back()->path()});
        }
        Tally t;
        if (c.sensors == 1)
            readLone(t, list[0].device, chips, readings);
        else
            readGroup(t, list, chips, readings);
        if (t.readings == 0) continue;
        count(t, chips);
        // Every reading fires one preset 1 burst; a preset 2 fallback or a confirmation
        // fires more. The scenes are within preset 1's reach, so each extra is a confirmation
        // (or, for the chip without jitter, a confirmation and then preset 2's two).
        const long extra = t.triggers - t.readings;
        std::fprintf(out, "%-34s %8ld %8ld %13ld %10.1f %10.3f\n", c.name, t.readings, t.good, extra,
                     1000.0 * static_cast<double>(extra) / static_cast<double>(t.readings), median(t.times) / 1e6);
    }
    std::fflush(out);
}

}  // namespace usbench
