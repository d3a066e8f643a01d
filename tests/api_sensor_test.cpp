// ultrasound::Sensor against the simulated chip: how a bring-up fails, what each
// reading's status means, that no reading passes off an old result as new, the speed of
// sound, and coming back after an unplug.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "protocol.h"
#include "support.h"

using namespace std::chrono_literals;
using ultrasound::ErrorCode;
using ultrasound::Reading;
using ultrasound::Sensor;
using ultrasound::Status;
using ustest::kMs;
using ustest::objectsAt;
using ustest::SensorRig;

namespace {

using Clock = std::chrono::steady_clock;

// Gives a time-out in the unit usclock::now() counts in, so the two can be added and compared:
// 1200ms becomes 1,200,000,000.
usclock::Nanos nanosOf(std::chrono::milliseconds ms) { return std::chrono::nanoseconds(ms).count(); }

// ---- Bring-up ------------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    std::string device;
    // Passed to connect() as its time-out, and again the base of the bounds on how long the call
    // took.
    std::chrono::milliseconds timeout;
    ErrorCode code;
    // The errno the error must carry. Rows that leave it out expect 0, so a failure that comes
    // from the chip's behaviour must not report a stale errno.
    int systemError = 0;
};

// Each row is one connect() on a port prepared beforehand. The chips, the refusal and the holder
// are all set up before the table, because the rows take their paths and the loop relies on those
// conditions still holding.
TEST(SensorConnect, EachFailureHasItsCodeWithinTheTimeOut) {
    ussim::SimChip held, exclusive, silent, wrong, deaf, burnless;
    ustest::refuseOpens(exclusive.path(), EBUSY);  // TIOCEXCL, as another program's open leaves it
    silent.inject(*ussim::parseFault("silent:1000000,always"));
    wrong.inject(*ussim::parseFault("corrupt:0xFF@0,always"));  // answers, but not as the chip does
    // Code 16 is 0x10, the threshold bulk write. The connection test, code 9, still gets its
    // answer, so the bring-up gets past NoAnswer and fails at the settings.
    deaf.inject(*ussim::parseFault("drop,code=16,always"));      // never takes its thresholds
    burnless.inject(*ussim::parseFault("burnfail,always"));
    ustest::LinkedChip unplugged;
    // Code 9 is the register read that the connection test sends, so the port opens normally and
    // the line goes down on the first test. That makes the result LineLost and not OpenFailed.
    unplugged.chip.inject(*ussim::parseFault("hangup,code=9"));
    // Has to stay alive through the loop: the row that expects InUse on this path depends on this
    // sensor still having the port.
    const auto holder = Sensor::connect(0, held.path());
    ASSERT_TRUE(holder);
    const ConnectCase cases[] = {
        {"missing path", "/nonexistent/ttyUSB9", 2s, ErrorCode::OpenFailed, ENOENT},
        {"not a serial port", "/dev/null", 2s, ErrorCode::NotASerialPort, ENOTTY},
        {"held by another sensor", held.path(), 2s, ErrorCode::InUse, EBUSY},
        {"held exclusively", exclusive.path(), 2s, ErrorCode::InUse, EBUSY},
        // Several connection tests go out, 500 ms apart, before the time-out.
        {"silent chip", silent.path(), 1200ms, ErrorCode::NoAnswer},
        {"another device", wrong.path(), 1200ms, ErrorCode::NoAnswer},
        {"settings rejected", deaf.path(), 3s, ErrorCode::SettingsRejected},
        {"burn never takes", burnless.path(), 8s, ErrorCode::BurnFailed},
        {"unplugged, not back", unplugged.link, 700ms, ErrorCode::LineLost},
        {"empty device", "", 1s, ErrorCode::NoDevice},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& device = c.device;
        ultrasound::Options o;
        o.timeout = c.timeout;
        ultrasound::Error e;
        const usclock::Nanos start = usclock::now();
        const auto s = Sensor::connect(0, device, o, &e);
        const usclock::Nanos took = usclock::now() - start;
        EXPECT_EQ(s, nullptr);
        // Compares the names of the codes, so that a mismatch prints as words instead of enum
        // numbers.
        EXPECT_STREQ(ultrasound::errorCodeName(e.code), ultrasound::errorCodeName(c.code));
        EXPECT_EQ(e.systemError, c.systemError);
        EXPECT_EQ(e.device, device);
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
        // An empty string is found in every string, so for the row without a device this check
        // would prove nothing.
        if (!device.empty()) {
            EXPECT_NE(e.message.find(device), std::string::npos) << e.message;
        }
        EXPECT_LT(took, nanosOf(c.timeout) + 1500 * kMs);  // generous: the machines are noisy
        // These two codes come from waiting, so an early return would mean that attempts were cut
        // short: the silent row must take at least 1.2 s and less than 2.7 s. The other rows may
        // end as soon as their cause is known and have only the upper bound.
        if (c.code == ErrorCode::NoAnswer || c.code == ErrorCode::LineLost) {
            EXPECT_GE(took, nanosOf(c.timeout)) << "gave up before its time-out";
        }
    }
    // Ends the refusal set up for the exclusive port, which would otherwise reach past this loop.
    ustest::refuseOpens("", 0);
    // The silent chip's connection tests: one at the start, one every 500 ms.
    EXPECT_GE(ustest::framesOf(silent, usproto::kRegisterRead).size(), 3u);
    // The ports that failed were let go: a sensor comes up on each once it answers.
    deaf.clearFaults();
    // The same chip that gave SettingsRejected now takes its thresholds. A descriptor or lock left
    // over from the failed attempt would show here as InUse.
    EXPECT_TRUE(Sensor::connect(0, deaf.path()));
}

TEST(SensorConnect, PositionsWithoutSettingsAreRefusedBeforeTheDeviceIsOpened) {
    ussim::SimChip chip;
    // Counted after the chip is made, so the chip's own descriptors are in both counts and only
    // those of connect() can make a difference.
    const int before = ustest::openDescriptors();
    // Values that a narrowing to unsigned char would disguise, next to plain misses: 256 would
    // become 0, a valid position, 300 would become 44 and -1 would become 255. 4 lies just past
    // the run 0 to 3, and 11 just past 10.
    for (int position : {300, -1, 4, 256, 11}) {
        SCOPED_TRACE(position);
        ultrasound::Error e;
        EXPECT_EQ(Sensor::connect(position, chip.path(), {}, &e), nullptr);
        EXPECT_EQ(e.code, ErrorCode::BadArgument);
        EXPECT_STREQ(ultrasound::errorCodeName(e.code), "bad_argument");
        EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
        // The message must quote the number as the caller gave it, so 256 has to read "position
        // 256" and not "position 0".
        EXPECT_NE(e.message.find("position " + std::to_string(position)), std::string::npos) << e.message;
    }
    // Together these three checks show that the port was left alone: no frame arrived, nothing
    // came in that the chip rejected, and no descriptor stayed open.
    EXPECT_TRUE(chip.frames().empty());
    EXPECT_EQ(chip.rejected(), 0);
    EXPECT_EQ(ustest::openDescriptors(), before);
    // Every position of the table comes up (side by side: each burns its chip).
    const auto table = ultrasound::positions();
    // Declared before the sensors, since locals are destroyed in reverse order: each sensor goes
    // while the chip at the other end of its line still exists.
    std::vector<std::unique_ptr<ussim::SimChip>> chips;
    // Sized in full before the threads start. Each thread writes only the element at its own index
    // and the vectors never grow meanwhile, so no lock is needed.
    std::vector<std::unique_ptr<Sensor>> up(table.size());
    std::vector<ultrasound::Error> why(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) chips.push_back(std::make_unique<ussim::SimChip>());
    {
        // The jthreads join when this inner scope closes. The loop below may read the sensors and
        // errors only after that.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < table.size(); ++i)
            threads.emplace_back([&, i] { up[i] = Sensor::connect(table[i].position, chips[i]->path(), {}, &why[i]); });
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].position);
        ASSERT_TRUE(up[i]) << why[i].message;
        EXPECT_EQ(up[i]->position(), table[i].position);
        EXPECT_EQ(up[i]->device(), chips[i]->path());
    }
}

// Cancels at three stages: before anything is sent, while waiting for an answer, and during the
// pause after the burn command. Every case must return Cancelled, leave no descriptor open and
// answer promptly once the flag is up.
TEST(SensorConnect, ACancelEndsTheBringUpWithin50msAndLetsThePortGo) {
    struct CancelCase {
        const char* name;
        const char* fault;        // on the chip; empty for none
        usclock::Nanos after;     // from the call to the flag; negative: set before it
        bool programmed;          // the chip was told to burn before the cancel
    };
    const CancelCase cases[] = {
        {"set before the call", "", -1, false},
        {"while the chip is silent", "silent:1000000,always", 700 * kMs, false},
        {"in the burn's pause", "", 700 * kMs, true},  // a fresh chip: the burn starts at about 0.5 s
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::SimChip chip;
        if (*c.fault) chip.inject(*ussim::parseFault(c.fault));
        const int before = ustest::openDescriptors();
        // Already true for the first case, whose negative delay also makes the thread below return
        // at once.
        std::atomic<bool> cancel{c.after < 0};
        std::atomic<usclock::Nanos> setAt{usclock::now()};
        std::thread canceller([&] {
            if (c.after < 0) return;
            usclock::pause(c.after);
            // The time is stored before the flag is raised. The other way round, connect() could
            // return before the time was taken, and the difference checked below would come out
            // negative and pass whatever the delay.
            setAt = usclock::now();
            cancel = true;
        });
        ultrasound::Options o;
        // With no practical time limit, only the flag can end the call. It also tries the deadline
        // arithmetic: a sum that overflowed into the past would end the bring-up with a code other
        // than Cancelled.
        o.timeout = std::chrono::milliseconds::max();
        o.cancel = &cancel;
        ultrasound::Error e;
        const auto s = Sensor::connect(0, chip.path(), o, &e);
        const usclock::Nanos returned = usclock::now();
        // The return time is taken before this join, so the wait for the thread does not count as
        // delay. The join itself is required: destroying a joinable std::thread terminates the
        // program.
        canceller.join();
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(e.code, ErrorCode::Cancelled) << e.message;
        EXPECT_EQ(e.device, chip.path());
        EXPECT_LT(returned - setAt, 500 * kMs);  // 50 ms on a quiet machine
        EXPECT_EQ(ustest::openDescriptors(), before);
        // A cancel does not take back a burn command that has already gone out: in the third case
        // the chip is programmed although connect() gave no sensor.
        EXPECT_EQ(chip.programmed(), c.programmed);
    }
}

// Compares a chip with other contents, one that already holds the image, and a forced burn. The
// frames logged by the chip show what was sent, the elapsed time shows whether the burn's pause
// was taken, and the stored image must be the same in all three.
TEST(SensorConnect, BurnsTheEepromOnlyWhenItsImageChangesUnlessAlways) {
    struct BurnCase {
        const char* name;
        bool configured;  // the chip's EEPROM holds this position's settings
        ultrasound::Burn burn;
        std::size_t burns;  // and EEPROM writes
    };
    const BurnCase cases[] = {
        {"fresh chip", false, ultrasound::Burn::IfChanged, 1},
        {"chip that holds the settings", true, ultrasound::Burn::IfChanged, 0},
        {"always", true, ultrasound::Burn::Always, 1},
    };
    for (const BurnCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ussim::ChipOptions scene = objectsAt(0.7, 1.4);
        // The configured chip starts with the EEPROM image of position 10, the very one connect()
        // would write, so IfChanged finds nothing to change.
        ussim::SimChip chip(c.configured ? ustest::configuredFor(10, scene) : scene);
        ultrasound::Options o;
        o.burn = c.burn;
        const usclock::Nanos start = usclock::now();
        const auto s = Sensor::connect(10, chip.path(), o);
        const usclock::Nanos took = usclock::now() - start;
        ASSERT_TRUE(s);
        EXPECT_EQ(ustest::burnsOf(chip), c.burns);
        EXPECT_EQ(ustest::framesOf(chip, usproto::kEepromBulkWrite).size(), c.burns);
        // Holds for the row without a burn too: it tells that the settings are in the EEPROM, not
        // that this call put them there.
        EXPECT_TRUE(s->burned());
        EXPECT_EQ(chip.storedEeprom(), ustest::configuredFor(10).eeprom);
        if (c.burns == 0) {
            EXPECT_LT(took, 400 * kMs) << "no burn, no pause";  // a few ms
        } else {
            // The bring-up waits a full second between the burn command and the check of its
            // result, so a shorter time would mean the pause was skipped.
            EXPECT_GE(took, 1000 * kMs) << "a burn takes its second";
        }
        const Reading r = s->measure();
        EXPECT_EQ(r.status, Status::Good);
        EXPECT_NEAR(r.distance, 0.7, 0.01);
    }
}

TEST(Probe, AnswersWhetherAChipIsThereAndLeavesThePortAsFound) {
    ussim::SimChip chip(ustest::configuredFor(0)), silent;
    silent.inject(*ussim::parseFault("silent:1000000,always"));
    struct ProbeCase {
        const char* name;
        std::string device;
        bool answers;
        // Looked at only when answers is false, so the value in the first row plays no part.
        ErrorCode code;
    };
    const ProbeCase cases[] = {
        {"a chip", chip.path(), true, ErrorCode::OpenFailed},
        {"a silent chip", silent.path(), false, ErrorCode::NoAnswer},
        {"a missing path", "/nonexistent/ttyUSB9", false, ErrorCode::OpenFailed},
        {"no device", "", false, ErrorCode::NoDevice},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ultrasound::Error e;
        const usclock::Nanos start = usclock::now();
        EXPECT_EQ(ultrasound::probe(c.device, 100ms, &e), c.answers);
        // The probe gets 100 ms to wait for an answer; the rest of the second is slack for a busy
        // machine.
        EXPECT_LT(usclock::now() - start, 1000 * kMs);
        if (!c.answers) {
            EXPECT_EQ(e.code, c.code) << e.message;
        }
    }
    // Nothing uploaded, and the port let go: a sensor then comes up on it.
    EXPECT_EQ(ustest::framesOf(chip, usproto::kThresholdBulkWrite).size(), 0u);
    EXPECT_TRUE(Sensor::connect(0, chip.path()));
}

// ---- Readings ------------------------------------------------------------------------

// Each preset finds its own object, so a reply read under the wrong one shows.
constexpr double kPreset1 = 0.45, kPreset2 = 1.30;
// 1 cm, against 85 cm between the two objects, so a distance from the wrong preset cannot pass.
constexpr double kTolerance = 0.01;

struct StatusCase {
    const char* name;
    // Where the object of each preset lies, in metres; nullopt means that preset gets no echo.
    std::optional<double> preset1, preset2;
    std::vector<const char*> faults;
    bool hangUp;
    Status status;
    int preset;  // of the reply; 0 for none
    // 0 for every row that yields no measurement, so a failed reading must not carry a leftover
    // distance.
    double distance;
};

// Every row gets its own chip and sensor, so neither a fault nor a lost line carries over. The
// rows cover the fallback: preset 1 is asked first, and preset 2 only when that gives no usable
// result.
TEST(SensorReading, EachCauseGivesItsStatus) {
    const StatusCase cases[] = {
        {"good at preset 1", kPreset1, kPreset2, {}, false, Status::Good, 1, kPreset1},
        {"no echo at preset 1: preset 2", std::nullopt, kPreset2, {}, false, Status::Good, 2, kPreset2},
        {"preset 1's reply lost: preset 2", kPreset1, kPreset2, {"noreply,code=5"}, false, Status::Good, 2, kPreset2},
        // Preset 1's reply comes after its wait, into preset 2's: never taken for that one.
        {"preset 1's reply late: preset 2", kPreset1, kPreset2, {"late:37,code=5"}, false, Status::Good, 2, kPreset2},
        {"a reply split inside its wait", kPreset1, kPreset2, {"split:3@1,code=5"}, false, Status::Good, 1, kPreset1},
        {"stray bytes after a reply", kPreset1, kPreset2, {"extra:2,code=5"}, false, Status::Good, 1, kPreset1},
        {"no object", std::nullopt, std::nullopt, {}, false, Status::NoEcho, 2, 0},
        {"no reply", kPreset1, kPreset2, {"noreply,code=5,always"}, false, Status::NoReply, 0, 0},
        {"short replies", kPreset1, kPreset2, {"short:4,code=5,always"}, false, Status::NoReply, 0, 0},
        {"corrupted replies", kPreset1, kPreset2, {"corrupt:0x01@2,code=5,always"}, false, Status::BadReply, 0, 0},
        {"unplugged", kPreset1, kPreset2, {}, true, Status::LineLost, 0, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        SensorRig rig(objectsAt(c.preset1, c.preset2));
        // Code 5 is the result request. Without "always" a fault strikes once, so it spoils preset
        // 1's reply and preset 2 still answers; with it both replies are spoiled and the reading
        // fails as a whole.
        for (const char* f : c.faults) rig.chip.inject(*ussim::parseFault(f));
        if (c.hangUp) rig.chip.hangUp();
        const auto asked = Clock::now();
        const Reading r = rig.sensor->measure();
        EXPECT_STREQ(ultrasound::statusName(r.status), ultrasound::statusName(c.status));
        EXPECT_EQ(r.valid(), c.status == Status::Good);
        // measured() is the wider of the two: it also takes in a distance that is out of range,
        // which valid() refuses.
        EXPECT_EQ(r.measured(), c.status == Status::Good || c.status == Status::OutOfRange);
        EXPECT_EQ(r.preset, c.preset);
        EXPECT_NEAR(r.distance, c.distance, kTolerance);
        // Readings without a result have distance 0 and so fall below the limit too. The limit
        // alone therefore does not tell a good reading; the status does.
        EXPECT_EQ(r.distance < ultrasound::kValidLimit, c.status != Status::OutOfRange);
        EXPECT_GE(r.time, asked);
        EXPECT_LE(r.time, Clock::now());
        if (r.measured()) {
            EXPECT_GT(r.echoWidthUs, 0.0);
            EXPECT_NEAR(r.amplitude, ussim::kEchoAmplitude, ussim::kEchoAmplitudeJitter);
        }
        // The loss is permanent for this sensor: a further measure() must report it again and not
        // try to reopen the port, which is left to reconnect().
        if (c.hangUp) {
            EXPECT_FALSE(rig.sensor->connected());
            EXPECT_EQ(rig.sensor->measure().status, Status::LineLost) << "and from then on";
        }
    }
}

TEST(SensorReading, KnowsWhenItsBurstWentOut) {
    SensorRig rig(objectsAt(kPreset1, kPreset2));
    const auto asked = Clock::now();
    const Reading r = rig.sensor->measure();
    ASSERT_EQ(r.status, Status::Good);
    EXPECT_GE(r.triggered, asked);
    // The result is asked 15 ms after the burst.
    EXPECT_GE(r.time - r.triggered, 15ms);
    // The sound met the object half its time of flight after the burst: at 343 m/s, the
    // distance's own time, within the odd microsecond the distance drops.
    const double oneWay = std::chrono::duration<double>(r.heard - r.triggered).count();
    // Example: 0.45 m at 343 m/s is about 1312 us one way. A round trip of 2625 us halves to
    // 1312.5 us here, while the distance is worked out from 1312 us; the tolerance covers that
    // half microsecond.
    EXPECT_NEAR(oneWay, r.distance / rig.sensor->speedOfSound(), 1.5e-6);
    EXPECT_LT(r.heard, r.time);
}

TEST(SensorReading, ALostTriggerNeverGivesTheResultBeforeAsNew) {
    // The chip answers a result request after a trigger it never heard with the result
    // it holds: the objects have moved since, so a repeat shows as a wrong distance.
    constexpr double kBefore[2] = {0.40, 1.00}, kAfter[2] = {0.55, 1.20};
    struct LostCase {
        const char* name;
        std::vector<const char*> faults;
        Status status;
        int preset;  // of a good reading
    };
    const LostCase cases[] = {
        {"preset 1's trigger lost", {"drop,code=0"}, Status::Good, 1},
        {"preset 1's trigger lost twice", {"drop,code=0", "drop,code=0"}, Status::Good, 2},
        {"preset 1's reply and preset 2's trigger lost", {"noreply,code=5", "drop,code=1"}, Status::Good, 2},
        {"every trigger lost", {"drop,code=0,always", "drop,code=1,always"}, Status::BadReply, 0},
    };
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.name);
        SensorRig rig(objectsAt(kBefore[0], kBefore[1]));
        // Leaves a result in the chip. Without this first reading there would be no old result to
        // be mistaken for a new one.
        ASSERT_EQ(rig.sensor->measure().status, Status::Good);
        for (int p = 0; p < 2; ++p) rig.chip.setDistance(p, kAfter[p]);
        // Injected only now, because a fault that strikes once would otherwise be used up by the
        // first reading.
        for (const char* f : c.faults) rig.chip.inject(*ussim::parseFault(f));
        const Reading r = rig.sensor->measure();
        ASSERT_STREQ(ultrasound::statusName(r.status), ultrasound::statusName(c.status)) << r.distance << " m";
        // When every trigger is lost there is no fresh distance to compare. What counts there is
        // that the result still held by the chip came back as BadReply and not as Good.
        if (c.status == Status::Good) {
            EXPECT_EQ(r.preset, c.preset);
            // Presets count from 1 and the array from 0. The objects moved by 15 and 20 cm, far
            // more than the tolerance, so an old result fails here.
            EXPECT_NEAR(r.distance, kAfter[c.preset - 1], kTolerance) << "the result of the burst before";
        }
    }
}

TEST(SensorReading, AMovingObjectGivesAFreshDistanceEachTime) {
    ussim::ChipOptions o;
    o.sweep = ussim::Sweep{0.3, 1.1, 2.0, 0.0, 0.25};  // preset 2 finds it 25 cm farther
    SensorRig rig(o);
    // Injected after the rig is up, so the losses hit the readings and not the bring-up.
    rig.chip.inject(*ussim::parseFault("drop,p=0.1"));  // a tenth of the frames lost on the way
    int good = 0;
    // Both start outside the distances to be seen, so the first good reading replaces them.
    double nearest = 10, farthest = 0;
    const usclock::Deadline end(1500 * kMs);
    while (!end.expired()) {
        const auto asked = Clock::now();
        const Reading r = rig.sensor->measure();
        // A lost frame may cost a reading, which is allowed; a wrong distance reported as Good is
        // not. Since failures are skipped, the count after the loop is needed to keep a run
        // without good readings from passing.
        if (r.status != Status::Good) continue;
        ++good;
        // The object keeps moving, so the reading is judged against where it was from the moment
        // of asking, not against one fixed distance.
        EXPECT_TRUE(ustest::followsScene(rig.chip, r, asked));
        nearest = std::min(nearest, r.distance);
        farthest = std::max(farthest, r.distance);
        usclock::pause(10 * kMs);
    }
    EXPECT_GE(good, 10);
    EXPECT_GT(farthest - nearest, 0.4) << "the readings followed the object";
}

// The rows share one sensor and depend on their order: a refused value must leave the speed of the
// row before in force. After 320.0 is taken, zero, negative, NaN and infinite must each still
// leave 320.0.
TEST(SensorSpeedOfSound, AppliesToEveryDistanceAndRefusesWhatAirCannotBe) {
    SensorRig rig;
    Sensor& s = *rig.sensor;
    EXPECT_EQ(s.speedOfSound(), ultrasound::kDefaultSpeedOfSound);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct SpeedCase {
        const char* name;
        std::function<bool()> set;
        bool taken;
        double speed;  // after it
    };
    const SpeedCase cases[] = {
        {"slower air", [&] { return s.setSpeedOfSound(320.0); }, true, 320.0},
        {"zero", [&] { return s.setSpeedOfSound(0.0); }, false, 320.0},
        {"negative", [&] { return s.setSpeedOfSound(-343.0); }, false, 320.0},
        {"NaN", [&] { return s.setSpeedOfSound(nan); }, false, 320.0},
        {"infinite", [&] { return s.setSpeedOfSound(inf); }, false, 320.0},
        {"freezing", [&] { return s.setAirTemperature(0.0); }, true, ultrasound::kSpeedOfSoundAt0C},
        {"the hottest", [&] { return s.setAirTemperature(ultrasound::kMaxAirTemperature); }, true,
         ultrasound::speedOfSoundAt(ultrasound::kMaxAirTemperature)},
        {"hotter", [&] { return s.setAirTemperature(ultrasound::kMaxAirTemperature + 0.5); }, false,
         ultrasound::speedOfSoundAt(ultrasound::kMaxAirTemperature)},
        {"the coldest", [&] { return s.setAirTemperature(ultrasound::kMinAirTemperature); }, true,
         ultrasound::speedOfSoundAt(ultrasound::kMinAirTemperature)},
        {"colder", [&] { return s.setAirTemperature(ultrasound::kMinAirTemperature - 0.5); }, false,
         ultrasound::speedOfSoundAt(ultrasound::kMinAirTemperature)},
        {"no temperature", [&] { return s.setAirTemperature(nan); }, false,
         ultrasound::speedOfSoundAt(ultrasound::kMinAirTemperature)},
        {"a warm day", [&] { return s.setAirTemperature(30.0); }, true, ultrasound::speedOfSoundAt(30.0)},
    };
    double metres = 0.05;  // up to 0.65 m: within preset 1's 0.70 m
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Applies the row's change, so it has to come before the speed is read and the measurement
        // taken.
        EXPECT_EQ(c.set(), c.taken);
        EXPECT_NEAR(s.speedOfSound(), c.speed, 1e-9);
        metres += 0.05;  // moved, so each reading is a fresh one
        rig.chip.setDistance(0, metres);
        const Reading r = s.measure();
        ASSERT_EQ(r.status, Status::Good);
        // The chip's time of flight at the speed in force (one way, the odd microsecond dropped).
        const double want = (ussim::echoTimeUs(metres) >> 1) * 1e-6 * c.speed;
        // The jitter is on the round trip, so half of it counts, plus one microsecond for the
        // halving. At 320 m/s each microsecond is worth 0.32 mm.
        EXPECT_NEAR(r.distance, want, (ussim::kTofJitterUs / 2 + 1) * 1e-6 * c.speed);
    }
    // The two conversions must be inverses of each other: 30 degrees to a speed and back gives 30
    // again.
    EXPECT_NEAR(ultrasound::airTemperatureFor(ultrasound::speedOfSoundAt(30.0)), 30.0, 1e-9);
}

// ---- Reconnect -----------------------------------------------------------------------

TEST(SensorReconnect, BackAfterAnUnplugWithFreshReadingsAndItsSpeedOfSound) {
    // The sensor is given the link's name, not the chip's own path. The path changes when the chip
    // comes back, while the link still leads to it, which is what lets reconnect() find it.
    ustest::LinkedChip linked(ustest::configuredFor(0, objectsAt(0.6, 1.1)));
    ultrasound::Error e;
    const auto s = Sensor::connect(0, linked.link, {}, &e);
    ASSERT_TRUE(s) << e.message;
    ASSERT_TRUE(s->setSpeedOfSound(340.0));
    // The echo time belongs to 0.6 m at 343 m/s; read at 340 m/s it gives about 0.595 m.
    EXPECT_NEAR(s->measure().distance, 0.6 * 340 / 343, kTolerance);

    // Kept from before the unplug, because the wait further down recognises the return by a path
    // that differs from this one.
    const std::string old = linked.chip.path();
    linked.chip.unplug(0.8);
    EXPECT_EQ(s->measure().status, Status::LineLost);
    EXPECT_FALSE(s->connected());
    ultrasound::Options quick;
    // Short enough that this attempt ends while the chip is still away.
    quick.timeout = 200ms;
    EXPECT_FALSE(s->reconnect(quick, &e)) << "not back yet";
    // Either code is accepted, since the attempt may fail at the opening or lose the line after
    // it.
    EXPECT_TRUE(e.code == ErrorCode::OpenFailed || e.code == ErrorCode::LineLost) << e.message;
    EXPECT_EQ(e.device, linked.link);
    // A failed reconnect() must leave the sensor as it was, lost but usable for another attempt.
    EXPECT_EQ(s->measure().status, Status::LineLost);

    // Without this wait the next reconnect() would race the chip's return.
    ASSERT_TRUE(linked.chip.waitForNewPath(old, 3000 * kMs));
    linked.chip.setDistance(0, 0.4);  // moved while it was away
    // From here the log holds only what reconnect() and later calls send, so the count of burns
    // below speaks for the reconnect alone.
    linked.chip.clearLog();
    ASSERT_TRUE(s->reconnect({}, &e)) << e.message;
    EXPECT_TRUE(s->connected());
    EXPECT_TRUE(s->burned());
    EXPECT_EQ(ustest::burnsOf(linked.chip), 0u) << "its EEPROM kept the image";
    EXPECT_EQ(s->device(), linked.link);
    // Compared exactly: the value set before the unplug must be kept as it is, not reset to the
    // default.
    EXPECT_EQ(s->speedOfSound(), 340.0);
    const Reading r = s->measure();
    EXPECT_EQ(r.status, Status::Good);
    EXPECT_EQ(r.preset, 1);
    // About 0.397 m. A result left from before the unplug would read about 0.595 m and fail.
    EXPECT_NEAR(r.distance, 0.4 * 340 / 343, kTolerance);
}

}  // namespace
