// The library's own API is quiet: nothing on standard output or error (descriptors 1
// and 2, whatever writes to them) unless Log::setHandler is given a handler, which then
// takes every line with its level and device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ultrasound::ErrorCode;
using ultrasound::Log;
using ultrasound::LogLevel;
using ultrasound::Sensor;
using ultrasound::Status;
using ustest::kMs;

namespace {

// Something a robot's program does that makes the library say something, run in a
// forked child so that its descriptors 1 and 2 can be read whole. Chips are made in the
// child: a fork keeps none of the parent's threads.
struct Scenario {
    const char* name;
    // Returns whether it went as meant, and the devices its lines may name.
    std::function<bool(std::set<std::string>& devices)> run;
    bool says = true;  // whether it has lines for a handler: a refusal has only its Error
    friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

// Each entry checks its own outcome and returns false if it went otherwise, so that silence or log
// lines are judged only for a run that took the intended path.
const Scenario kScenarios[] = {
    {"a silent chip: several connection tests, then no answer",
     [](std::set<std::string>& devices) {
         ussim::SimChip chip;
         chip.inject(*ussim::parseFault("silent:1000000,always"));
         devices.insert(chip.path());
         ultrasound::Options o;
         // Long enough for at least three connection tests, which the count of register reads
         // below confirms.
         o.timeout = 1200ms;
         ultrasound::Error e;
         return !Sensor::connect(0, chip.path(), o, &e) && e.code == ErrorCode::NoAnswer &&
                ustest::framesOf(chip, usproto::kRegisterRead).size() >= 3;
     }},
    {"a device that cannot be opened",
     [](std::set<std::string>& devices) {
         devices.insert("/nonexistent/ttyUSB9");
         ultrasound::Error e;
         return !Sensor::connect(0, "/nonexistent/ttyUSB9", {}, &e) && e.code == ErrorCode::OpenFailed &&
                !ultrasound::probe("/nonexistent/ttyUSB9");
     }},
    {"a fresh chip's bring-up: a frame dropped, written again, and a burn",
     [](std::set<std::string>& devices) {
         // Made without configuredFor, so connect has to write the settings and burn them. The two
         // or more threshold writes show that the dropped frame was sent again.
         ussim::SimChip chip;
         chip.inject(*ussim::parseFault("drop,code=16"));
         devices.insert(chip.path());
         const auto s = Sensor::connect(0, chip.path());
         return s && s->burned() && ustest::framesOf(chip, usproto::kThresholdBulkWrite).size() >= 2;
     }},
    {"readings with faults, then the line lost",
     [](std::set<std::string>& devices) {
         // Through a link that goes with the line: the terminal's own number may be
         // another test's by the time the sensor tries it again.
         ustest::LinkedChip chip(ustest::configuredFor(0));
         devices.insert(chip.link);
         auto sensor = Sensor::connect(0, chip.link);
         if (!sensor) return false;
         bool ok = true;
         const std::pair<const char*, Status> faults[] = {{"short:4,code=5,always", Status::NoReply},
                                                          {"corrupt:0x01@2,code=5,always", Status::BadReply},
                                                          {"noreply,code=5,always", Status::NoReply}};
         // The faults are cleared after each reading, so that one does not leak into the next; &=
         // lets the remaining steps run even after a mismatch.
         for (const auto& [fault, status] : faults) {
             chip.chip.inject(*ussim::parseFault(fault));
             ok &= sensor->measure().status == status;
             chip.chip.clearFaults();
         }
         // Both values are out of range and must be refused, which also gives the handler lines to
         // take.
         ok &= !sensor->setSpeedOfSound(-1) && !sensor->setAirTemperature(200);
         chip.chip.hangUp();
         ok &= sensor->measure().status == Status::LineLost;
         ultrasound::Options o;
         o.timeout = 300ms;
         // The link went with the line, so the reconnect has nothing to open and must fail.
         return ok && !sensor->reconnect(o);
     }},
    {"a group with a member away and back",
     [](std::set<std::string>& devices) {
         ustest::LinkedChip a(ustest::configuredFor(0)), b(ustest::configuredFor(0));
         devices = {a.link, b.link, ""};  // the group's own refusal is about no one sensor
         ultrasound::Options o;
         o.retryEvery = 100ms;
         const auto group = ultrasound::Group::connect({{0, a.link}, {0, b.link}}, o);
         if (!group) return false;
         b.chip.unplug(0.4);
         bool away = false;
         const usclock::Deadline end(5000 * kMs);
         while (!end.expired()) {
             const auto r = group->measure();
             away |= group->away(1);
             // Only a good reading after an absence ends the loop. The temperature is then refused
             // on purpose, which produces the line with an empty device allowed above.
             if (away && r[1].status == Status::Good) return !group->setAirTemperature(-100);
         }
         // The member did not go away and return within 5 s, so the scenario counts as failed.
         return false;
     }},
    {"a position without settings",
     [](std::set<std::string>& devices) {
         ussim::SimChip chip;
         devices.insert(chip.path());
         ultrasound::Error e;
         return !Sensor::connect(300, chip.path(), {}, &e) && e.code == ErrorCode::BadArgument &&
                !ultrasound::Group::connect({{4, chip.path()}});
     },
     false},
};

class Quiet : public testing::TestWithParam<Scenario> {};

TEST_P(Quiet, WithoutAHandlerNothingReachesStandardOutputOrError) {
    const Scenario& s = GetParam();
    const ustest::ChildResult r = ustest::runInChild([&] {
        std::set<std::string> devices;
        // Leaves at once with a status of its own, so the parent can tell a scenario gone wrong
        // from output that should not be there.
        if (!s.run(devices)) _exit(3);
    });
    EXPECT_EQ(r.exitStatus, 0) << "3: the scenario did not go as meant";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// One line a handler took.
struct Seen {
    LogLevel level;
    std::string device, text;
};

TEST_P(Quiet, AHandlerTakesEveryLineWithItsLevelAndDeviceUntilItIsUnset) {
    const Scenario& s = GetParam();
    // Everything is gathered in the child's memory and printed at the end, since the parent sees
    // only the child's output and exit status.
    const ustest::ChildResult r = ustest::runInChild([&] {
        std::mutex mu;
        std::vector<Seen> seen;
        std::set<std::string> devices;
        Log::setHandler([&](const ultrasound::LogLine& l) {
            // Lines can arrive from several threads, and the strings are copied because they are
            // printed long after the call.
            std::lock_guard lock(mu);
            seen.push_back({l.level, std::string(l.device), std::string(l.text)});
        });
        const bool handled = s.run(devices);
        // The scenario runs again after this. Any line beyond the number in taken would mean that
        // the unset handler was still called.
        Log::setHandler({});
        std::size_t taken;
        {
            std::lock_guard lock(mu);
            taken = seen.size();
        }
        // The second run fills a set of its own, because its chips have other paths; the lines
        // collected belong to the first run's devices.
        std::set<std::string> again;
        const bool unhandled = s.run(again);
        std::lock_guard lock(mu);
        // Only now does the child write (the handler's lines, tab-separated): anything
        // before this is the library's.
        std::printf("%d %d %zu\n", handled, unhandled, seen.size() - taken);
        // The names are known only in the child, so they are sent along for the parent to compare
        // the lines with.
        for (const std::string& d : devices) std::printf("device\t%s\n", d.c_str());
        for (const Seen& l : seen)
            std::printf("%s\t%s\t%s\n", l.level == LogLevel::Error ? "error" : "progress", l.device.c_str(),
                        l.text.c_str());
    });
    ASSERT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = ustest::lines(r.out);
    ASSERT_FALSE(out.empty());
    // The fields are the first run, the second run and the lines taken after the handler was
    // unset.
    EXPECT_EQ(out[0], "1 1 0") << "went as meant with and without the handler, which took nothing once unset";
    std::set<std::string> devices;
    std::vector<Seen> seen;
    for (std::size_t i = 1; i < out.size(); ++i) {
        std::stringstream line(out[i]);
        std::string kind, device, text;
        std::getline(line, kind, '\t');
        std::getline(line, device, '\t');
        // Reads to the end of the line and not to the next tab, so a text that contains tabs stays
        // whole.
        std::getline(line, text);
        if (kind == "device") {
            devices.insert(device);
            continue;
        }
        // Any other first field means that something besides the child's own report reached
        // standard output.
        ASSERT_TRUE(kind == "error" || kind == "progress") << out[i] << "\n(standard output: " << r.out << ")";
        seen.push_back({kind == "error" ? LogLevel::Error : LogLevel::Progress, device, text});
    }
    if (s.says) {
        EXPECT_FALSE(seen.empty()) << "the scenario said nothing: its quiet proves nothing";
    }
    for (const Seen& l : seen) {
        EXPECT_EQ(l.level == LogLevel::Error, l.text.rfind("[ERROR] ", 0) == 0) << l.text;
        // The set may contain an empty name, for a line that concerns the group as a whole.
        EXPECT_TRUE(devices.count(l.device)) << "names " << l.device << ": " << l.text;
        EXPECT_FALSE(l.text.empty());
    }
}

// GoogleTest takes only letters, digits and underscores in these names, and they must differ. The
// part before the colon is used with the rest stripped: "a silent chip: ..." becomes
// "asilentchip".
INSTANTIATE_TEST_SUITE_P(Scenarios, Quiet, testing::ValuesIn(kScenarios), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c && *c != ':'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

TEST(Handler, ErrorLinesOfAFailedOpenNameTheirDevice) {
    // In this process: the handler's calls, not only what they write.
    std::mutex mu;
    std::vector<Seen> seen;
    Log::setHandler([&](const ultrasound::LogLine& l) {
        std::lock_guard lock(mu);
        seen.push_back({l.level, std::string(l.device), std::string(l.text)});
    });
    const std::string path = "/nonexistent/ttyUSB9";
    EXPECT_FALSE(Sensor::connect(0, path));
    Log::setHandler({});
    std::lock_guard lock(mu);
    bool error = false;
    for (const Seen& l : seen) {
        // Each line of the attempt must name the device, not only the error; one error line with
        // the system's own text is enough.
        EXPECT_EQ(l.device, path) << l.text;
        error |= l.level == LogLevel::Error && l.text.find("No such file or directory") != std::string::npos;
    }
    EXPECT_TRUE(error) << "no error line for the open";
}

TEST(Handler, CallsNeverOverlapThoughAGroupsMembersComeUpSideBySide) {
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::vector<ultrasound::Member> members;
    for (int i = 0; i < 4; ++i) {
        chips.push_back(std::make_unique<ussim::SimChip>(ustest::configuredFor(0)));
        chips.back()->inject(*ussim::parseFault("silent:1"));  // a line or two more from each
        members.push_back({0, chips.back()->path()});
    }
    // Atomic, so that the handler counts correctly even if calls do overlap, which is what the
    // test looks for.
    std::atomic<int> inside{0}, calls{0};
    std::atomic<bool> overlapped{false};
    std::mutex mu;
    std::set<std::thread::id> threads;
    Log::setHandler([&](const ultrasound::LogLine&) {
        // A second call entering before the first has left makes this 2. It is counted before the
        // lock below, which would otherwise make the calls take turns and hide the overlap.
        if (++inside > 1) overlapped = true;
        {
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
        }
        ++calls;
        usclock::pause(1 * kMs);  // widens the window an overlap would need
        --inside;
    });
    const auto group = ultrasound::Group::connect(members);
    Log::setHandler({});
    ASSERT_TRUE(group);
    // Two lines from each of the four members.
    EXPECT_GE(calls, 8);
    EXPECT_GT(threads.size(), 1u) << "the lines came from one thread: nothing could overlap";
    EXPECT_FALSE(overlapped);
}

TEST(Handler, ALinesTextHasNoControlCharactersWhateverThePathHolds) {
    // The literal is split so that the newline and the 0x01 byte are plainly separate from the
    // name around them.
    const std::string path = std::string("/nonexistent/tty") + '\n' + "USB0\x01";
    std::vector<Seen> seen;
    Log::setHandler([&](const ultrasound::LogLine& l) { seen.push_back({l.level, std::string(l.device), std::string(l.text)}); });
    ultrasound::Error e;
    EXPECT_FALSE(Sensor::connect(0, path, {}, &e));
    Log::setHandler({});
    // The device field carries the path unchanged, so a program can compare it with what it passed
    // in; only message and log text must be free of the control characters.
    EXPECT_EQ(e.device, path);  // as given
    EXPECT_EQ(e.message.find_first_of("\n\x01"), std::string::npos) << e.message;
    ASSERT_FALSE(seen.empty());
    for (const Seen& l : seen) {
        EXPECT_EQ(l.device, path);
        EXPECT_EQ(l.text.find_first_of("\n\x01"), std::string::npos) << l.text;
    }
}

}  // namespace
