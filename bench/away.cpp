/*
 * Times whole measure() calls on three groups of simulated chips and prints one table row for
 * each. One group of eight loses one chip, one of seven keeps all its chips, and one of four loses
 * all. The seven are the yardstick: the eight with one away have as many chips left, so the ratio
 * of the medians shows what the absent member costs. The unplugs must come after all three groups
 * have connected and before the untimed calls.
 */
#include "away.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SimChip.h"
#include "clock.h"
#include "ultrasound/ultrasound.h"

namespace usbench {

namespace {

using Nanos = usclock::Nanos;
using ultrasound::Group;

struct Chips {
    std::vector<std::unique_ptr<ussim::SimChip>> sims;
    std::vector<ultrasound::Member> list;
    explicit Chips(int n) {
        for (int i = 0; i < n; ++i) {
            ussim::ChipOptions o;
            o.distance = {0.3, 0.3};
            sims.push_back(std::make_unique<ussim::SimChip>(o));
            list.push_back({0, sims.back()->path()});
        }
    }
};

// Returns null after printing the error to stderr; benchAway then leaves without printing a table.
std::unique_ptr<Group> connectAll(const Chips& chips) {
    ultrasound::Options o;
    o.autoReconnect = true;
    ultrasound::Error e;
    auto g = Group::connect(chips.list, o, &e);
    if (!g) std::fprintf(stderr, "away table: a group did not come up: %s\n", e.message.c_str());
    return g;
}

// User plus system time of the whole process in microseconds, so work on other threads during the
// interval is counted too.
double cpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

struct Times {
    double median = 0, p90 = 0, cpuPerCall = 0;  // ms, ms, us
};

// Needs reps of at least 1, since the sorted times are indexed unconditionally. With 10 reps the
// median is element 5 and the p90 element 9, the slowest.
Times cycles(Group& g, int reps) {
    std::vector<Nanos> t;
    const double cpu0 = cpuUs();
    for (int i = 0; i < reps; ++i) {
        const Nanos a = usclock::now();
        g.measure();
        t.push_back(usclock::now() - a);
    }
    const double cpu = cpuUs() - cpu0;
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2] / 1e6, t[t.size() * 9 / 10] / 1e6, cpu / reps};
}

}  // namespace

void benchAway(std::FILE* out, int reps) {
    // Declared before the groups, so the groups are destroyed first, while their chips still
    // exist.
    Chips eight(8), seven(7), four(4);
    auto withOneAway = connectAll(eight), allHome = connectAll(seven), allAway = connectAll(four);
    if (!withOneAway || !allHome || !allAway) return;
    eight.sims.back()->unplug(3600);  // away for the whole table
    for (auto& s : four.sims) s->unplug(3600);
    withOneAway->measure();  // finds the lines lost
    allAway->measure();
    cycles(*withOneAway, 5);  // warm
    cycles(*allHome, 5);
    const Times one = cycles(*withOneAway, reps), none = cycles(*allHome, reps), all = cycles(*allAway, reps * 10);

    std::fprintf(out, "\ngroup cycle while members are away (Group::connect, autoReconnect)  reps %d\n", reps);
    std::fprintf(out, "%-44s %10s %10s %12s\n", "", "median ms", "p90 ms", "x 7 at home");
    std::fprintf(out, "%-44s %10.3f %10.3f %12.4f\n", "8 sensors, 1 away", one.median, one.p90, one.median / none.median);
    std::fprintf(out, "%-44s %10.3f %10.3f %12.4f\n", "7 sensors, every one at home", none.median, none.p90, 1.0);
    std::fprintf(out, "%-44s %10.4f %10.4f   CPU %.1f us a call (the process)\n", "4 sensors, every one away",
                 all.median, all.p90, all.cpuPerCall);
}

}  // namespace usbench
