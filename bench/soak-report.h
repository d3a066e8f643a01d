// What a soak run saw, and the summary that tells it and decides the run.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "line-counter.h"
#include "soak-check.h"
#include "soak-chips.h"

namespace ussoak {

// Cycle times in 50 us bins up to 1 s, the rest in the last: fixed memory, however long the run.
class Histogram {
public:
    Histogram() : bins_(kBins, 0) {}
    void add(double ms) {
        const auto bin = static_cast<std::size_t>(std::clamp(ms * kPerMs, 0.0, static_cast<double>(kBins - 1)));
        ++bins_[bin];
        ++count_;
    }
    double quantile(double q) const;

private:
    static constexpr double kPerMs = 20;
    static constexpr std::size_t kBins = 20'000;
    std::vector<unsigned> bins_;
    long count_ = 0;
};

// The process's memory and descriptors over the run.
struct Resources {
    long memStart = 0, memEnd = 0, memMax = 0;
    // memWarm: once every sensor has come back at least once, a reconnecting thread's
    // stack and the library's reconnect path are in memory; growth after that is what a
    // leak shows.
    long memHalf = -1, memWarm = -1;
    int fdStart = 0, fdEnd = 0, fdMax = 0;
    long samples = 0;
};

// The run's limits: the group's bring-up, and how long lost sensors have to return at the end.
constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr auto kSettleLimit = std::chrono::seconds(15);
// How often a lost member is tried again.
constexpr std::chrono::milliseconds kRetryEvery{1000};
// A run of "no object" readings this long is no fault on the line: a second of cycles.
constexpr long kDeafReadings = 10;

struct RunRecord {
    Clock::duration upTime{};
    std::array<bool, kSensors> burnedAtStart{}, connectedAtEnd{};
    std::array<std::string, kSensors> awayAtEnd;  // why each sensor still away was; empty if home
    std::array<SensorCounts, kSensors> counts;
    long groupCycles = 0, partialCycles = 0, shortCycles = 0;  // short: not a reading per sensor
    Histogram cycleTimes;
    Histogram cycleTimesAway, cycleTimesHome;  // with a member away, and with every one home
    double worstMs = 0;
    // Each member's absences (taken out of the cycle, reconnecting in the background)
    // and returns, and how long each absence that ended lasted.
    std::array<long, kSensors> absences{}, returns{};
    std::vector<double> absenceSeconds;
    Resources resources;
    Clock::time_point runStart{};
    Clock::duration runTime{};
    double cpuSeconds = 0;
    bool settled = false;  // every lost sensor back by the end
    bool stopped = false;  // by a signal
    bool lone = false;     // lone sensors measured in turn, not a group
};

// Prints the summary; returns the exit status: 0 PASS, 1 FAIL or stopped by a signal.
int report(const RunRecord& run, const LinkDir& dir, const LineCounter& lines);

}  // namespace ussoak
