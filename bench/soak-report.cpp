/*
 * Turns the record of a finished run into printed text and an exit status. report() drives it: the
 * table per sensor comes first, then the timing and resource figures, then the first stale and
 * first wrong reading of each sensor, and the verdict last. The record is only read, so the
 * printing order does not affect the outcome. failuresOf() alone decides between pass and fail,
 * except that a run stopped by a signal returns 1 whatever it found.
 */
#include "soak-report.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace ussoak {

namespace {

// Growth from the first to the last figure is held against this with a strict comparison: 256 KiB
// more still passes, 257 fails.
constexpr long kMemoryMarginKiB = 256;

// A row of the table: a figure per sensor and their total.
template <typename Get>
void row(const char* name, Get get) {
    long total = 0;
    std::printf("%-34s", name);
    for (std::size_t i = 0; i < kSensors; ++i) {
        const long v = get(i);
        total += v;
        std::printf(" %10ld", v);
    }
    std::printf(" %10ld\n", total);
}

void printTable(const RunRecord& run, const LinkDir& dir) {
    const auto& counts = run.counts;
    std::printf("\n%-34s", "");
    for (std::size_t i = 0; i < kSensors; ++i) std::printf(" %10s", ("sensor " + std::to_string(i)).c_str());
    std::printf(" %10s\n", "total");
    // The same index picks the name and the count, so kStatusNames and the status array must keep
    // one order. Index 0 must stay the good reading, as failuresOf() counts it from there.
    for (std::size_t s = 0; s < kStatusNames.size(); ++s)
        row(kStatusNames[s], [&](std::size_t i) { return counts[i].status[s]; });
    row("good, wrong: 0x00/0xFF flip", [&](std::size_t i) { return counts[i].wrongExplained; });
    row("good, wrong: stale (earlier reply)", [&](std::size_t i) { return counts[i].wrongStale; });
    row("good, wrong: anything else", [&](std::size_t i) { return counts[i].wrongOther; });
    row("good, wrong echo width/amplitude", [&](std::size_t i) { return counts[i].wrongEcho; });
    row("good, read outside its call", [&](std::size_t i) { return counts[i].wrongTime; });
    row("\"no object\" beyond its listening", [&](std::size_t i) { return counts[i].noObjectBeyond; });
    row("longest run of \"no object\"", [&](std::size_t i) { return counts[i].longestNoObject; });
    // Each log is read once and kept, because it serves twice: its returns fill a row here, and
    // its other lines are printed below the table.
    std::array<SimLog, kSensors> simLogs;
    for (std::size_t i = 0; i < kSensors; ++i) simLogs[i] = readSimLog(dir.log(i));
    row("unplugs (the simulator's returns)", [&](std::size_t i) { return simLogs[i].returns; });
    row("absences (line lost, reconnecting)", [&](std::size_t i) { return run.absences[i]; });
    row("returns", [&](std::size_t i) { return run.returns[i]; });
    for (std::size_t i = 0; i < kSensors; ++i)
        for (const std::string& l : simLogs[i].other) std::printf("simulator of chip %zu: %s\n", i, l.c_str());
    for (std::size_t i = 0; i < kSensors; ++i)
        if (!run.awayAtEnd[i].empty()) std::printf("sensor %zu: still away: %s\n", i, run.awayAtEnd[i].c_str());
}

void printFigures(const RunRecord& run, const LineCounter& lines) {
    const long cycles = run.groupCycles + run.partialCycles;
    const double runSeconds = seconds(run.runTime);
    const Resources& m = run.resources;
    // Both formats are fed the same arguments, so each must keep one double followed by one long
    // long.
    std::printf(run.lone ? "\nbring-up of the sensors, one after another: %.0f ms (Sensor::connect, timeout %lld ms); burned:"
                         : "\nbring-up of the group: %.0f ms (Group::connect, timeout %lld ms); burned:",
                ms(run.upTime), static_cast<long long>(kConnectTimeout.count()));
    for (bool b : run.burnedAtStart) std::printf(" %s", b ? "yes" : "no");
    std::printf("\ncycles: %ld (%ld with every sensor home, %ld with one or more away) in %.1f s\n", cycles,
                run.groupCycles, run.partialCycles, runSeconds);
    // The worst time comes from its own field because the histogram cannot give it: anything above
    // 1 s lands in the last bin, whose middle reads as 999.975 ms.
    std::printf("cycle time: median %.2f ms, 99th percentile %.2f ms, worst %.2f ms\n", run.cycleTimes.quantile(0.5),
                run.cycleTimes.quantile(0.99), run.worstMs);
    std::printf("cycle time with every sensor home: median %.2f ms, 99th percentile %.2f ms\n",
                run.cycleTimesHome.quantile(0.5), run.cycleTimesHome.quantile(0.99));
    // Without this test a run with no sensor away would show 0.00 ms, which is what quantile()
    // returns for an empty histogram.
    if (run.partialCycles)
        std::printf("cycle time of the others while a sensor was away: median %.2f ms, 99th percentile %.2f ms\n",
                    run.cycleTimesAway.quantile(0.5), run.cycleTimesAway.quantile(0.99));
    if (!run.absenceSeconds.empty()) {
        // Sorted as a copy, since the record is const. Of an even count the median is the upper
        // middle one: of 4 absences, the third shortest.
        std::vector<double> s = run.absenceSeconds;
        std::sort(s.begin(), s.end());
        std::printf("time away, from the loss to the return: median %.2f s, worst %.2f s (%zu returns)\n",
                    s[s.size() / 2], s.back(), s.size());
    }
    // A run that ended before its first cycle prints 0.0 instead of dividing by zero. For example,
    // 2 s of CPU over 10,000 cycles is 200 us per cycle.
    std::printf("CPU: %.1f us per cycle (all threads), %.2f %% of one core\n",
                cycles ? run.cpuSeconds / cycles * 1e6 : 0.0, 100.0 * run.cpuSeconds / runSeconds);
    // The peak is taken together with the end figure, so "at most" cannot print less than the end
    // when the last figure tops the recorded maximum.
    std::printf(
        "resident memory: %ld KiB at the start, %ld KiB halfway, %ld KiB at the end, %ld KiB at most (%ld samples)\n",
        m.memStart, m.memHalf, m.memEnd, std::max(m.memMax, m.memEnd), m.samples);
    // memWarm starts at -1 and stays negative until it has been taken; the growth since then has
    // no meaning before that.
    if (m.memWarm >= 0)
        std::printf("resident memory once every sensor had reconnected: %ld KiB; %+ld KiB from there to the end\n",
                    m.memWarm, m.memEnd - m.memWarm);
    std::printf("open descriptors: %d at the start, %d at the end, %d at most\n", m.fdStart, m.fdEnd,
                std::max(m.fdMax, m.fdEnd));
    std::printf("connected at the end:");
    for (bool c : run.connectedAtEnd) std::printf(" %s", c ? "yes" : "no");
    std::printf("\nlibrary lines: %ld (%ld errors), %.1f a second; most frequent:\n", lines.total(), lines.errors(),
                lines.total() / std::max(1e-9, runSeconds));
    for (const auto& [n, text] : lines.top(8)) std::printf("  %8ld  %s\n", n, text.c_str());
}

// What fails the run; none, it passes.
std::vector<std::string> failuresOf(const RunRecord& run, long wrongStale) {
    std::vector<std::string> failures;
    // wrongExplained is left out of these sums: a reading explained by a byte flip shows in the
    // table but does not fail the run. wrongStale arrives already summed, because report() prints
    // it too.
    long wrongOther = 0, wrongEcho = 0, wrongTime = 0, good = 0;
    for (const auto& c : run.counts) {
        wrongOther += c.wrongOther;
        wrongEcho += c.wrongEcho;
        wrongTime += c.wrongTime;
        good += c.status[0];
    }
    const Resources& m = run.resources;
    if (wrongOther) failures.push_back(std::to_string(wrongOther) + " good readings with a wrong distance");
    if (wrongStale) failures.push_back(std::to_string(wrongStale) + " good readings of an earlier reply (stale)");
    if (wrongEcho) failures.push_back(std::to_string(wrongEcho) + " good readings with a wrong echo");
    if (wrongTime) failures.push_back(std::to_string(wrongTime) + " good readings not read during their call");
    // With no good reading the four counts above have nothing to find, so a run that measured
    // nothing could otherwise pass.
    if (!good) failures.push_back("no good reading at all");
    // Judged per sensor, each adding its own failure. With kDeafReadings at 10, a longest run of 9
    // passes and one of 10 fails.
    for (std::size_t i = 0; i < run.counts.size(); ++i)
        if (run.counts[i].longestNoObject >= kDeafReadings)
            failures.push_back("sensor " + std::to_string(i) + " answered \"no object\" " +
                               std::to_string(run.counts[i].longestNoObject) +
                               " times in a row with an object in reach (a chip without its thresholds)");
    if (run.shortCycles)
        failures.push_back(std::to_string(run.shortCycles) + " cycles without a reading for every sensor");
    // No margin here, and the peak counts as well as the end: 12 descriptors at the start, 13 at
    // some sample and 12 at the end still fail. Memory below is judged by its end figure alone.
    if (std::max(m.fdMax, m.fdEnd) > m.fdStart) failures.push_back("descriptors grew");
    if (m.memEnd - m.memStart > kMemoryMarginKiB)
        failures.push_back("resident memory grew by " + std::to_string(m.memEnd - m.memStart) + " KiB");
    // settled starts out false, so whoever fills the record must set it, even when no sensor was
    // lost.
    if (!run.settled)
        failures.push_back("a lost sensor did not come back within " + std::to_string(kSettleLimit.count()) +
                           " s of the end");
    return failures;
}

// Prints one kept reading beside the span its scene allowed, so that the two distances can be
// compared. `kind` only words the line; w.what, when not empty, adds what the reading matched
// instead.
void tell(const RunRecord& run, std::size_t i, const char* kind, const Wrong& w) {
    const ultrasound::Reading& r = w.reading;
    std::printf("sensor %zu: first %s good reading, %.3f s into the run (its call began %.1f ms before it): "
                "preset %d, %.6f m, echo width %.0f us, amplitude %d; its preset's scene during the call %.6f",
                i, kind, seconds(r.time - run.runStart), ms(r.time - w.from), r.preset, r.distance, r.echoWidthUs,
                r.amplitude, w.scene.lo);
    // A span of a single value is printed as one figure, a wider one as a range.
    if (w.scene.hi != w.scene.lo) std::printf(" to %.6f", w.scene.hi);
    std::printf(" m%s%s\n", w.what.empty() ? "" : "; it reads as ", w.what.c_str());
}

}  // namespace

double Histogram::quantile(double q) const {
    if (count_ == 0) return 0;
    // The rank counts from 0 and is cut to a whole number: 100 samples at q = 0.99 give 98.01, so
    // 98, the 99th shortest.
    const long rank = static_cast<long>(q * static_cast<double>(count_ - 1));
    long seen = 0;
    // Stops at the first bin that takes the running count past the rank, so empty bins ahead of
    // the first sample are skipped even at rank 0. The answer is the bin's middle: bin 200 gives
    // 200.5 / 20 = 10.025 ms.
    for (std::size_t b = 0; b < kBins; ++b)
        if ((seen += bins_[b]) > rank) return (static_cast<double>(b) + 0.5) / kPerMs;
    // Not reached for q from 0 to 1, as the bins add up to count_ and the rank stays below it.
    return static_cast<double>(kBins) / kPerMs;
}

int report(const RunRecord& run, const LinkDir& dir, const LineCounter& lines) {
    printTable(run, dir);
    printFigures(run, lines);
    long wrongStale = 0;
    for (const auto& c : run.counts) wrongStale += c.wrongStale;
    const std::vector<std::string> failures = failuresOf(run, wrongStale);
    // 3 stale readings in 90 s make 2.00 a minute; the floor under the time keeps a run of no
    // length from dividing by zero.
    std::printf("stale good readings: %ld, %.2f a minute\n", wrongStale,
                wrongStale * 60.0 / std::max(1e-9, seconds(run.runTime)));
    for (std::size_t i = 0; i < kSensors; ++i) {
        if (run.counts[i].firstStale) tell(run, i, "stale", *run.counts[i].firstStale);
        if (run.counts[i].firstWrong) tell(run, i, "wrong", *run.counts[i].firstWrong);
    }
    // Tested ahead of the failures, so a stopped run neither passes nor lists what failed.
    if (run.stopped) {
        std::printf("\nresult: STOPPED by a signal after %.1f s\n", seconds(run.runTime));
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

}  // namespace ussoak
