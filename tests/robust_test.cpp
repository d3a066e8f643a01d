// What a robot's main program relies on: readings with a status, a bring-up that
// gives up instead of ending the process, a group up in the time of one sensor,
// reconnecting after an unplug, and the library's lines in the program's hands.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <mutex>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ustest::kMs;
using ustest::lines;
using ustest::Rig;
using ustest::StdoutCapture;

namespace {

// Both entries get the same distance, so an object placed this way looks the same whichever preset
// the sensor measures with.
ussim::ChipOptions objectAt(double metres) {
    ussim::ChipOptions o;
    o.distance = {metres, metres};
    return o;
}

// Collects the library's lines while it lives.
class SinkCapture {
public:
    // The sink is one setting for the whole program and holds a pointer to this object, so a
    // capture must stay where it was built and two should not overlap. The mutex is there because
    // a group's bring-up may write lines from several threads. The text is copied, since a
    // string_view need not outlive the call.
    SinkCapture() {
        UltraSoundLog::setSink([this](std::string_view l) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(l);
        });
    }
    // Clears the sink before the members are destroyed; a later line would otherwise be written
    // into a dead vector. It does not bring back a sink that was set earlier: lines go to standard
    // output again.
    ~SinkCapture() { UltraSoundLog::setSink({}); }
    // Returns a copy made under the lock, so a test can walk through it while more lines arrive,
    // and can keep it as a snapshot to compare with a later one.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

struct StatusCase {
    const char* name;
    // What the simulated chip sees at each preset, in metres; nullopt places no object there. The
    // two differ so that the distance also shows which preset the reading came from.
    std::optional<double> preset1, preset2;
    const char* fault;  // injected after bring-up; nullptr for none
    bool hangUp;
    UltraSoundStatus status;
    // The preset that gave the reading, or 0 when no usable reply came; the distance is then
    // expected to be 0 as well.
    unsigned char preset;
    double distance;
    // GoogleTest calls this to describe a parameter, so a failure shows the case's name instead of
    // a dump of the struct's bytes.
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class Status : public testing::TestWithParam<StatusCase> {};

// The cases show the fallback: a reading comes from preset 1 if that hears an echo, otherwise from
// preset 2. With objects at 0.9 m and 1.2 m, preset 1 reaches only 0.70 m, so the expected reading
// is 1.2 m at preset 2.
TEST_P(Status, EachCauseGivesItsStatus) {
    const StatusCase& c = GetParam();
    // Without jitter the simulated echo time is repeatable, which the 1e-6 tolerance on the
    // distance below needs.
    Rig rig(ustest::withoutJitter());
    rig.chip.setDistance(0, c.preset1);
    rig.chip.setDistance(1, c.preset2);
    // The rig has already brought the sensor up, so a fault marked "always" spoils the replies to
    // this measurement and not those of the bring-up.
    if (c.fault) rig.chip.inject(*ussim::parseFault(c.fault));
    if (c.hangUp) rig.chip.hangUp();
    StdoutCapture quiet;
    // Taken just before the call, so that the two time checks hold the reading's time stamp
    // between the start and the end of measure() on the steady clock.
    const auto before = std::chrono::steady_clock::now();
    const UltraSoundReading r = rig.sensor->measure();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.valid(), c.status == UltraSoundStatus::Good);
    EXPECT_EQ(r.preset, c.preset);
    EXPECT_NEAR(r.distance, c.distance, 1e-6);
    EXPECT_GE(r.time, before);
    EXPECT_LE(r.time, std::chrono::steady_clock::now());
    // Without a reply there is no echo to describe, so width and amplitude are checked only when a
    // preset gave the reading. An out-of-range reading counts here too: it carries preset 2.
    if (c.preset != 0) {
        EXPECT_EQ(r.echoWidth, 256.0);  // as printUltrasonicMeasResult(1)
        EXPECT_EQ(r.amplitude, 128);
    }
}

// The expected values are converted from raw counts, because the result of the conversion is not
// exactly the nominal distance and a literal 0.6 would miss the 1e-6 tolerance.
constexpr double kPreset1 = ustest::reportedMetres(3499);  // 0.6 m
constexpr double kPreset2 = ustest::reportedMetres(6997);  // 1.2 m
// An out-of-range reading still carries a distance, the one converted from the count 0xFFFF.
// Callers must therefore look at the status and not test the distance for zero.
constexpr double kNoEcho = ustest::reportedMetres(0xFFFF);

// The last argument turns each case's name into the test's name, as in
// Readings/Status.EachCauseGivesItsStatus/lineLost. GoogleTest needs these names to be unique and
// made of letters, digits and underscores, so a new case cannot have spaces in its name.
INSTANTIATE_TEST_SUITE_P(
    Readings, Status,
    testing::Values(StatusCase{"good", 0.6, 1.2, nullptr, false, UltraSoundStatus::Good, 1, kPreset1},
                    StatusCase{"goodAtPreset2", std::nullopt, 1.2, nullptr, false, UltraSoundStatus::Good, 2, kPreset2},
                    // Preset 1 listens 4.096 ms (0.70 m) at position 0.
                    StatusCase{"goodAtPreset2Beyond1sReach", 0.9, 1.2, nullptr, false, UltraSoundStatus::Good, 2, kPreset2},
                    StatusCase{"outOfRange", std::nullopt, std::nullopt, nullptr, false, UltraSoundStatus::OutOfRange,
                               2, kNoEcho},
                    // Preset 2 listens 12.288 ms (2.11 m).
                    StatusCase{"outOfRangeBeyondBothReaches", 0.9, 2.2, nullptr, false, UltraSoundStatus::OutOfRange,
                               2, kNoEcho},
                    StatusCase{"noReply", 0.6, 1.2, "noreply,code=5,always", false, UltraSoundStatus::NoReply, 0, 0},
                    StatusCase{"shortReply", 0.6, 1.2, "short:5,code=5,always", false, UltraSoundStatus::NoReply, 0, 0},
                    StatusCase{"badReply", 0.6, 1.2, "corrupt:0x01@1,code=5,always", false,
                               UltraSoundStatus::BadReply, 0, 0},
                    StatusCase{"lineLost", 0.6, 1.2, nullptr, true, UltraSoundStatus::LineLost, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST beside the TEST_P of the same name: the parameterised cases are registered under
// "Readings/Status", so the two suites do not clash. The strings are written out here so that a
// changed spelling fails the test.
TEST(Status, EachHasItsNameForOtherPrograms) {
    const std::pair<UltraSoundStatus, std::string> names[] = {
        {UltraSoundStatus::Good, "good"},          {UltraSoundStatus::OutOfRange, "out_of_range"},
        {UltraSoundStatus::NoReply, "no_reply"},   {UltraSoundStatus::BadReply, "bad_reply"},
        {UltraSoundStatus::LineLost, "line_lost"},
    };
    for (const auto& [status, name] : names) EXPECT_EQ(UltraSoundStatusName(status), name);
}

// --- connect gives up instead of ending the process ---------------------------------

struct ConnectCase {
    const char* name;
    // A function, so that the path is asked for when the case runs; the lambdas refer to chips
    // that live for the whole test.
    std::function<std::string()> device;
    std::chrono::milliseconds timeout;
    UltraSoundErrorCode code;
    // The errno value of the refused open or terminal call, or 0 where no system call's error
    // explains the failure, as with a silent chip.
    int systemError;
    std::string reason;  // with "%s" for the device
    // Only the case whose line goes while frames are written sets this to Always, so that the
    // settings are sent whatever the chip already holds.
    UltraSoundBurn burn = UltraSoundBurn::IfChanged;
};

TEST(Connect, EachFailureHasItsCodeAndAReasonNamingTheDevice) {
    ussim::SimChip silent, held, exclusive, deaf;
    ustest::refuseOpens(exclusive.path(), EBUSY);  // held with TIOCEXCL by another program
    silent.inject(*ussim::parseFault("silent:1000000,always"));
    deaf.inject(*ussim::parseFault("drop,code=16,always"));  // never takes its thresholds
    // Gone at the connection test, or after the chip answered: while its settings are
    // read, or written unread.
    ustest::LinkedChip unplugged, goneWhileRead, goneWhileWritten;
    unplugged.chip.inject(*ussim::parseFault("hangup,code=9"));
    goneWhileRead.chip.inject(*ussim::parseFault("hangup,code=11"));
    goneWhileWritten.chip.inject(*ussim::parseFault("hangup,code=16"));
    std::unique_ptr<UltraSound> holder;
    {
        StdoutCapture quiet;
        // Keeps the port open for the "busy" case. It has to live past the loop, or that case
        // would find a free port and connect.
        holder = UltraSound::connect(0, held.path(), 3s);
    }
    ASSERT_TRUE(holder);
    using C = UltraSoundErrorCode;
    const ConnectCase cases[] = {
        {"missing", [] { return std::string("/nonexistent/tty"); }, 2s, C::OpenFailed, ENOENT,
         "%s: No such file or directory"},
        {"busy", [&] { return held.path(); }, 2s, C::InUse, EBUSY, "%s is in use by another program"},
        {"held exclusively", [&] { return exclusive.path(); }, 2s, C::InUse, EBUSY, "%s is in use by another program"},
        {"not a terminal", [] { return std::string("/dev/null"); }, 2s, C::NotASerialPort, ENOTTY,
         "%s is not a serial port"},
        {"silent chip", [&] { return silent.path(); }, 1200ms, C::NoAnswer, 0, "no chip answered on %s within 1.2 s"},
        {"silent chip, no wait", [&] { return silent.path(); }, 0ms, C::NoAnswer, 0, "no chip answered on %s within 0 s"},
        {"thresholds never taken", [&] { return deaf.path(); }, 3s, C::SettingsRejected, 0,
         "%s: the chip did not take its threshold block (written 4 times)"},
        {"unplugged and not back", [&] { return unplugged.link; }, 700ms, C::LineLost, 0, "line lost: %s"},
        {"unplugged after the answer, not back", [&] { return goneWhileRead.link; }, 700ms, C::LineLost, 0,
         "line lost: %s"},
        {"unplugged after the answer, not back, frames unread", [&] { return goneWhileWritten.link; }, 700ms,
         C::LineLost, 0, "line lost: %s", UltraSoundBurn::Always},
        {"no device", [] { return std::string(); }, 1s, C::NoDevice, 0, "No serial device given for positionID 0"},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dev = c.device();
        std::string want = c.reason;
        // Only the first "%s" is replaced; the reason for the missing device has none and is
        // compared as it stands.
        if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dev);
        UltraSoundError error;
        const usclock::Nanos start = usclock::now();
        std::unique_ptr<UltraSound> s;
        {
            StdoutCapture quiet;
            UltraSoundConnectOptions o;
            o.timeout = c.timeout;
            o.burn = c.burn;
            s = UltraSound::connect(0, dev, o, &error);
        }
        const usclock::Nanos took = usclock::now() - start;
        EXPECT_EQ(s, nullptr);
        // Compares names instead of enum values, so that a failure prints something readable such
        // as "in use" codes by name and not a bare number.
        EXPECT_EQ(UltraSoundErrorCodeName(error.code), std::string(UltraSoundErrorCodeName(c.code)));
        EXPECT_EQ(error.systemError, c.systemError);
        EXPECT_EQ(error.device, dev);
        EXPECT_EQ(error.message, want);
        // Within the timeout (and a generous margin).
        EXPECT_LT(took, std::chrono::nanoseconds(c.timeout).count() + 1000 * kMs);
        // A line lost counts only if it is not back by the time-out.
        if ((c.code == C::NoAnswer || c.code == C::LineLost) && c.timeout > 0ms) {
            // A silent or lost line must be given the whole timeout: the 1200 ms case may not
            // return after 900 ms. Rejected settings and refused opens are left out because they
            // may end sooner, and a timeout of 0 has no lower bound to check.
            EXPECT_GE(took, std::chrono::nanoseconds(c.timeout).count());
        }
    }
    ustest::refuseOpens("", 0);
    // The sentence form carries the same message.
    std::string why;
    {
        StdoutCapture quiet;
        EXPECT_EQ(UltraSound::connect(0, "/nonexistent/tty", 1s, &why), nullptr);
    }
    EXPECT_EQ(why, "/nonexistent/tty: No such file or directory");
    // The ports that failed were let go: they open again at once.
    StdoutCapture quiet;
    // Opening is itself the check here. Both chips had been connected to and given up on, so a
    // port still held by the failed bring-up would show at this point.
    ustest::RawPort again(silent.path());
    ustest::RawPort againDeaf(deaf.path());
}

TEST(Connect, AnEmptyDeviceIsAReasonNotAnOpen) {
    // Not the position's own device: position 0 has one, and it must not be opened.
    for (unsigned char position : {0, 2}) {
        // Declared inside the loop, so a message left from position 0 cannot make the check for
        // position 2 pass.
        std::string why;
        StdoutCapture out;
        EXPECT_EQ(UltraSound::connect(position, "", 1s, &why), nullptr);
        // std::to_string takes the unsigned char as an int, so position 2 gives the digit "2" and
        // not the character with that code.
        EXPECT_EQ(why, "No serial device given for positionID " + std::to_string(position));
        EXPECT_EQ(out.text(), "[ERROR] " + why + "\n");  // and no "dev_name: " line
    }
}

// --- The group: concurrent bring-up ---------------------------------------------------

TEST(GroupConnect, FourSensorsComeUpInAboutTheTimeOfOne) {
    // Held by pointer so that each chip stays at its address while the vector grows.
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    std::vector<std::pair<unsigned char, std::string>> list;
    // Position 10 is in the list because it has no profile of its own and so adds one extra line,
    // "ID = 10", which the line count below allows for.
    for (unsigned char p : {0, 1, 3, 10}) {
        chips.push_back(std::make_unique<ussim::SimChip>());
        list.emplace_back(p, chips.back()->path());
    }
    ussim::SimChip single;
    SinkCapture sink;
    usclock::Nanos start = usclock::now();
    // The lone bring-up is the yardstick for time and for output. Measuring it on the same machine
    // in the same run keeps the comparison fair on a slow host.
    auto one = UltraSound::connect(0, single.path(), 3s);
    const usclock::Nanos oneTook = usclock::now() - start;
    ASSERT_TRUE(one);
    const auto oneLines = sink.lines();

    std::string why;
    start = usclock::now();
    auto group = UltraSoundGroup::connect(list, 3s, &why);
    const usclock::Nanos groupTook = usclock::now() - start;
    ASSERT_TRUE(group) << why;
    EXPECT_EQ(group->size(), 4u);
    // Multiplied before dividing, to stay in whole nanoseconds. If one sensor took 2 s, the group
    // must be up in under 2.6 s, while four in a row would need about 8 s.
    EXPECT_LT(groupTook, oneTook * 13 / 10);
    // Taken before the reference bring-ups below, whose lines reach the same sink and would upset
    // the count.
    const auto all = sink.lines();

    // Each line carried exactly what a lone connect() sends on it.
    for (std::size_t i = 0; i < chips.size(); ++i) {
        SCOPED_TRACE(i);
        ussim::SimChip reference;
        {
            StdoutCapture quiet;
            // The sensor is a temporary and is closed again at once; only the frames the reference
            // chip has recorded are needed. It uses the same position as the group's sensor,
            // because the settings sent depend on it.
            ASSERT_TRUE(UltraSound::connect(list[i].first, reference.path(), 3s));
        }
        std::vector<ustest::Bytes> got, want;
        for (const auto& f : chips[i]->frames()) got.push_back(f.bytes);
        for (const auto& f : reference.frames()) want.push_back(f.bytes);
        // Compares the bytes and their order, not the times, which may differ when four bring-ups
        // run side by side.
        EXPECT_EQ(got, want);
        EXPECT_EQ(group->sensor(i).position(), list[i].first);
        EXPECT_TRUE(group->sensor(i).burned());
    }
    // Whole lines only, each one a line a single bring-up prints.
    std::vector<std::string> groupLines(all.begin() + static_cast<long>(oneLines.size()), all.end());
    // The first oneLines.size() entries belong to the lone sensor and were skipped above. With two
    // lines for a lone bring-up, the group must give 4 * 2 + 1 = 9. Two lines run together would
    // break this count or the pattern check that follows.
    EXPECT_EQ(groupLines.size(), 4 * oneLines.size() + 1);  // and one "ID = 10"
    for (const std::string& l : groupLines)
        EXPECT_TRUE(l == "Test Connection" || l == "ID = 10" || l.rfind("dev_name: /dev/pts/", 0) == 0) << l;

    const auto readings = group->measure();
    ASSERT_EQ(readings.size(), 4u);
    for (const auto& r : readings) EXPECT_EQ(r.status, UltraSoundStatus::Good);
}

TEST(GroupConnect, OneFailureReleasesTheOthersAndNamesTheSensor) {
    ussim::SimChip a, b;
    std::string why;
    std::unique_ptr<UltraSoundGroup> group;
    {
        StdoutCapture quiet;
        // The bad device stands in the middle, with position 3 at index 1, so the message must
        // tell the index in the list from the position, and a good sensor on either side has to be
        // released.
        group = UltraSoundGroup::connect({{0, a.path()}, {3, "/nonexistent/ttyUSB7"}, {1, b.path()}}, 2s, &why);
    }
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(why, "sensor 1 (position 3): /nonexistent/ttyUSB7: No such file or directory");
    StdoutCapture quiet;
    EXPECT_NE(UltraSound::connect(0, a.path(), 2s), nullptr);  // released: it opens again
    EXPECT_NE(UltraSound::connect(1, b.path(), 2s), nullptr);
}

TEST(GroupConnect, SensorsAlreadyUpMakeAGroupWithReadingsAndTemperature) {
    ussim::SimChip near(ustest::withoutJitter(objectAt(0.3))), gone;
    std::vector<std::unique_ptr<UltraSound>> sensors;
    {
        StdoutCapture quiet;
        sensors.push_back(UltraSound::connect(0, near.path(), 2s));
        sensors.push_back(UltraSound::connect(0, gone.path(), 2s));
    }
    // The constructor drops empty entries, so indices in the group can differ from those of the
    // vector passed in. Here the empty one is last and the first two keep their places.
    sensors.push_back(nullptr);  // no sensor: left out
    UltraSoundGroup group(std::move(sensors));
    ASSERT_EQ(group.size(), 2u);
    // Unplugged only after the group was made, so the loss is met during measure(). The other
    // sensor's reading must still come through as good.
    gone.hangUp();
    // Set before measuring because the distance depends on the speed of sound, which is 331.3 m/s
    // at 0 °C.
    group.setAirTemperature(0);
    StdoutCapture quiet;
    const auto r = group.measure();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, UltraSoundStatus::Good);
    EXPECT_EQ(r[0].preset, 1);
    // The count 1749 is halved in whole numbers to 874 microseconds, which gives 874e-6 * 331.3 =
    // 0.2895562 m. That is less than the 0.3 m placed, as the temperature set on the group is
    // colder than the one the echo was simulated for.
    EXPECT_DOUBLE_EQ(r[0].distance, (1749 >> 1) * 1e-6 * 331.3);
    EXPECT_EQ(r[1].status, UltraSoundStatus::LineLost);
    EXPECT_EQ(group.getValid(), std::vector<bool>({true, false}));
    EXPECT_DOUBLE_EQ(group.getDistance()[0], (1749 >> 1) * 1e-6 * 331.3);
}

// --- Reconnect --------------------------------------------------------------------

TEST(Reconnect, AStableLinkThatNowPointsElsewhereBringsTheSensorBack) {
    // A writable array, because mkdtemp fills in the X characters in place; a string literal could
    // not be passed.
    char tmpl[] = "/tmp/ultrasound-link-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string link = dir + "/sensor0";
    ussim::SimChip first(objectAt(0.5)), second(objectAt(0.8));
    ASSERT_EQ(symlink(first.path().c_str(), link.c_str()), 0);
    SinkCapture sink;
    auto s = UltraSound::connect(0, link, 2s);
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->measure().distance, 0.5, 0.01);

    first.hangUp();  // the adapter is unplugged ...
    // The loss is noticed by the next measurement, which reports it as a status; the sensor object
    // stays usable for reconnect().
    EXPECT_EQ(s->measure().status, UltraSoundStatus::LineLost);
    unlink(link.c_str());
    std::string why;
    // With the link removed there is nothing to open, so this waits and then fails with the reason
    // of the failed open. Failing leaves the sensor in the lost state, and reconnect() can be
    // called again.
    EXPECT_FALSE(s->reconnect(500ms, &why));  // ... and not back yet
    EXPECT_EQ(why, link + ": No such file or directory");
    EXPECT_EQ(s->measure().status, UltraSoundStatus::LineLost);

    ASSERT_EQ(symlink(second.path().c_str(), link.c_str()), 0);  // back, under another name
    EXPECT_TRUE(s->reconnect(2s, &why)) << why;
    EXPECT_TRUE(s->burned());
    // The second chip has never seen this program. Reopening the port would not be enough:
    // reconnect() has to send the settings and program them as connect() does.
    EXPECT_TRUE(second.programmed());
    const UltraSoundReading r = s->measure();
    EXPECT_EQ(r.status, UltraSoundStatus::Good);
    EXPECT_NEAR(r.distance, 0.8, 0.01);
    // The sensor keeps the link as its device and not the terminal it resolved to; that is what
    // lets it follow the link to a new name.
    EXPECT_EQ(s->device(), link);

    // A reopened line is watched as the first was: its loss is told, and it closes.
    second.hangUp();
    EXPECT_EQ(s->measure().status, UltraSoundStatus::LineLost);
    EXPECT_FALSE(s->connected());
    const auto l = sink.lines();
    // One line for each chip that was lost. The measurement on the line already closed and the
    // failed reconnect must not report the first loss again.
    EXPECT_EQ(std::count(l.begin(), l.end(), "[ERROR] Serial line lost: " + link), 2);
    unlink(link.c_str());
    rmdir(dir.c_str());
}

TEST(Connect, ALineBackWithinTheTimeOutBringsTheSensorUp) {
    // Unplugged while its settings are read, back under its link half a second later:
    // the bring-up starts over and succeeds, with the settings in the chip.
    ustest::LinkedChip linked(objectAt(0.6));
    linked.chip.inject(*ussim::parseFault("unplug:0.5,code=11"));
    UltraSoundError e;
    std::unique_ptr<UltraSound> s;
    {
        StdoutCapture quiet;
        UltraSoundConnectOptions opts;
        // Has to cover the half second without a line and then a complete second bring-up,
        // including the pause for programming.
        opts.timeout = 5s;
        s = UltraSound::connect(0, linked.link, opts, &e);
    }
    ASSERT_TRUE(s) << e.message;
    EXPECT_TRUE(s->burned());
    const UltraSoundReading r = s->measure();
    EXPECT_EQ(r.status, UltraSoundStatus::Good);
    EXPECT_NEAR(r.distance, 0.6, 0.01);
}

TEST(Connect, AMessageStaysOneLineWhateverThePathHolds) {
    // A newline and the control byte 0x01 stand for any characters that could split or garble a
    // log line.
    const std::string path = std::string("/nonexistent/tty") + '\n' + "USB0\x01";
    SinkCapture sink;
    UltraSoundError e;
    EXPECT_FALSE(UltraSound::connect(0, path, UltraSoundConnectOptions{}, &e));
    EXPECT_EQ(e.device, path);  // as given
    // The message shows the two bytes escaped, as the visible characters \n and \x01, while the
    // error's device field above keeps the raw path for use by a program.
    EXPECT_EQ(e.message, "/nonexistent/tty\\nUSB0\\x01: No such file or directory");
    EXPECT_FALSE(UltraSound::probe(path, 100ms, &e));
    EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
    for (const std::string& l : sink.lines()) EXPECT_EQ(l.find_first_of("\n\x01"), std::string::npos) << l;
    // Makes sure the loop above had lines to look at; with an empty list it would pass without
    // checking anything.
    EXPECT_FALSE(sink.lines().empty());
}

TEST(Reconnect, TheConstructorFindsItsChipAgainAfterAnUnplugWhileItWaits) {
    // The adapter goes while the constructor waits for a silent chip; the constructor
    // has no time-out, so it must find the chip again when its link comes back.
    char tmpl[] = "/tmp/ultrasound-link-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string link = dir + "/sensor0";
    ussim::ChipOptions o = objectAt(0.6);
    // Both callbacks refer to the local link string, which is declared before the chip and so
    // outlives it. The return callback uses the path it is given, since the terminal may come back
    // under another name.
    o.onGone = [&](const std::string&) { unlink(link.c_str()); };  // as udev does
    o.onReturn = [&](const std::string& path) { ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0); };
    ussim::SimChip chip(o);
    ASSERT_EQ(symlink(chip.path().c_str(), link.c_str()), 0);
    // Leaves the first attempts unanswered, so the constructor is still waiting when the line is
    // pulled.
    chip.inject(*ussim::parseFault("silent:3"));
    SinkCapture sink;
    // Detached, and owning what it sets, so a constructor that never returns fails the
    // test instead of hanging it.
    auto up = std::make_shared<std::promise<std::unique_ptr<UltraSound>>>();
    auto done = up->get_future();
    // The thread copies the shared pointer and the link. If the wait below times out and the test
    // returns, the thread still has valid objects to use.
    std::thread([up, link] { up->set_value(std::make_unique<UltraSound>(0, link)); }).detach();
    // Waits until the chip has logged at least two register reads, which shows that the
    // constructor has had one attempt go unanswered and is trying again. Unplugging earlier could
    // hit the opening of the port instead of the wait.
    ASSERT_TRUE(chip.waitFor(
        [](const std::vector<ussim::LogEntry>& log) {
            return std::count_if(log.begin(), log.end(), [](const ussim::LogEntry& e) {
                       return e.kind == ussim::LogEntry::Kind::Frame && e.code == usproto::kRegisterRead;
                   }) >= 2;
        },
        5'000 * kMs));
    chip.unplug(0.5);
    // The promise is fulfilled only when the constructor returns, so this limit stands in for the
    // time-out that the constructor lacks.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the constructor still waits on a closed port";
    const auto s = done.get();
    EXPECT_TRUE(s->connected());
    EXPECT_TRUE(s->burned());
    const UltraSoundReading r = s->measure();
    EXPECT_EQ(r.status, UltraSoundStatus::Good);
    EXPECT_NEAR(r.distance, 0.6, 0.01);
    const auto l = sink.lines();
    // The loss is reported once, however many attempts are made while the link is away.
    EXPECT_EQ(std::count(l.begin(), l.end(), "[ERROR] Serial line lost: " + link), 1);
    EXPECT_EQ(std::count(l.begin(), l.end(), "dev_name: " + link), 2);  // opened, and opened again once back
    unlink(link.c_str());
    rmdir(dir.c_str());
}

TEST(Connect, ACancelEndsTheBringUpAtOnceAndReleasesThePort) {
    // While the chip is silent, and in the burn's one-second pause.
    struct CancelCase {
        const char* name;
        const char* fault;
        // Counted from the start of the canceller thread, just before connect() is called. At 700
        // ms the silent chip is still being asked, and the answering one has been told to program
        // and is in the pause that follows.
        usclock::Nanos after;
        bool burnSent;  // the chip was told to program before the cancel
    };
    const CancelCase cases[] = {{"waiting for the chip", "silent:1000", 700 * kMs, false},
                                {"in the burn's pause", "", 700 * kMs, true}};
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip chip;
        if (*c.fault) chip.inject(*ussim::parseFault(c.fault));
        const ustest::RawPort watch(chip.path(), false);  // opened first: it can look at the flag
        // Counted after the chip and the watching port are open, so their descriptors are in both
        // counts and a difference can only come from connect().
        const int before = ustest::openDescriptors();
        // Atomic because another thread sets it while connect() polls it through a pointer. It
        // must outlive the call, which does not take a copy of the flag.
        std::atomic<bool> cancel{false};
        std::atomic<usclock::Nanos> setAt{0};
        std::thread canceller([&] {
            usclock::pause(c.after);
            // Stored before the flag is raised, so the delay measured below includes the whole
            // time from the cancel to the return and cannot come out too short.
            setAt = usclock::now();
            cancel = true;
        });
        std::string why;
        std::unique_ptr<UltraSound> s;
        usclock::Nanos returned;
        {
            StdoutCapture quiet;
            // With the longest timeout that can be expressed, only the cancel can end this
            // bring-up; a return for any other reason would give a different message.
            s = UltraSound::connect(0, chip.path(), UltraSoundConnectOptions{std::chrono::milliseconds::max(), UltraSoundBurn::IfChanged, &cancel}, &why);
            returned = usclock::now();
        }
        // Joined before setAt is read and before the flags go out of scope, which the thread
        // refers to.
        canceller.join();
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(why, "bring-up of " + chip.path() + " cancelled");
        EXPECT_LT(returned - setAt, 500 * kMs);  // 50 ms on a quiet machine
        EXPECT_EQ(ustest::openDescriptors(), before);
        // A cancel does not undo what was already sent: the silent chip was never programmed, but
        // the one cancelled in the pause was.
        EXPECT_EQ(chip.programmed(), c.burnSent);
        int exclusive = 0;  // emulators may not know the request
        // TIOCGEXCL reads the terminal's exclusive flag, which belongs to the terminal and not to
        // one descriptor. If it stayed set, other programs could not open the port even after the
        // descriptor was closed.
        if (ioctl(watch.fd(), TIOCGEXCL, &exclusive) == 0) {
            EXPECT_EQ(exclusive, 0);
        }
    }
}

TEST(Sink, AClosedStandardOutputDoesNotEndTheProgram) {
    // prog | true: the first line the library writes meets a pipe nobody reads. In this
    // process, not a forked child (a fork of a threaded program can hang under emulation):
    // without the library's care, SIGPIPE ends the whole test program here.
    ussim::SimChip chip;
    // Text still in the buffer would otherwise be flushed into the broken pipe and lost from the
    // test's own output.
    std::fflush(stdout);
    const int saved = dup(1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With its only reading end closed, any write to the pipe fails with EPIPE and raises SIGPIPE,
    // which ends a process by default.
    close(p[0]);
    dup2(p[1], 1);
    close(p[1]);
    const bool up = UltraSound::connect(0, chip.path(), 3s) != nullptr;
    // What is left in the buffer has to go before descriptor 1 is restored, or it would appear in
    // the test's output. The failed writes leave the stream's error mark set, so that is cleared
    // next.
    std::fflush(stdout);
    std::clearerr(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(up);
    // Nothing left behind: SIGPIPE neither blocked nor pending for the program.
    sigset_t mask, pending;
    // With a null set, the call changes nothing and only reads the current mask. It is asked of
    // this thread, the one that called connect(), because a signal mask belongs to a thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// --- The sink ---------------------------------------------------------------------

TEST(Sink, ReceivesEveryLineAndStandardOutputNone) {
    ussim::SimChip chip;
    // One unanswered attempt gives the "epoll wait error" line and the second "Test Connection" in
    // the list below.
    chip.inject(*ussim::parseFault("silent:1"));
    std::vector<std::string> got;
    std::string out, err;
    {
        SinkCapture sink;
        StdoutCapture stdoutCapture;
        {
            // Position 7 is out of range on purpose and gives the two lines about positionID and
            // freqPosID. The inner block closes the sensor before the next connect(), and closing
            // adds no line.
            std::unique_ptr<UltraSound> s = UltraSound::connect(7, chip.path(), 2s);
            ASSERT_TRUE(s);
            s->printUltrasonicMeasResult(9);
        }
        EXPECT_EQ(UltraSound::connect(0, "/nonexistent/tty", 1s), nullptr);
        // Both captures are read while they still live, since their texts go with them at the end
        // of this block.
        got = sink.lines();
        out = stdoutCapture.text();
    }
    const std::vector<std::string> want = {
        "[ERROR] The positionID of UltraSound should be 0 to 3",
        "dev_name: " + chip.path(),
        "[ERROR] The freqPosID of HardwareSetting can only be 0 to 3",
        "[ERROR] Serial communication: epoll wait error",
        "Test Connection",
        "Test Connection",
        "[ERROR] The umr error of printUltrasonicMeasResultExt",
        "dev_name: /nonexistent/tty",
        "[ERROR] open serial error: No such file or directory",
    };
    // Compares the whole list, so an extra line, a missing one or a changed order fails as well as
    // a changed text.
    EXPECT_EQ(got, want);
    EXPECT_EQ(out, "");
    // Without a sink, standard output again.
    StdoutCapture again;
    // Built only for the line that its bad second argument causes. The sink was cleared with the
    // capture above, so the line must go to standard output.
    HardwareSetting(UltraSoundHardware::Profile0, 9);
    EXPECT_EQ(again.text(), "[ERROR] The freqPosID of HardwareSetting can only be 0 to 3\n");
}

TEST(Sink, TheFatalOpenLineGoesToTheSinkToo) {
    // Run in a child because this constructor ends the process when the device cannot be opened,
    // which would take the test program with it. The text comes back through the child's standard
    // output.
    const auto r = ustest::runInChild([] {
        // The length is given to printf because a string_view need not end with a null character.
        UltraSoundLog::setSink([](std::string_view l) { std::printf("sink: %.*s\n", static_cast<int>(l.size()), l.data()); });
        UltraSound s(0, "/nonexistent/tty");
    });
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "sink: dev_name: /nonexistent/tty\nsink: [ERROR] open serial error: No such file or directory\n");
    EXPECT_EQ(r.err, "");
}

// --- The handler ------------------------------------------------------------------

struct SeenLine {
    // Owns its strings, as the line handed to the handler is only sure to be valid during the
    // call.
    UltraSoundLogLevel level;
    std::string device, text;
};

// Collects the library's lines with their level and device while it lives.
class HandlerCapture {
public:
    HandlerCapture() {
        UltraSoundLog::setHandler([this](const UltraSoundLogLine& l) {
            std::lock_guard lock(mu_);
            lines_.push_back({l.level, std::string(l.device), std::string(l.text)});
        });
    }
    // Takes the handler away before the vector and the mutex it writes to are destroyed, as the
    // sink's capture does.
    ~HandlerCapture() { UltraSoundLog::setHandler({}); }
    std::vector<SeenLine> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<SeenLine> lines_;
};

// rfind with start 0 can match only at the beginning, so a line that merely contains "[ERROR] "
// further on counts as progress.
UltraSoundLogLevel levelOf(const std::string& text) {
    return text.rfind("[ERROR] ", 0) == 0 ? UltraSoundLogLevel::Error : UltraSoundLogLevel::Progress;
}

TEST(Handler, SeesEachLinesLevelAndDeviceWithTheSinksText) {
    // A bring-up with a position of no profile and a silent first attempt, a
    // measurement whose replies come short, a lost line, a device that cannot be
    // opened and none given: the stage's device for each line.
    struct Stage {
        std::string device;
        std::function<void()> run;
    };
    // A function of the chip, so that the same stages can run twice on equal chips, first with a
    // sink and then with a handler, and the two outputs can be compared. The stages refer to the
    // chip, which must outlive them.
    auto scenario = [](ussim::SimChip& chip) {
        return std::vector<Stage>{
            {chip.path(),
             [&chip] {
                 std::unique_ptr<UltraSound> s = UltraSound::connect(7, chip.path(), 2s);
                 ASSERT_TRUE(s);
                 // Set after the bring-up, so only the replies to measurements are cut to four
                 // bytes; the check for "length is : 4" below relies on that number.
                 chip.inject(*ussim::parseFault("short:4,code=5,always"));
                 EXPECT_EQ(s->measure().status, UltraSoundStatus::NoReply);
                 s->printUltrasonicMeasResult(9);
                 chip.hangUp();
                 EXPECT_EQ(s->measure().status, UltraSoundStatus::LineLost);
             }},
            {"/nonexistent/tty", [] { EXPECT_EQ(UltraSound::connect(0, "/nonexistent/tty", 1s), nullptr); }},
            {"", [] { EXPECT_EQ(UltraSound::connect(0, "", 1s), nullptr); }},
        };
    };
    std::vector<std::string> sinkTexts;
    std::string sinkChip;
    {
        ussim::SimChip chip;
        chip.inject(*ussim::parseFault("silent:1"));
        SinkCapture sink;
        for (const Stage& st : scenario(chip)) st.run();
        sinkTexts = sink.lines();
        sinkChip = chip.path();
    }
    std::vector<SeenLine> seen;
    std::vector<std::string> devices;  // what each line should name
    std::vector<std::string> texts;    // with the first run's chip in place of this one's
    {
        ussim::SimChip chip;
        chip.inject(*ussim::parseFault("silent:1"));
        HandlerCapture handler;
        for (const Stage& st : scenario(chip)) {
            st.run();
            // Growing the list gives each line that this stage added the stage's device and leaves
            // the earlier entries alone. If 9 lines were there and 11 are now, two new entries are
            // filled. This needs every line to be delivered before run() returns.
            devices.resize(handler.lines().size(), st.device);
        }
        seen = handler.lines();
        for (const SeenLine& l : seen) {
            std::string t = l.text;
            // The two runs use chips with different terminal paths, so this run's path is replaced
            // by the first run's before the texts are compared.
            if (const auto at = t.find(chip.path()); at != std::string::npos) t.replace(at, chip.path().size(), sinkChip);
            texts.push_back(t);
        }
    }
    EXPECT_EQ(texts, sinkTexts);
    // The loop below indexes both lists with the same number, so a difference in length has to
    // stop the test here.
    ASSERT_EQ(seen.size(), devices.size());
    bool errors = false, progress = false, shortReply = false, lost = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].level, levelOf(seen[i].text)) << seen[i].text;
        EXPECT_EQ(seen[i].device, devices[i]) << seen[i].text;
        errors |= seen[i].level == UltraSoundLogLevel::Error;
        progress |= seen[i].level == UltraSoundLogLevel::Progress;
        shortReply |= seen[i].text.rfind("[ERROR] The received message length is : 4", 0) == 0;
        lost |= seen[i].text == "[ERROR] Serial line lost: " + seen[i].device;
    }
    // Proves that the scenario really produced both levels, the short reply and the lost line;
    // otherwise the checks in the loop could pass without having met them.
    EXPECT_TRUE(errors && progress && shortReply && lost);
}

TEST(Handler, AGroupsLinesNameTheirOwnSensorsDevice) {
    // Brought up side by side, so the lines of both interleave; position 7 has no
    // profile of its own, whose line comes from the settings record.
    ussim::SimChip a, b;
    HandlerCapture handler;
    std::string why;
    auto group = UltraSoundGroup::connect({{7, a.path()}, {0, b.path()}}, 3s, &why);
    ASSERT_TRUE(group) << why;
    // Marks where the bring-up ends. Lines from this index on come from the measurement, where
    // only b has been given a fault.
    const std::size_t bringUpLines = handler.lines().size();
    b.inject(*ussim::parseFault("corrupt:0x01@1,code=5,always"));
    const std::vector<UltraSoundReading> r = group->measure();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, UltraSoundStatus::Good);
    EXPECT_EQ(r[1].status, UltraSoundStatus::BadReply);

    const std::vector<SeenLine> seen = handler.lines();
    std::map<std::string, int> testConnections;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const SeenLine& l = seen[i];
        // The lines of both sensors are interleaved, so their order says nothing about who wrote
        // them; each must name one of the two devices and never be left without one.
        ASSERT_TRUE(l.device == a.path() || l.device == b.path()) << l.text << " names " << l.device;
        if (l.text.rfind("dev_name: ", 0) == 0) {
            EXPECT_EQ(l.text, "dev_name: " + l.device);
        }
        // Only position 7 is out of range, so these complaints can come from a alone, even though
        // they arise while the settings are built and not on its serial line.
        if (l.text.find("positionID") != std::string::npos || l.text.find("freqPosID") != std::string::npos) {
            EXPECT_EQ(l.device, a.path()) << l.text;
        }
        if (l.text == "Test Connection") ++testConnections[l.device];
        if (i >= bringUpLines) {
            EXPECT_EQ(l.device, b.path()) << "only b's replies are faulty: " << l.text;
        }
    }
    EXPECT_EQ(testConnections[a.path()], 1);
    EXPECT_EQ(testConnections[b.path()], 1);
    // If the faulty reply had logged nothing, the check on the lines after the bring-up would
    // never have run.
    EXPECT_GT(seen.size(), bringUpLines);
}

}  // namespace
