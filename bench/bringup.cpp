#include "bringup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "SimChip.h"
#include "bare-loop.h"
#include "clock.h"
#include "lines.h"
#include "traffic.h"
#include "ultrasound/ultrasound.h"

namespace usbench {

namespace {

using ussim::ChipModel;
using ussim::ChipOptions;
using ussim::SimChip;
using Image = ChipModel::Eeprom;
using ultrasound::Error;
using ultrasound::Group;
using ultrasound::Sensor;

// In-process chips: the rows need a chip's stored EEPROM set and an unplug on cue,
// and their logs time each bring-up's frames on the simulated wire.
ChipOptions chipOptions(std::optional<Image> stored, std::function<void(const std::string&)> onReturn = {}) {
    ChipOptions o;
    o.turnaround = kTurnaround;
    o.distance = {0.3, 0.3};
    o.eeprom = stored;
    o.onReturn = std::move(onReturn);
    return o;
}

// The library's lines during a timed call: its [ERROR] lines, and when each sensor's
// bring-up began (its "dev_name: DEV" line, printed as it opens the port).
class Lines {
public:
    void clear() {
        std::lock_guard lock(mu_);
        errors_ = 0;
        began_.clear();
    }
    void take(const ultrasound::LogLine& line) {
        const Nanos t = usclock::now();
        std::lock_guard lock(mu_);
        if (line.level == ultrasound::LogLevel::Error) ++errors_;
        if (line.text.starts_with("dev_name: ")) began_.emplace(std::string(line.device), t);  // the first one
    }
    int errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }
    std::optional<Nanos> began(const std::string& device) const {
        std::lock_guard lock(mu_);
        const auto it = began_.find(device);
        if (it == began_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;
    int errors_ = 0;
    std::map<std::string, Nanos> began_;
};

Lines gLines;

// A chip whose wire a bring-up is timed on, and the device the sensor names it by.
struct Watched {
    SimChip* chip;
    std::string device;
};
Watched watch(SimChip& chip) { return {&chip, chip.path()}; }

struct Sample {
    Nanos t0 = 0, t1 = 0;
    std::vector<Traffic> chips;  // one per chip brought up
    int errorLines = 0;          // the library's [ERROR] lines during the call
    Nanos wall() const { return t1 - t0; }
    // The chip whose last byte came last: the one the call waited for.
    const Traffic& last() const {
        return *std::max_element(chips.begin(), chips.end(),
                                 [](const Traffic& a, const Traffic& b) { return a.lastEnd < b.lastEnd; });
    }
};

struct Row {
    std::string name;
    std::vector<Sample> samples;
    int failed = 0;
    std::string failure;  // the first failure's message

    std::vector<Nanos> walls() const {
        std::vector<Nanos> w;
        for (const Sample& s : samples) w.push_back(s.wall());
        std::sort(w.begin(), w.end());
        return w;
    }
    const Sample& medianSample() const {
        std::vector<const Sample*> by;
        for (const Sample& s : samples) by.push_back(&s);
        std::sort(by.begin(), by.end(), [](const Sample* a, const Sample* b) { return a->wall() < b->wall(); });
        return *by[by.size() / 2];
    }
    Nanos median() const { return samples.empty() ? 0 : medianSample().wall(); }
};

// Times one bring-up; `bringUp(Error*)` returns what it brought up (or
// false), which is released after the clock has stopped.
template <typename F>
void timeOne(Row& row, const std::vector<Watched>& watched, F bringUp) {
    for (const Watched& w : watched) w.chip->clearLog();
    Error error;
    gLines.clear();
    const Nanos t0 = usclock::now();
    auto up = bringUp(&error);
    const Nanos t1 = usclock::now();
    Sample s{t0, t1, {}, gLines.errors()};
    if (!up) {
        if (row.failed++ == 0) row.failure = error.message;
        return;
    }
    for (const Watched& w : watched) {
        Traffic t = trafficOf(w.chip->log());
        t.began = gLines.began(w.device).value_or(t0);
        s.chips.push_back(t);
    }
    row.samples.push_back(std::move(s));
}

// Nearest rank: of 10, the 9th.
Nanos percentile(const std::vector<Nanos>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()) - 1e-9));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

class Table {
public:
    explicit Table(std::FILE* out) : out_(out) {}

    void header() const {
        std::fprintf(out_, "\n%-50s %4s %9s %9s %9s %9s %8s %6s %5s %6s %4s %6s\n", "bring-up", "reps", "median ms",
                     "min ms", "p90 ms", "max ms", "x conf.", "frames", "reads", "writes", "burn", "errors");
        std::fflush(out_);
    }

    // The first row is the configured chip's: every row's median against it.
    void print(Row row) {
        if (row.samples.empty()) {
            std::fprintf(out_, "%-50s    0   (every bring-up failed: %s)\n", row.name.c_str(), row.failure.c_str());
            std::fflush(out_);
            rows_.push_back(std::move(row));
            return;
        }
        const std::vector<Nanos> w = row.walls();
        if (!baseline_) baseline_ = row.median();
        const Sample& med = row.medianSample();
        const Traffic& t = med.last();
        bool steady = true;  // the same frames every time, on every chip
        int errors = 0;
        for (const Sample& s : row.samples) {
            errors += s.errorLines;
            for (const Traffic& c : s.chips) steady &= c.sameFrames(t);
        }
        std::fprintf(out_, "%-50s %4zu %9.3f %9.3f %9.3f %9.3f %8.2f %5d%s %5d %6d %4s %6d\n", row.name.c_str(),
                     w.size(), row.median() / 1e6, w.front() / 1e6, percentile(w, 0.9) / 1e6, w.back() / 1e6,
                     static_cast<double>(row.median()) / static_cast<double>(*baseline_), t.frames, steady ? " " : "*",
                     t.reads, t.writes, t.burned ? "yes" : "no", errors);
        if (row.failed > 0)
            std::fprintf(out_, "  %d more failed (left out): %s\n", row.failed, row.failure.c_str());
        std::fflush(out_);
        rows_.push_back(std::move(row));
    }

    // The median bring-up of each row, taken apart on the wire of the chip it waited
    // for longest: the parts add up to its wall time.
    void profile() const {
        std::fprintf(out_, "\n%-50s %9s %9s %9s %9s %9s %9s\n", "where the median bring-up's time goes (ms)", "start",
                     "open", "wire", "chip", "host", "tail");
        for (const Row& r : rows_) {
            if (r.samples.empty()) continue;
            const Sample& s = r.medianSample();
            const Traffic& t = s.last();
            const Nanos span = t.lastEnd - t.firstStart;
            std::fprintf(out_, "%-50s %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n", r.name.c_str(), (t.began - s.t0) / 1e6,
                         (t.firstStart - t.began) / 1e6, t.busy / 1e6, t.turnaround / 1e6,
                         (span - t.busy - t.turnaround) / 1e6, (s.t1 - t.lastEnd) / 1e6);
        }
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    std::optional<Nanos> baseline_;
    std::vector<Row> rows_;
};

// A stable name for a chip that moves to a new terminal, as a udev rule gives an adapter.
class Symlink {
public:
    Symlink() {
        char dir[] = "/tmp/ultrasound-bench-XXXXXX";
        if (mkdtemp(dir) != nullptr) dir_ = dir;
        path_ = dir_ + "/sensor";
    }
    ~Symlink() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    Symlink(const Symlink&) = delete;
    Symlink& operator=(const Symlink&) = delete;

    const std::string& path() const { return path_; }
    // Replaced in one step: the library never finds the name missing.
    void pointAt(const std::string& target) const {
        const std::string next = path_ + ".next";
        unlink(next.c_str());
        if (symlink(target.c_str(), next.c_str()) != 0 || rename(next.c_str(), path_.c_str()) != 0)
            std::fprintf(stderr, "warning: cannot point %s at %s\n", path_.c_str(), target.c_str());
    }

private:
    std::string dir_, path_;
};

constexpr Nanos kBackWithin = 2'000 * usclock::kMs;

// Unplugs the chip and waits until it is back on a new terminal (and told its owner).
bool unplugAndWait(SimChip& chip) {
    const std::string old = chip.path();
    chip.unplug(0.0);
    if (chip.waitForNewPath(old, kBackWithin)) return true;
    std::fprintf(stderr, "warning: the chip did not come back after its unplug\n");
    return false;
}

// The bring-ups every row makes: checked (the default) or the older frames (Always).
struct Ways {
    ultrasound::Options verified, always;
    Ways() {
        verified.timeout = std::chrono::milliseconds(5000);
        always = verified;
        always.burn = ultrasound::Burn::Always;
    }
};

auto connectTo(const std::string& path, const ultrasound::Options& o) {
    return [&o, path](Error* e) { return Sensor::connect(0, path, o, e); };
}

// What a configured chip holds: the image this sensor's first bring-up burns.
std::optional<Image> configuredImage(const Ways& ways) {
    SimChip seed(chipOptions(std::nullopt));
    Error e;
    const auto s = Sensor::connect(0, seed.path(), ways.verified, &e);
    if (!s || !s->burned()) {
        std::fprintf(stderr, "bring-up table: a fresh chip's bring-up failed: %s\n", e.message.c_str());
        return std::nullopt;
    }
    return seed.storedEeprom();
}

// A lone sensor's bring-up on a chip in each state it may be found in.
void chipStateRows(Table& table, const BringUpCounts& n, const Ways& ways, const Image& image) {
    // The thresholds are not kept in the EEPROM: the warm-up writes them once.
    SimChip configured(chipOptions(image));
    (void)Sensor::connect(0, configured.path(), ways.verified);
    Row row{"Sensor::connect, configured chip", {}, 0, {}};
    for (int i = 0; i < n.reps; ++i) timeOne(row, {watch(configured)}, connectTo(configured.path(), ways.verified));
    table.print(std::move(row));

    row = Row{"Sensor::connect, chip that lost power", {}, 0, {}};
    for (int i = 0; i < n.reps; ++i) {
        SimChip chip(chipOptions(image));
        timeOne(row, {watch(chip)}, connectTo(chip.path(), ways.verified));
    }
    table.print(std::move(row));

    row = Row{"Sensor::connect, fresh chip", {}, 0, {}};
    for (int i = 0; i < n.burningReps; ++i) {
        SimChip chip(chipOptions(std::nullopt));
        timeOne(row, {watch(chip)}, connectTo(chip.path(), ways.verified));
    }
    table.print(std::move(row));

    row = Row{"Sensor::connect, Always, configured chip", {}, 0, {}};
    for (int i = 0; i < n.burningReps; ++i)
        timeOne(row, {watch(configured)}, connectTo(configured.path(), ways.always));
    table.print(std::move(row));
}

// An application finds the line lost, and calls reconnect once the adapter is back.
void reconnectRow(Table& table, const BringUpCounts& n, const Ways& ways, const Image& image) {
    const Symlink link;
    SimChip chip(chipOptions(image, [&link](const std::string& path) { link.pointAt(path); }));
    link.pointAt(chip.path());
    const auto sensor = Sensor::connect(0, link.path(), ways.verified);
    Row row{"reconnect after an unplug, by its symlink", {}, 0, {}};
    for (int i = 0; sensor && i < n.reps && unplugAndWait(chip); ++i) {
        if (sensor->measure().status != ultrasound::Status::LineLost)
            std::fprintf(stderr, "warning: the unplug did not show as a lost line\n");
        timeOne(row, {{&chip, link.path()}}, [&](Error* e) { return sensor->reconnect(ways.verified, e); });
    }
    table.print(std::move(row));
}

// Without a stable name: the lost sensor is let go, and a new one opens the new terminal.
void newTerminalRow(Table& table, const BringUpCounts& n, const Ways& ways, const Image& image) {
    SimChip chip(chipOptions(image));
    std::unique_ptr<Sensor> held = Sensor::connect(0, chip.path(), ways.verified);
    Row row{"connect on its new terminal after an unplug", {}, 0, {}};
    for (int i = 0; i < n.reps && unplugAndWait(chip); ++i) {
        held.reset();
        timeOne(row, {watch(chip)}, [&](Error* e) {
            held = Sensor::connect(0, chip.path(), ways.verified, e);
            return held != nullptr;
        });
    }
    table.print(std::move(row));
}

// Groups of each size on configured chips, the largest's first members shared by all.
void groupRows(Table& table, const BringUpCounts& n, const Ways& ways, const Image& image) {
    if (n.groupSizes.empty()) return;
    const int most = *std::max_element(n.groupSizes.begin(), n.groupSizes.end());
    std::vector<std::unique_ptr<SimChip>> chips;
    for (int i = 0; i < most; ++i) chips.push_back(std::make_unique<SimChip>(chipOptions(image)));
    auto membersOf = [&](int k) {
        std::vector<ultrasound::Member> list;
        for (int i = 0; i < k; ++i) list.push_back({0, chips[static_cast<std::size_t>(i)]->path()});
        return list;
    };
    (void)Group::connect(membersOf(most), ways.verified);  // the thresholds, once
    for (int k : n.groupSizes) {
        const std::vector<ultrasound::Member> list = membersOf(k);
        std::vector<Watched> used;
        for (int i = 0; i < k; ++i) used.push_back(watch(*chips[static_cast<std::size_t>(i)]));
        Row row{"Group::connect, " + std::to_string(k) + " configured chip" + (k == 1 ? "" : "s"), {}, 0, {}};
        for (int i = 0; i < n.reps; ++i)
            timeOne(row, used, [&](Error* e) { return Group::connect(list, ways.verified, e); });
        table.print(std::move(row));
    }
}

}  // namespace

void benchBringUp(std::FILE* out, const BringUpCounts& n) {
    const LinesTo lines([](const ultrasound::LogLine& line) { gLines.take(line); });
    const Ways ways;
    const std::optional<Image> image = configuredImage(ways);
    if (!image) return;
    Table table(out);
    table.header();
    chipStateRows(table, n, ways, *image);
    reconnectRow(table, n, ways, *image);
    newTerminalRow(table, n, ways, *image);
    groupRows(table, n, ways, *image);
    table.profile();
}

}  // namespace usbench
