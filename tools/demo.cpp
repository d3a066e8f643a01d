// The demo: simulated chips with moving objects, brought up and measured as a
// group through the library's connect(), all at once.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Ring.h"
#include "SimChip.h"
#include "firing.h"
#include "report.h"
#include "streams.h"
#include "tool.h"

namespace ustool {

namespace {

using Clock = std::chrono::steady_clock;

// Distance that fills the bar. The sweep's far end, 2.4 m, gives 2.4 / 3.0 * 36 = 28.8, so 29
// cells.
constexpr double kBarRangeM = 3.0;
constexpr int kBarWidth = 36;

std::string bar(double metres) {
    // The clamp keeps the bar at its fixed width for any distance: 1.5 m fills 18 cells, while 3.2
    // m would round to 38 and is cut to 36.
    const int filled = std::clamp(static_cast<int>(std::lround(metres / kBarRangeM * kBarWidth)), 0, kBarWidth);
    std::string s;
    // Both characters take several bytes in UTF-8, so the string is longer than the 36 columns it
    // fills and a printf width would not align it.
    for (int i = 0; i < kBarWidth; ++i) s += i < filled ? "\u2588" : "\u00b7";
    return s;
}

struct Stats {
    long cycles = 0;
    double totalMs = 0, worstMs = 0;
    // Indexed like the device list, as are the ghosts and the readings of a cycle.
    std::vector<long> valid;
    std::vector<long> ghosts;  // on a ring: valid readings that are not the sensor's own object
    int outputFailure = 0;  // errno of a write to the output that failed, which ends the run
};

using Devices = std::vector<ultrasound::Member>;

// Objects sweep between 0.25 m and 2.4 m at different paces: beyond preset 1's reach
// (0.70 m) its retry with preset 2 takes over, and beyond that one's (1.40 m or 2.10 m,
// by position) the chip hears no echo.
std::vector<std::unique_ptr<ussim::SimChip>> startChips(int sensors, Devices& list) {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    for (int i = 0; i < sensors; ++i) {
        ussim::ChipOptions o;
        o.name = "sim " + std::to_string(i);
        // Each sensor gets its own pace and starting point: with four they are 5.0, 6.7, 8.4 and
        // 10.1, starting at 0, 0.25, 0.5 and 0.75. The cast matters, as integer division would
        // give 0 for each.
        o.sweep = ussim::Sweep{0.25, 2.4, 5.0 + 1.7 * i, static_cast<double>(i) / sensors};
        chips.push_back(std::make_unique<ussim::SimChip>(o));
        // Positions repeat after four sensors, so sensor 5 has position 1. Chips and list entries
        // are added in step, and the same index serves for both from here on.
        list.push_back({i % 4, chips.back()->path()});
    }
    return chips;
}

// A ring facing outward, each chip with its own still object, neighbours less than a
// quarter turn apart hearing each other's bursts: ultrasound-sim --ring's layout.
std::vector<std::unique_ptr<ussim::SimChip>> startRing(const ussim::RingLayout& ring, Devices& list) {
    // One Air is shared by all the chips, which is how a burst from one reaches another. Its paths
    // are added before a chip can use it.
    auto air = std::make_shared<ussim::Air>();
    for (const auto& p : ring.paths) air->addPath(p);
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    for (std::size_t i = 0; i < ring.chips.size(); ++i) {
        ussim::ChipOptions o;
        o.name = "sim " + std::to_string(i);
        // One distance for each preset; ghostOf() looks them up by preset number less one.
        o.distance = {ring.chips[i].distance[0], ring.chips[i].distance[1]};
        o.air = air;
        o.airIndex = static_cast<int>(i);
        o.seed = 1 + i;  // each its own jitter, as ultrasound-sim -n gives
        chips.push_back(std::make_unique<ussim::SimChip>(o));
        list.push_back({0, chips.back()->path()});
    }
    return chips;
}

// A valid reading that is not the ring chip's own object: a neighbour's echo.
bool ghostOf(const ussim::RingLayout* ring, std::size_t i, const ultrasound::Reading& r) {
    // Without a ring there is no fixed object to compare with. The validity test also comes before
    // the preset is used as an index.
    if (!ring || !r.valid()) return false;
    // Anything over 2 mm off counts as an echo from elsewhere: with the object at 0.500 m, 0.501 m
    // is the sensor's own and 0.503 m a ghost.
    return std::abs(r.distance - ring->chips[i].distance[static_cast<std::size_t>(r.preset - 1)]) > 0.002;
}

// A live view on a terminal: the lines of the last one redrawn in place.
class LiveView {
public:
    LiveView(std::FILE* out, const Devices& list, const std::vector<ultrasound::Reach>& reach)
        : out_(out), list_(list), reach_(reach) {}
    void show(double t, long cycles, double ms, const std::vector<ultrasound::Reading>& r) {
        const int sensors = static_cast<int>(list_.size());
        // Moves the cursor up over the last view, one heading and one line per sensor, so 5 lines
        // for four sensors. The first view skips this, or it would overwrite what stood above.
        // Other output between two views would shift the redraw.
        if (drawn_) std::fprintf(out_, "\x1b[%dA", sensors + 1);
        std::fprintf(out_, "\x1b[2K  t = %6.1f s   cycle %6ld   last cycle %5.1f ms\n", t, cycles, ms);
        for (int i = 0; i < sensors; ++i) {
            // A measured reading shows its distance and status even when it is not valid.
            // Otherwise a blank of 9 columns, as wide as "%7.3f m", keeps the bars in line.
            if (r[i].measured())
                std::fprintf(out_, "\x1b[2K  sensor %d (position %d)  %7.3f m  %s  %s\n", i, list_[i].position,
                             r[i].distance, bar(r[i].distance).c_str(), statusWord(r[i].status));
            else
                std::fprintf(out_, "\x1b[2K  sensor %d (position %d)  %9s  %s  %s\n", i, list_[i].position, "",
                             bar(0).c_str(), statusText(r[i], reach_[i]).c_str());
        }
        drawn_ = true;
    }

private:
    std::FILE* out_;
    // Only references are kept, so the list and the reach must outlive the view, as they do in
    // measureCycles().
    const Devices& list_;
    const std::vector<ultrasound::Reach>& reach_;
    bool drawn_ = false;
};

// Elsewhere: a line of its own each time.
void showLine(std::FILE* out, double t, const std::vector<ultrasound::Reading>& r,
              const std::vector<ultrasound::Reach>& reach) {
    std::fprintf(out, "t=%.1fs", t);
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i].valid()) std::fprintf(out, "  s%zu %.3f m", i, r[i].distance);
        else std::fprintf(out, "  s%zu %s", i, statusText(r[i], reach[i]).c_str());
    }
    std::fprintf(out, "\n");
}

// Cycles until `seconds` (0: until a signal), shown every 100 ms on a terminal, every 500 ms elsewhere.
Stats measureCycles(ultrasound::Group& group, const Devices& list, double seconds, std::FILE* out,
                    const ussim::RingLayout* ring) {
    const bool terminal = isatty(fileno(out)) == 1;
    const std::size_t sensors = list.size();
    const std::vector<ultrasound::Reach> reach = group.reach();
    LiveView live(out, list, reach);
    Stats stats;
    stats.valid.assign(sensors, 0);
    stats.ghosts.assign(sensors, 0);
    const auto start = Clock::now();
    // Due at once, so the first cycle is shown without waiting.
    auto nextShow = start;
    // The signal flag and the time are looked at between cycles, so a cycle that has begun is
    // finished and the run may pass `seconds` by up to one cycle.
    while (!gStop) {
        const auto t0 = Clock::now();
        if (seconds > 0 && t0 - start >= std::chrono::duration<double>(seconds)) break;
        const std::vector<ultrasound::Reading> r = group.measure();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++stats.cycles;
        stats.totalMs += ms;
        stats.worstMs = std::max(stats.worstMs, ms);
        for (std::size_t i = 0; i < sensors; ++i) {
            // Counted before the display check below, so cycles that are not shown still enter the
            // summary.
            stats.valid[i] += r[i].valid();
            stats.ghosts[i] += ghostOf(ring, i, r[i]);
        }

        const auto now = Clock::now();
        if (now < nextShow) continue;
        // Cleared so that a value left by an earlier call is not taken for the cause of a failed
        // write; if the write sets none, EIO stands in.
        errno = 0;
        // Counted from now and not from the last due time, so a slow cycle is not followed by a
        // burst of catching up.
        nextShow = now + (terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500));
        const double t = std::chrono::duration<double>(now - start).count();
        if (terminal)
            live.show(t, stats.cycles, ms, r);
        else
            showLine(out, t, r, reach);
        // Output is buffered, so a failure may surface only at the flush; ferror() also catches
        // one from an earlier print.
        if (std::fflush(out) != 0 || std::ferror(out)) {
            stats.outputFailure = errno != 0 ? errno : EIO;
            break;
        }
    }
    return stats;
}

void printSummary(std::FILE* out, const Stats& stats, bool ring) {
    std::fprintf(out, "\nsummary: %ld cycles", stats.cycles);
    // A signal can stop the run before its first cycle, and the mean would then divide by zero.
    if (stats.cycles > 0)
        std::fprintf(out, ", mean cycle %.2f ms, worst %.2f ms", stats.totalMs / stats.cycles, stats.worstMs);
    std::fprintf(out, "\n");
    long ghosts = 0;
    for (std::size_t i = 0; i < stats.valid.size(); ++i) {
        std::fprintf(out, "  sensor %zu: %ld of %ld readings valid", i, stats.valid[i], stats.cycles);
        if (ring) std::fprintf(out, ", %ld of them a neighbour's echo", stats.ghosts[i]);
        std::fprintf(out, "\n");
        ghosts += stats.ghosts[i];
    }
    if (ring)
        std::fprintf(out, "ghosts: %ld valid readings were a neighbour's echo, not the sensor's own object%s\n", ghosts,
                     ghosts > 0 ? " (try --firing ring)" : "");
    std::fflush(out);
}

class Demo : public Command {
public:
    CLI::App* add(CLI::App& app, uscli::Arguments& args) override {
        auto* demo = app.add_subcommand("demo", "bring up simulated sensors with moving objects and watch them live");
        args.takes(demo->add_option("-n,--sensors", sensors_, "number of simulated sensors (default 4)")->type_name("N"),
                   "demo", "a whole number from 1 to 16", [](const std::string& v) { return uscli::wholeNumberIn(v, 1, 16); });
        args.takes(demo->add_option("--seconds", seconds_, "stop after this long (default: at Ctrl-C)")->type_name("S"),
                   "demo", "a number of seconds from 0 up", [](const std::string& v) { return uscli::numberIn(v, 0, 1e9); });
        demo->add_flag("--ring", ring_,
                       "the sensors in a ring facing outward, each with a still object, neighbours less than a quarter "
                       "turn apart hearing each other (as ultrasound-sim --ring): watch the ghosts of --firing staggered "
                       "and their end with --firing ring");
        addFiringOption(demo, firingText_, args, "demo");
        demo->add_flag("-v,--verbose", verbose_, "show the library's lines");
        return demo;
    }
    int run() override;

private:
    // The firing depends on the number of sensors as well as on its own text, so it is worked out
    // once both options are known.
    void check() override { firing_ = firingFor(firingText_, static_cast<std::size_t>(sensors_)); }

    int sensors_ = 4;
    double seconds_ = 0;
    bool verbose_ = false;
    bool ring_ = false;
    std::string firingText_ = "staggered";
    FiringChoice firing_;
};

int Demo::run() {
    LibraryLines lines(verbose_ ? Verbosity::Verbose : Verbosity::Quiet, sensors_);
    Devices list;
    const std::optional<ussim::RingLayout> ring =
        ring_ ? std::optional(ussim::ringLayout(sensors_)) : std::nullopt;
    // Fills `list` as well, which connect() needs. The chips are declared before the group, so
    // they are destroyed after it and the group never outlives the devices behind its paths.
    const std::vector<std::unique_ptr<ussim::SimChip>> chips = ring ? startRing(*ring, list) : startChips(sensors_, list);
    if (stderrIsTerminal())
        std::fprintf(stderr, "demo: %d simulated sensors, brought up together in about 1.2 s\n", sensors_);
    stopOnSignals();  // Ctrl-C during the bring-up as well
    ultrasound::Error error;
    const std::unique_ptr<ultrasound::Group> group =
        ultrasound::Group::connect(list, bringUpOptions(5.0, ultrasound::Burn::IfChanged), &error);
    lines.bringUpEnded(group ? nullptr : &error);
    // Tested before the group itself: after a signal, connect() may have failed or may just have
    // finished, and both end as a signal does.
    if (gStop) return endedBySignal("demo: " + (group ? std::string("bring-up cancelled") : error.message));
    if (!group) {
        std::fprintf(stderr, "demo: %s\n", error.message.c_str());
        return 1;
    }
    group->setFiring(firing_.firing, firing_.sets);  // checked with the command line
    if (stderrIsTerminal()) std::fprintf(stderr, "demo: firing %s (%s)\n", firingText_.c_str(), setsText(group->firingSets()).c_str());
    // A null ring turns off the ghost count.
    const Stats stats = measureCycles(*group, list, seconds_, stdout, ring ? &*ring : nullptr);
    // No summary after a failed write, since it would go to the same output.
    if (stats.outputFailure != 0) return outputEnded(stats.outputFailure);
    printSummary(stdout, stats, ring.has_value());
    return 0;
}

}  // namespace

std::unique_ptr<Command> demoCommand() { return std::make_unique<Demo>(); }

}  // namespace ustool
