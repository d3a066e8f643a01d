// ultrasound group --firing: which chips hear their bursts and result requests in what
// order, seen in each simulated chip's own log, and the values the option refuses. The
// tool and each ultrasound-sim run as separate processes.
//
// Every preset-1 object is inside 0.70 m and every preset-2 object inside 1.40 m, the
// shortest reach of any position, so each chip hears its own whether it stops listening
// at the end of its listening time or not.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "protocol.h"
#include "support.h"
#include "tool_support.h"
#include "ultrasound/ultrasound.h"

using ustest::lines;
using ustool::commandFor;
using ustool::countOf;
using ustool::tool;
using ustool::Watched;

namespace {

// What a chip heard, from its --verbose lines: "chip N: 123us rx 55 00 01 FE".
enum class Kind { P1, P2, Result, Other };
struct Heard {
    std::size_t chip;
    Kind kind;
    long long us;
};
struct Sent {
    std::size_t chip;
    Kind kind;
    bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) {
    const char* k[] = {"P1", "P2", "R", "other"};
    *os << k[static_cast<int>(s.kind)] << s.chip;
}
constexpr Sent P1(std::size_t c) {
    return {c, Kind::P1};
}
constexpr Sent P2(std::size_t c) {
    return {c, Kind::P2};
}
constexpr Sent R(std::size_t c) {
    return {c, Kind::Result};
}

// One simulated chip in a process of its own, with its own scene, logging each frame it
// hears (with the time its first byte was on the wire) to a file of the test's.
class LoggedChip {
public:
    LoggedChip(std::size_t number, std::optional<double> preset1, double preset2) : number_(number) {
        char name[] = "/tmp/ultrasound-firing-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        log_ = name;
        char d2[32];
        std::snprintf(d2, sizeof d2, "%g", preset2);
        std::string d1 = "none";
        if (preset1) {
            char b[32];
            std::snprintf(b, sizeof b, "%g", *preset1);
            d1 = b;
        }
        std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", log_};
        for (auto& w : commandFor(ULTRASOUND_SIM, {"-n", "1", "--first-chip", std::to_string(number), "--distance", d1,
                                                   "--distance2", d2, "--verbose"}))
            command.push_back(w);
        sim_ = std::make_unique<ussim::SimProcess>(command, 1);
    }
    ~LoggedChip() {
        sim_.reset();
        unlink(log_.c_str());
    }
    LoggedChip(const LoggedChip&) = delete;
    LoggedChip& operator=(const LoggedChip&) = delete;

    const std::string& path() const { return sim_->path(0); }

    std::vector<Heard> heard() const {
        std::vector<Heard> out;
        std::ifstream in(log_);
        const std::string prefix = "chip " + std::to_string(number_) + ": ";
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) != 0) continue;
            std::istringstream words(line.substr(prefix.size()));
            std::string time, dir;
            unsigned sync = 0, code = 0;
            if (!(words >> time >> dir) || dir != "rx" || !(words >> std::hex >> sync >> code)) continue;
            Kind kind = Kind::Other;
            switch (code & usproto::kCodeMask) {
                case usproto::kPreset1BurstListen: kind = Kind::P1; break;
                case usproto::kPreset2BurstListen: kind = Kind::P2; break;
                case usproto::kMeasResult: kind = Kind::Result; break;
                default: break;
            }
            out.push_back({number_, kind, std::stoll(time)});
        }
        return out;
    }

private:
    std::size_t number_;
    std::string log_;
    std::unique_ptr<ussim::SimProcess> sim_;
};

// Every chip's frames in the order they went on the wire, from the first burst on: the
// bring-up's reads (a result request among them) come before it.
std::vector<Heard> cycleOf(const std::vector<std::unique_ptr<LoggedChip>>& chips) {
    std::vector<Heard> all;
    for (const auto& c : chips)
        for (const Heard& h : c->heard()) all.push_back(h);
    std::sort(all.begin(), all.end(), [](const Heard& a, const Heard& b) { return a.us < b.us; });
    const auto first =
        std::find_if(all.begin(), all.end(), [](const Heard& h) { return h.kind == Kind::P1 || h.kind == Kind::P2; });
    std::vector<Heard> out;
    for (auto it = first; it != all.end(); ++it)
        if (it->kind != Kind::Other) out.push_back(*it);
    return out;
}

std::vector<Sent> shape(const std::vector<Heard>& heard) {
    std::vector<Sent> s;
    for (const Heard& h : heard) s.push_back({h.chip, h.kind});
    return s;
}

// Chip i's objects: preset 1 at 0.30 m plus 5 cm per chip, preset 2 at 1.20 m plus 1 cm
// per chip, so that every reading names the chip and the preset it came from.
double preset1At(std::size_t i) {
    return 0.30 + 0.05 * static_cast<double>(i);
}
double preset2At(std::size_t i) {
    return 1.20 + 0.01 * static_cast<double>(i);
}

struct ScheduleCase {
    const char* name;
    std::vector<std::string> firing;  // the tool's words; none: its default
    std::size_t chips;
    std::vector<std::size_t> farForPreset1;  // chips with nothing for preset 1: preset 2 must try
    const char* verbose;                     // the schedule as -v says it
    std::vector<Sent> wire;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolFiring : public testing::TestWithParam<ScheduleCase> {};

// One cycle of the tool: its frames in the schedule's order, each sensor's own distance
// from the preset that heard it, the schedule said once under -v, and no result asked
// before its chip has listened out preset 1's 4.096 ms.
TEST_P(ToolFiring, FiresEachSetInTurnAndReadsEachSensorsOwnDistance) {
    const ScheduleCase& c = GetParam();
    std::vector<std::unique_ptr<LoggedChip>> chips;
    const auto far = [&](std::size_t i) {
        return std::find(c.farForPreset1.begin(), c.farForPreset1.end(), i) != c.farForPreset1.end();
    };
    for (std::size_t i = 0; i < c.chips; ++i)
        chips.push_back(
            std::make_unique<LoggedChip>(i, far(i) ? std::nullopt : std::optional(preset1At(i)), preset2At(i)));
    // Positions 0-3 in turn: both preset-2 reaches.
    std::vector<std::string> args = {"group", "--timeout", "5", "-c", "1", "--format", "json", "-v"};
    for (std::size_t i = 0; i < c.chips; ++i)
        args.insert(args.end(), {"-s", std::to_string(i % 4) + ":" + chips[i]->path()});
    args.insert(args.end(), c.firing.begin(), c.firing.end());

    const auto r = tool(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(countOf(r.err, std::string("firing: ") + c.verbose + "\n"), 1u) << r.err;
    EXPECT_EQ(countOf(r.err, "firing: "), 1u) << r.err;

    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    const auto sensors = nlohmann::json::parse(rows[0]).at("sensors");
    ASSERT_EQ(sensors.size(), c.chips);
    for (std::size_t i = 0; i < c.chips; ++i) {
        SCOPED_TRACE("sensor " + std::to_string(i));
        EXPECT_EQ(sensors[i].at("device"), chips[i]->path());
        ASSERT_EQ(sensors[i].at("status"), "ok") << sensors[i];
        EXPECT_NEAR(sensors[i].at("distance").get<double>(), far(i) ? preset2At(i) : preset1At(i), 0.01);
    }

    const std::vector<Heard> cycle = cycleOf(chips);
    EXPECT_EQ(shape(cycle), c.wire);
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        if (cycle[i].kind != Kind::Result) continue;
        // The burst this result request is for: the chip's last before it.
        for (std::size_t j = i; j-- > 0;) {
            if (cycle[j].chip != cycle[i].chip || cycle[j].kind == Kind::Result) continue;
            EXPECT_GE(cycle[i].us - cycle[j].us, 4000) << "chip " << cycle[i].chip << "'s result asked too soon";
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachSchedule, ToolFiring,
    testing::Values(
        ScheduleCase{"Default", {}, 4, {}, "staggered (0,1,2,3)",
                     {P1(0), P1(1), P1(2), P1(3), R(0), R(1), R(2), R(3)}},
        ScheduleCase{"Staggered", {"--firing", "staggered"}, 4, {}, "staggered (0,1,2,3)",
                     {P1(0), P1(1), P1(2), P1(3), R(0), R(1), R(2), R(3)}},
        ScheduleCase{"StaggeredWithPreset2", {"--firing", "staggered"}, 4, {2}, "staggered (0,1,2,3)",
                     {P1(0), P1(1), P1(2), P1(3), R(0), R(1), R(2), R(3), P2(2), R(2)}},
        ScheduleCase{"OneAtATime", {"--firing", "one-at-a-time"}, 4, {}, "one-at-a-time (0/1/2/3)",
                     {P1(0), R(0), P1(1), R(1), P1(2), R(2), P1(3), R(3)}},
        ScheduleCase{"OneAtATimeWithPreset2", {"--firing", "one-at-a-time"}, 4, {1}, "one-at-a-time (0/1/2/3)",
                     {P1(0), R(0), P1(1), R(1), P2(1), R(1), P1(2), R(2), P1(3), R(3)}},
        // Four sensors facing outward are a quarter turn apart: one set.
        ScheduleCase{"RingOfFour", {"--firing", "ring"}, 4, {}, "ring (0,1,2,3)",
                     {P1(0), P1(1), P1(2), P1(3), R(0), R(1), R(2), R(3)}},
        // Six are 60 degrees apart: every other one together.
        ScheduleCase{"RingOfSix", {"--firing", "ring"}, 6, {}, "ring (0,2,4/1,3,5)",
                     {P1(0), P1(2), P1(4), R(0), R(2), R(4), P1(1), P1(3), P1(5), R(1), R(3), R(5)}},
        ScheduleCase{"Sets", {"--firing", "sets:0,2/1,3"}, 4, {}, "sets (0,2/1,3)",
                     {P1(0), P1(2), R(0), R(2), P1(1), P1(3), R(1), R(3)}},
        ScheduleCase{"SetsInTheOrderGiven", {"--firing", "sets:3,1/2,0"}, 4, {}, "sets (3,1/2,0)",
                     {P1(3), P1(1), R(3), R(1), P1(2), P1(0), R(2), R(0)}},
        ScheduleCase{"SetsWithPreset2", {"--firing", "sets:0,2/1,3"}, 4, {2}, "sets (0,2/1,3)",
                     {P1(0), P1(2), R(0), R(2), P2(2), R(2), P1(1), P1(3), R(1), R(3)}},
        // The last --firing counts, as with every option.
        ScheduleCase{"LastGivenCounts", {"--firing", "staggered", "--firing", "sets:0,1/2/3"}, 4, {},
                     "sets (0,1/2/3)", {P1(0), P1(1), R(0), R(1), P1(2), R(2), P1(3), R(3)}}),
    [](const testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

// ---- Bad values ----------------------------------------------------------------------

constexpr const char* kTakes =
    ", takes staggered, one-at-a-time, ring or sets:I,J/K,L (the sensors by their order on the command line, from 0) "
    "(see ultrasound group --help)";

struct BadCase {
    const char* value;
    std::size_t sensors;
    ultrasound::FiringSets refused;  // sets the library refuses, for its words; none: malformed
};

// One line naming the option and the value, exit 2, before any device is opened; for
// sets of the wrong shape, in the library's own words for them.
TEST(ToolFiringRefuses, EachBadValueInOneLineTouchingNoDevice) {
    const std::vector<BadCase> cases = {
        {"round", 4, {}},
        {"Staggered", 4, {}},
        {"one_at_a_time", 4, {}},  // Python's name, not the tool's
        {"", 4, {}},
        {"sets", 4, {}},
        {"sets:", 4, {}},
        {"sets:0,,1/2,3", 4, {}},
        {"sets:0,1/2,3/", 4, {}},
        {"sets:/0,1,2,3", 4, {}},
        {"sets:0;1/2;3", 4, {}},
        {"sets:0,1/2,-3", 4, {}},
        {"sets:0 1/2 3", 4, {}},
        {"sets:0,1/1,2,3", 4, {{0, 1}, {1, 2, 3}}},
        {"sets:0,0,1/2,3", 4, {{0, 0, 1}, {2, 3}}},
        {"sets:0,1,2", 4, {{0, 1, 2}}},
        {"sets:0,1/2,4", 4, {{0, 1}, {2, 4}}},
        {"sets:0,1/2,3", 3, {{0, 1}, {2, 3}}},
        {"sets:0,1/2,99999", 4, {{0, 1}, {2, 99999}}},
    };
    // The library's words, from a group of its own.
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::vector<ultrasound::Member> members;
    std::map<std::size_t, std::unique_ptr<ultrasound::Group>> groups;
    for (const std::size_t n : {3, 4}) {
        members.clear();
        for (std::size_t i = 0; i < n; ++i) {
            chips.push_back(std::make_unique<ussim::SimChip>());
            members.push_back({0, chips.back()->path()});
        }
        ultrasound::Error e;
        groups[n] = ultrasound::Group::connect(members, {}, &e);
        ASSERT_TRUE(groups[n]) << e.message;
    }

    for (const BadCase& c : cases) {
        SCOPED_TRACE(std::string("--firing '") + c.value + "' for " + std::to_string(c.sensors));
        std::vector<Watched> devices(c.sensors);
        std::vector<std::string> args = {"group", "--firing", c.value};
        for (const Watched& d : devices) args.insert(args.end(), {"-s", "0:" + d.path()});
        const auto r = tool(args);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.out, "");
        const auto errLines = lines(r.err);
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        std::string want = std::string("ultrasound: --firing: got '") + c.value + "'";
        if (!c.refused.empty()) {
            ultrasound::Error why;
            ASSERT_FALSE(groups.at(c.sensors)->setFiring(ultrasound::Firing::Sets, c.refused, &why));
            want += " (" + why.message + ")";
        }
        EXPECT_EQ(errLines[0], want + kTakes);
        for (const Watched& d : devices) EXPECT_FALSE(d.written()) << d.path() << " was written to";
    }
}

// No value at all: said as for any option, and nothing opened.
TEST(ToolFiringRefuses, NoValueGiven) {
    const Watched device;
    const auto r = tool({"group", "-s", "0:" + device.path(), "--firing"});
    EXPECT_EQ(r.exitStatus, 2);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(lines(r.err)[0], std::string("ultrasound: --firing: no value given") + kTakes);
    EXPECT_FALSE(device.written());
}

}  // namespace

namespace {

// The demo's ring of 8 hears itself: the staggered cycle's valid readings are mostly a
// neighbour's echo; the ring's sets leave none.
TEST(ToolDemoRing, StaggeredShowsGhostsAndTheRingsSetsNone) {
    struct Case {
        const char* firing;
        bool ghosts;
    };
    for (const Case& c : {Case{"staggered", true}, Case{"ring", false}, Case{"one-at-a-time", false}}) {
        SCOPED_TRACE(c.firing);
        const auto r = tool({"demo", "--ring", "-n", "8", "--firing", c.firing, "--seconds", "1.5"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const auto at = r.out.find("ghosts: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const long ghosts = std::stol(r.out.substr(at + 8));
        if (c.ghosts) {
            EXPECT_GT(ghosts, 0) << r.out;
        } else {
            EXPECT_EQ(ghosts, 0) << r.out;
        }
        EXPECT_NE(r.out.find("sensor 7: "), std::string::npos) << "eight sensors";
    }
}

}  // namespace
