// The serial link: device table, fatal opens, and what serialRead and serialSend
// make of what the line delivers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "positions.h"
#include "protocol.h"
#include "support.h"

using ustest::Bytes;
using ustest::kMs;
using ustest::lines;
using ustest::Rig;
using ustest::runInChild;
using ustest::StdoutCapture;

namespace {

// The null list is a sample that includes 255, the top of unsigned char's range, so the lookup
// must cope with an identifier far beyond its table. The int(id) casts make a failure print a
// number; an unsigned char would be streamed as a character.
TEST(Positions, DeviceAndProfileOfEachPosition) {
    EXPECT_STREQ(uspos::devicePath(0), "/dev/ttyTHS1");
    EXPECT_STREQ(uspos::devicePath(10), "/dev/ttyUSB0");
    for (unsigned char id : {1, 2, 3, 4, 9, 11, 255}) EXPECT_EQ(uspos::devicePath(id), nullptr) << int(id);
    EXPECT_EQ(uspos::profileFor(3), UltraSoundHardware::Profile1);
    for (unsigned char id : {0, 1, 2, 10, 7}) EXPECT_EQ(uspos::profileFor(id), UltraSoundHardware::Profile0) << int(id);
}

TEST(OpenFails, FixedDeviceOfPosition10EndsTheProcess) {
    struct stat st{};
    if (stat("/dev/ttyUSB0", &st) == 0) GTEST_SKIP() << "/dev/ttyUSB0 exists here; a test must not talk to a real device";
    // The constructor ends the process when the open fails, so it runs in a child and the parent
    // judges the exit status and both streams. An exit status keeps eight bits, so exit(-1) also
    // reads as 255.
    const auto r = runInChild([] { UltraSound s(10); });
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "ID = 10\ndev_name: /dev/ttyUSB0\n");
    EXPECT_EQ(r.err, "[ERROR] open serial error: No such file or directory\n");
}

// With an explicit path the constructor prints no "ID =" line, unlike the fixed-device case above.
// The device name goes to stdout and the open error to stderr.
TEST(OpenFails, MissingPathEndsTheProcess) {
    const auto r = runInChild([] { UltraSound s(0, "/nonexistent/tty"); });
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "dev_name: /nonexistent/tty\n");
    EXPECT_EQ(r.err, "[ERROR] open serial error: No such file or directory\n");
}

// With no device to open, the errors go to stdout and stderr stays empty, the reverse of a failed
// open. Position 3 lies within the range the message names and still has no device; 42 gets the
// range error first and then the missing-device error.
TEST(OpenFails, PositionsWithoutADeviceEndTheProcess) {
    const std::pair<unsigned char, std::string> cases[] = {
        {1, "[ERROR] No serial device for positionID 1\n"},
        {2, "[ERROR] No serial device for positionID 2\n"},
        {3, "[ERROR] No serial device for positionID 3\n"},
        {42, "[ERROR] The positionID of UltraSound should be 0 to 3\n[ERROR] No serial device for positionID 42\n"},
    };
    for (const auto& [id, out] : cases) {
        // The init capture copies the structured binding, because capturing such a name directly
        // is not accepted before C++20.
        const auto r = runInChild([id = id] { UltraSound s(id); });
        EXPECT_EQ(r.exitStatus, 255) << int(id);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
    }
}

// A brought-up sensor whose line the test drives by hand.
struct Link : testing::Test {
    // googletest builds a new fixture for each TEST_F, so faults, hang-ups and queued bytes of one
    // test do not reach the next.
    Rig rig;
    // The last byte of a frame is the inverted sum of the bytes after 0x55: 0x09 + 0x4C = 0x55,
    // inverted 0xAA. For the request below, 0x05 inverted is 0xFA. This register read is answered
    // with 3 bytes, the request with 6.
    const Bytes read4C = {0x55, 0x09, 0x4C, 0xAA};
    const Bytes request = {0x55, 0x05, 0xFA};

    // ASSERT_EQ needs a function returning void, and a failure here leaves only this helper: the
    // calling test is marked failed but runs on.
    void send(const Bytes& b) { ASSERT_EQ(rig.sensor->serialSend(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size())); }
};

TEST_F(Link, NoReplyTimesOutAfter30ms) {
    rig.chip.inject(*ussim::parseFault("noreply"));
    send(read4C);
    // The sevens are a marker: the last check shows that a read which timed out wrote nothing into
    // the caller's buffer.
    unsigned char buf[3] = {7, 7, 7};
    ustest::StdoutCapture out;
    const usclock::Nanos start = usclock::now();
    EXPECT_FALSE(rig.sensor->serialRead(buf, 3));
    const usclock::Nanos took = usclock::now() - start;
    // The 0.1 ms of slack allows for clock and timer granularity. The upper bound is loose, since
    // a loaded machine may wake the reader late.
    EXPECT_GE(took, 30 * kMs - 100'000);
    EXPECT_LT(took, 200 * kMs);
    EXPECT_EQ(out.text(), "[ERROR] Serial communication: epoll wait error\n");
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({7, 7, 7}));
}

TEST_F(Link, ShortReplyKeepsWhatArrived) {
    rig.chip.inject(*ussim::parseFault("short:4"));
    send(request);
    // The buffer starts as zeros, so buf[4] still being 0 shows that nothing was stored past the
    // four bytes that came. serialRead returns false, yet the partial bytes stay in the buffer, so
    // a caller must look at the result before using them.
    unsigned char buf[6] = {};
    ustest::StdoutCapture out;
    EXPECT_FALSE(rig.sensor->serialRead(buf, 6));
    EXPECT_EQ(out.text(), "[ERROR] The received message length is : 4 but not 6\n");
    EXPECT_EQ(buf[0], 0x40);
    EXPECT_EQ(buf[3], 0x10);
    EXPECT_EQ(buf[4], 0);
}

TEST_F(Link, SplitReplyIsAssembled) {
    // Bytes trickle in at the baud rate and then pause: one read would see a part.
    rig.chip.inject(*ussim::parseFault("split:8@2"));
    send(request);
    unsigned char buf[6] = {};
    ustest::StdoutCapture out;
    EXPECT_TRUE(rig.sensor->serialRead(buf, 6));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(buf[0], 0x40);
    // The checksum taken over the first five bytes must equal the sixth. That holds the two parts
    // to the right order with nothing lost between them, which checking the first byte alone would
    // not show.
    EXPECT_EQ(buf[5], usproto::checksumOf(std::span<const std::uint8_t>(buf, 5)));
}

// serialRead takes just the number of bytes asked for. Two surplus bytes follow the 3-byte reply
// and the second call gets them, so anyone calling it directly must reckon with leftovers ahead of
// the next reply.
TEST_F(Link, ExtraBytesStayQueuedForTheNextRead) {
    rig.chip.inject(*ussim::parseFault("extra:2"));
    send(read4C);
    unsigned char buf[3] = {};
    EXPECT_TRUE(rig.sensor->serialRead(buf, 3));
    EXPECT_EQ(buf[0], 0x40);
    unsigned char rest[2] = {};
    EXPECT_TRUE(rig.sensor->serialRead(rest, 2));
    EXPECT_EQ(Bytes(rest, rest + 2), Bytes({0xA5, 0xA5}));
}

TEST_F(Link, PartialAndInterruptedWritesAreCompleted) {
    // Two header bytes, zeros up to 45 bytes, then the checksum: 46 in all. The zeros add nothing
    // to the sum, so the checksum is 0x0C inverted, 0xF3.
    Bytes eeprom = {0x55, 0x0C};
    eeprom.resize(45, 0x00);
    eeprom.push_back(0xF3);
    ustest::chopWrites(rig.chip.path(), 7, /*signalFirst=*/true);
    // Writes are cut to at most 7 bytes and the first is interrupted by a signal, so serialSend
    // has to loop. Its result must be the total of 46, not the size of the last piece.
    const int sent = rig.sensor->serialSend(eeprom.data(), static_cast<int>(eeprom.size()));
    // The chopping is switched off before any check, because a failing ASSERT returns from the
    // test at once and would leave it on for later tests.
    ustest::chopWrites("", 0, false);
    EXPECT_EQ(sent, 46);
    EXPECT_EQ(ustest::hostWrites(rig.chip.path()).back().bytes.size(), 7u);  // it did go in pieces
    // The simulator takes in bytes on its own thread, so the frame may not be logged yet when
    // serialSend returns. Code 12 is the 0x0C of the frame's second byte.
    ASSERT_TRUE(rig.chip.waitFor([](const auto& log) { return !log.empty() && log.back().code == 12; }, 500 * kMs));
    EXPECT_EQ(rig.chip.frames().back().bytes, eeprom);
    EXPECT_EQ(rig.chip.dropped(), 0);
}

TEST_F(Link, SetPortSelectsNothing) {
    EXPECT_EQ(rig.sensor->setPort(), 0);
    send(read4C);
    unsigned char buf[3] = {};
    EXPECT_TRUE(rig.sensor->serialRead(buf, 3));
}

TEST_F(Link, HungUpLineIsToldOnceThenEveryCallFailsAtOnceAndQuietly) {
    rig.chip.hangUp();
    // The capture is held by pointer so that it can be ended by reset() before the checks, while
    // the results declared alongside it stay in scope. A plain block would end their lifetime too.
    auto out = std::make_unique<ustest::StdoutCapture>();
    const int sent = rig.sensor->serialSend(read4C.data(), 4);
    unsigned char buf[3] = {};
    const usclock::Nanos start = usclock::now();
    const bool got = rig.sensor->serialRead(buf, 3);
    // The value 1.5 is a marker: a failed measureDistance must leave the caller's variable as it
    // was.
    double d = 1.5;
    const bool measured = rig.sensor->measureDistance(d);
    const UltraSoundReading reading = rig.sensor->measure();
    const bool burned = rig.sensor->burnEEPROM();
    const usclock::Nanos took = usclock::now() - start;
    const auto printed = lines(out->text());
    out.reset();
    EXPECT_EQ(sent, -1);
    EXPECT_FALSE(got);
    EXPECT_FALSE(measured);
    EXPECT_FALSE(burned);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(reading.status, UltraSoundStatus::LineLost);
    EXPECT_FALSE(rig.sensor->connected());
    EXPECT_LT(took, 100 * kMs);  // no reply waits, no pauses, no burn
    // Five calls were made on the dead line and one message came out, so the loss is remembered in
    // the sensor and not reported again by the later calls.
    EXPECT_EQ(printed, std::vector<std::string>{"[ERROR] Serial line lost: " + rig.chip.path()});
}

// Descriptors of this process that refer to `path`, with their close-on-exec flag.
std::vector<bool> descriptorsOn(const std::string& path) {
    std::vector<bool> cloexec;
    // One entry is returned per matching descriptor, so the size counts them and the values give
    // their flags. Numbers from 1024 up are not looked at.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate the string it writes; the byte held back here leaves room
        // for the terminator. It returns -1 for a number that is not open, and the loop skips
        // that.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) cloexec.push_back(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    return cloexec;
}

TEST(Resources, DestroyedSensorsLeaveNoDescriptorOpen) {
    const int before = ustest::openDescriptors();
    {
        Rig rig;
        // The simulator's slave and the sensor's port, both close-on-exec, and so is
        // the sensor's epoll instance (the only one in this process).
        EXPECT_EQ(descriptorsOn(rig.chip.path()), std::vector<bool>({true, true}));
        EXPECT_EQ(descriptorsOn("anon_inode:[eventpoll]"), std::vector<bool>({true}));
        ustest::StdoutCapture quiet;
        rig.sensor->open_set(rig.chip.path().c_str());  // reopening replaces, never leaks
        EXPECT_EQ(descriptorsOn(rig.chip.path()).size(), 2u);
        EXPECT_EQ(descriptorsOn("anon_inode:[eventpoll]").size(), 1u);
        rig.sensor.reset();
        // What remains is the simulator's own slave descriptor. It goes when the rig does, which
        // the total count after the block confirms.
        EXPECT_EQ(descriptorsOn(rig.chip.path()).size(), 1u);
        EXPECT_TRUE(descriptorsOn("anon_inode:[eventpoll]").empty());
    }
    EXPECT_EQ(ustest::openDescriptors(), before);
}

}  // namespace

namespace {

// --- Replies are checked before they count -------------------------------------

// The chip's time of flight for a scene distance, as the simulator rounds it.
double sceneFor(unsigned tofUs) { return tofUs * 343.0 / 2e6; }

// The mask is XORed into the reply byte at this position, counted from 0, so a mask of 0xFF
// inverts the byte.
struct Corruption {
    int position;
    int mask;
};

TEST(Integrity, NoSingleByteCorruptionGivesAValidReading) {
    Rig rig;
    rig.chip.setDistance(0, 0.6);  // 40 0D AB 10 80 CS: no byte is 0x00 or 0xFF, jittered or not
    std::vector<Corruption> cases;
    for (int position = 0; position < 6; ++position)
        for (int mask : {0x01, 0x02, 0x40, 0x80, 0xFF}) cases.push_back({position, mask});
    for (const Corruption& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.position << " ^ " << c.mask);
        rig.chip.inject(*ussim::parseFault("corrupt:" + std::to_string(c.mask) + "@" + std::to_string(c.position) +
                                           ",code=5"));
        double d = 4.0;
        ustest::StdoutCapture out;
        rig.sensor->ultrasonicCmd(0);
        usclock::pause(15 * kMs);
        EXPECT_FALSE(rig.sensor->pullUltrasonicMeasResult(d));
        EXPECT_EQ(d, 4.0);  // as for a reply that never came
        const auto printed = lines(out.text());
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0].rfind("[ERROR] ", 0), 0u) << printed[0];
    }
}

TEST(Integrity, AByteFlippedBetween0x00And0xFFPassesTheSum) {
    // The sum is taken mod 255, where 0x00 and 0xFF are the same: this one flip is
    // invisible to it, and the reading comes back valid but wrong.
    Rig rig(ustest::withoutJitter());
    rig.chip.setDistance(0, sceneFor(0x0B00));  // within preset 1's 0.70 m
    rig.chip.inject(*ussim::parseFault("corrupt:0xFF@2,code=5"));
    double d = 0;
    rig.sensor->ultrasonicCmd(0);
    usclock::pause(15 * kMs);
    EXPECT_TRUE(rig.sensor->pullUltrasonicMeasResult(d));
    EXPECT_DOUBLE_EQ(d, ustest::reportedMetres(0x0BFF));
}

// The rest of a reply comes after serialRead's 30 ms wait has run out, when a later request may
// already be under way. The presets see different distances, so a valid reading must lie within 1
// cm of one of them; a mixture of two replies would not. Failed readings are allowed, and eight
// rounds give a late tail several later replies to collide with.
TEST(Integrity, ATailArrivingLateIsNeverTakenForTheNextReply) {
    for (const char* fault : {"split:45@2,code=5", "split:45@2,code=5,always", "split:45@4,code=5,always"}) {
        SCOPED_TRACE(fault);
        Rig rig;
        rig.chip.setDistance(0, 0.5);
        rig.chip.setDistance(1, 0.7);
        rig.chip.inject(*ussim::parseFault(fault));
        ustest::StdoutCapture quiet;
        for (int i = 0; i < 8; ++i) {
            double d = -1;
            if (rig.sensor->measureDistance(d)) {
                EXPECT_TRUE(std::abs(d - 0.5) < 0.01 || std::abs(d - 0.7) < 0.01) << "reading " << i << ": " << d;
            }
        }
    }
}

TEST(Integrity, AStaleByteAheadOfAReplyIsNotTakenForPartOfIt) {
    // 1.0 m at both presets: 40 16 C7 10 80 51. Preset 1's reply is lost, and just
    // before preset 2's request its predecessor's checksum byte turns up late. Read
    // one byte early, 51 40 16 C7 10 80 passes the sum (every rotation of a good
    // reply does) and would say 2.81 m.
    Rig rig;
    rig.chip.inject(*ussim::parseFault("noreply,code=5"));
    int requests = 0;
    // The hook runs just before a frame is written, which places the late byte after anything the
    // sensor did earlier and ahead of the second request's reply.
    ustest::beforeFrame([&](int fd, const Bytes& frame) {
        // The counter goes up only for distance requests, because the first condition cuts the
        // expression short for other frames. Just the second request goes on to the lines below.
        if (frame != Bytes({0x55, 0x05, 0xFA}) || ++requests != 2) return;
        // Read one byte early, 0x51 would stand as the first byte and 40 16 as the time: 0x4016 is
        // 16406 us, the 2.81 m named above.
        rig.chip.sendNow({0x51});
        // The byte takes time to cross the terminal. Waiting until FIONREAD reports it makes sure
        // it is queued before the request goes out; the deadline keeps a lost byte from hanging
        // the test.
        const usclock::Deadline limit(500 * kMs);
        for (int queued = 0; queued == 0 && !limit.expired(); usclock::pause(20 * usclock::kUs))
            ioctl(fd, FIONREAD, &queued);
    });
    double d = 4.0;
    bool valid;
    {
        StdoutCapture quiet;
        valid = rig.sensor->measureDistance(d);
    }
    // The hook holds references to local variables, so it is removed before they go out of scope
    // and before an ASSERT that could return early.
    ustest::beforeFrame({});
    ASSERT_EQ(requests, 2);
    EXPECT_FALSE(valid);
    EXPECT_EQ(d, 4.0);
    // Quiet again: the next reading is good.
    EXPECT_EQ(rig.sensor->measure().status, UltraSoundStatus::Good);
}

TEST(Integrity, BurnCheckTrustsOnlyAnIntactReply) {
    // The register value still has its done bit; the checksum does not match. (The
    // constructor burns once; connect() would burn again.)
    Rig rig({}, 0, {*ussim::parseFault("corrupt:0x01@2,code=9,skip=1")}, ustest::Via::Constructor);
    EXPECT_EQ(lines(rig.bringUpOutput).back(), "[ERROR] burnEEPROM failed");
    EXPECT_FALSE(rig.sensor->burned());
    EXPECT_TRUE(rig.chip.programmed());
}

// --- One program per port, terminals only ---------------------------------------

// Whether the terminal behind `port` is in exclusive mode. The port must be opened
// before the sensor takes the terminal: after that only root could open it.
// Emulators may not know the request: then only the requests made can be checked.
std::optional<bool> exclusive(const ustest::RawPort& port) {
    int on = 0;
    if (ioctl(port.fd(), TIOCGEXCL, &on) != 0) return std::nullopt;
    return on != 0;
}

// Each comparison adds 0 or 1, giving the number of recorded ioctl calls on this path with this
// request code.
int requests(const std::string& path, unsigned long request) {
    int n = 0;
    for (const auto& c : ustest::ioctlCalls(path)) n += c.request == request;
    return n;
}

TEST(Exclusive, ASecondProgramOnAHeldPortEndsAndTheFirstMeasuresOn) {
    ussim::SimChip chip;
    ustest::RawPort watcher(chip.path(), /*configure=*/false);
    std::unique_ptr<UltraSound> first;
    {
        StdoutCapture quiet;
        first = UltraSound::connect(0, chip.path(), std::chrono::seconds(3));
    }
    ASSERT_TRUE(first);
    // value_or supplies the expected answer when the mode cannot be queried, so such a system
    // passes here and relies on the counted requests. After the release below the fallback is
    // false for the same reason.
    EXPECT_EQ(exclusive(watcher).value_or(true), true);
    EXPECT_EQ(requests(chip.path(), TIOCEXCL), 1);
    const usclock::Nanos start = usclock::now();
    const auto r = runInChild([&] { UltraSound second(0, chip.path()); });
    // The second program must be turned away at the open; going through a bring-up first would
    // take longer than this bound.
    EXPECT_LT(usclock::now() - start, 1000 * kMs);
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "dev_name: " + chip.path() + "\n");
    EXPECT_EQ(r.err, "[ERROR] open serial error: " + chip.path() + " is in use by another program\n");
    EXPECT_EQ(exclusive(watcher).value_or(true), true);  // the refused program left it the first's
    // Exclusive mode belongs to the terminal, not to a descriptor, so a refused program that
    // cleared it would take it from the holder.
    EXPECT_EQ(requests(chip.path(), TIOCNXCL), 0);
    double d = 0;
    EXPECT_TRUE(first->measureDistance(d));
    EXPECT_EQ(chip.dropped(), 0);

    // Released with the sensor: a new one opens the port.
    first.reset();
    EXPECT_EQ(exclusive(watcher).value_or(false), false);
    EXPECT_EQ(requests(chip.path(), TIOCNXCL), 1);
    StdoutCapture quiet;
    std::string why;
    EXPECT_NE(UltraSound::connect(0, chip.path(), std::chrono::seconds(3), &why), nullptr) << why;
}

struct NotATerminal {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the path
};

TEST(OnlyTerminals, AnythingElseEndsTheProcessUntouched) {
    char tmpl[] = "/tmp/ultrasound-notty-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    const std::string dir = mkdtemp(tmpl);
    const NotATerminal cases[] = {
        {"null device", [](const std::string&) { return std::string("/dev/null"); }},
        {"regular file",
         [](const std::string& d) {
             std::ofstream(d + "/file") << "keep me\n";
             return d + "/file";
         }},
        {"fifo",
         [](const std::string& d) {
             mkfifo((d + "/fifo").c_str(), 0600);
             return d + "/fifo";
         }},
    };
    for (const NotATerminal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(dir);
        // The time limit matters most for the fifo: opening one with nobody at the other end can
        // block for good.
        const usclock::Nanos start = usclock::now();
        const auto r = runInChild([&] { UltraSound s(0, path); });
        EXPECT_LT(usclock::now() - start, 1000 * kMs);
        EXPECT_EQ(r.exitStatus, 255);
        EXPECT_EQ(r.out, "dev_name: " + path + "\n");
        EXPECT_EQ(r.err, "[ERROR] open serial error: " + path + " is not a serial port\n");
    }
    std::ifstream file(dir + "/file");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me\n");
    // rmdir removes only an empty directory, so the files go first. The checks above are EXPECTs,
    // which let a failing test still reach this clean-up.
    unlink((dir + "/file").c_str());
    unlink((dir + "/fifo").c_str());
    rmdir(dir.c_str());
}

// --- The line as the library sets it, and as it leaves it --------------------------

TEST(LineSettings, LowLatencyIsAskedForWhereTheDriverKnowsIt) {
    ussim::SimChip adapter, pty;
    // One terminal answers as a serial driver would and the other stays a plain pseudo-terminal,
    // so both outcomes are seen in one test. The pretence is ended before the first ASSERT can
    // return.
    ustest::pretendSerialDriver(adapter.path());
    std::unique_ptr<UltraSound> a, b;
    {
        ustest::StdoutCapture quiet;
        a = UltraSound::connect(0, adapter.path(), std::chrono::seconds(3));
        b = UltraSound::connect(0, pty.path(), std::chrono::seconds(3));
    }
    ustest::pretendSerialDriver("");
    ASSERT_TRUE(a && b);  // a driver that refuses is no reason to fail
    std::vector<int> asked;
    for (const auto& c : ustest::ioctlCalls(adapter.path()))
        if (c.request == TIOCSSERIAL) asked.push_back(c.serialFlags);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0] & ASYNC_LOW_LATENCY);
    for (const auto& c : ustest::ioctlCalls(pty.path())) EXPECT_NE(c.request, static_cast<unsigned long>(TIOCSSERIAL));
}

termios settingsOf(const ustest::RawPort& port) {
    // Settings belong to the terminal and not to a descriptor, so the watcher sees what the sensor
    // sets through its own. If tcgetattr fails the zeros remain, and the ICANON assertion on the
    // first snapshot catches that.
    termios t{};
    tcgetattr(port.fd(), &t);
    return t;
}

TEST(LineSettings, ThePortIsLeftAsItWasFound) {
    ussim::SimChip chip;
    ustest::RawPort watcher(chip.path(), /*configure=*/false);
    const termios before = settingsOf(watcher);  // a fresh terminal: cooked, echoing
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        StdoutCapture quiet;
        auto s = UltraSound::connect(0, chip.path(), std::chrono::seconds(3));
        ASSERT_TRUE(s);
        // Seeing canonical mode off while the sensor lives shows that the settings did change;
        // without this, the comparison afterwards would pass even if nothing had been set.
        EXPECT_FALSE(settingsOf(watcher).c_lflag & ICANON);
    }
    const termios after = settingsOf(watcher);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

struct SpoiltFlag {
    const char* name;
    // A pointer to member picks which flag word to spoil, so one loop covers input, control and
    // local flags.
    tcflag_t termios::*field;
    tcflag_t flag;
};

TEST(LineSettings, FlagsAnEarlierProgramLeftDoNotReachTheReplies) {
    // A reply with 0x0D, 0x0A and bit 7 in it: 40 0A 0D 10 80 CS.
    const double scene = sceneFor(0x0A0D);
    const SpoiltFlag cases[] = {
        {"ISTRIP", &termios::c_iflag, ISTRIP}, {"INLCR", &termios::c_iflag, INLCR},
        {"IGNCR", &termios::c_iflag, IGNCR},   {"ICRNL", &termios::c_iflag, ICRNL},
        {"BRKINT", &termios::c_iflag, BRKINT}, {"PARMRK", &termios::c_iflag, PARMRK},
        {"IXON", &termios::c_iflag, IXON},     {"CRTSCTS", &termios::c_cflag, CRTSCTS},
        {"IEXTEN", &termios::c_lflag, IEXTEN}, {"ECHONL", &termios::c_lflag, ECHONL},
    };
    for (const SpoiltFlag& c : cases) {
        SCOPED_TRACE(c.name);
        ussim::ChipOptions o = ustest::withoutJitter();  // the reply's very bytes
        o.distance = {scene, scene};
        ussim::SimChip chip(o);
        {
            ustest::RawPort port(chip.path());
            termios t{};
            tcgetattr(port.fd(), &t);
            t.*c.field |= c.flag;
            ASSERT_EQ(tcsetattr(port.fd(), TCSANOW, &t), 0);
        }
        std::unique_ptr<UltraSound> s;
        {
            ustest::StdoutCapture quiet;
            s = UltraSound::connect(0, chip.path(), std::chrono::seconds(3));
        }
        ASSERT_TRUE(s);
        const UltraSoundReading r = s->measure();
        EXPECT_EQ(r.status, UltraSoundStatus::Good);
        EXPECT_DOUBLE_EQ(r.distance, ustest::reportedMetres(0x0A0D));
        EXPECT_EQ(r.amplitude, 0x80);
        EXPECT_EQ(chip.rejected(), 0);
        EXPECT_EQ(chip.dropped(), 0);
    }
}

// --- Signals: every wait and pause runs its full course ------------------------------

void noop(int) {}

TEST(Signals, AStormOfSignalsShortensNoPauseAndLosesNoReply) {
    Rig rig;
    rig.chip.setDistance(0, std::nullopt);  // preset 1 finds nothing: both halves run
    rig.chip.setDistance(1, 0.6);
    rig.chip.inject(*ussim::parseFault("split:3@2,code=5,always"));  // replies come in two reads
    struct sigaction sa{}, old{};
    sa.sa_handler = noop;  // no SA_RESTART: every blocking call sees EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    // pthread_kill aims at the thread that measures. A signal sent to the whole process could be
    // taken by another thread and interrupt nothing of interest.
    const pthread_t target = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread storm([&] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            ++sent;
            usclock::pause(200 * usclock::kUs);
        }
    });
    // Bring-up writes are cleared away so that the four writes of this one measurement can be
    // addressed by index below.
    ustest::clearHostWrites();
    double d = 0;
    bool valid;
    {
        ustest::StdoutCapture quiet;
        valid = rig.sensor->measureDistance(d);
    }
    done = true;
    // The sender must have stopped before the old handler comes back: the default action for
    // SIGUSR1 ends the process.
    storm.join();
    sigaction(SIGUSR1, &old, nullptr);
    // Two waits of 15 ms at one signal per 200 us leave room for about 150, so more than 100 shows
    // that the storm really covered the measurement.
    EXPECT_GT(sent, 100);
    EXPECT_TRUE(valid);
    EXPECT_NEAR(d, 0.6, 0.01);
    const auto writes = ustest::hostWrites(rig.chip.path());
    ASSERT_EQ(writes.size(), 4u);  // trigger, request, trigger, request
    // The gap runs from the end of the trigger's write to the start of the request. A pause that
    // was cut short by a signal and not resumed would bring it below 15 ms.
    EXPECT_GE(writes[1].start - writes[0].done, 15 * kMs);
    EXPECT_GE(writes[3].start - writes[2].done, 15 * kMs);
}

}  // namespace
