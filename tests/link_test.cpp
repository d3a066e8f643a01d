// The serial link: device table, fatal opens, and what serialRead and serialSend
// make of what the line delivers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "positions.h"
#include "protocol.h"
#include "support.h"

using ustest::Bytes;
using ustest::kMs;
using ustest::lines;
using ustest::Rig;
using ustest::runInChild;

namespace {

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
    const auto r = runInChild([] { UltraSound s(10); });
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "ID = 10\ndev_name: /dev/ttyUSB0\n");
    EXPECT_EQ(r.err, "[ERROR] open serial error: No such file or directory\n");
}

TEST(OpenFails, MissingPathEndsTheProcess) {
    const auto r = runInChild([] { UltraSound s(0, "/nonexistent/tty"); });
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "dev_name: /nonexistent/tty\n");
    EXPECT_EQ(r.err, "[ERROR] open serial error: No such file or directory\n");
}

TEST(OpenFails, PositionsWithoutADeviceEndTheProcess) {
    const std::pair<unsigned char, std::string> cases[] = {
        {1, "[ERROR] No serial device for positionID 1\n"},
        {2, "[ERROR] No serial device for positionID 2\n"},
        {3, "[ERROR] No serial device for positionID 3\n"},
        {42, "[ERROR] The positionID of UltraSound should be 0 to 3\n[ERROR] No serial device for positionID 42\n"},
    };
    for (const auto& [id, out] : cases) {
        const auto r = runInChild([id = id] { UltraSound s(id); });
        EXPECT_EQ(r.exitStatus, 255) << int(id);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
    }
}

// A brought-up sensor whose line the test drives by hand.
struct Link : testing::Test {
    Rig rig;
    const Bytes read4C = {0x55, 0x09, 0x4C, 0xAA};
    const Bytes request = {0x55, 0x05, 0xFA};

    void send(const Bytes& b) { ASSERT_EQ(rig.sensor->serialSend(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size())); }
};

TEST_F(Link, NoReplyTimesOutAfter30ms) {
    rig.chip.inject(*ussim::parseFault("noreply"));
    send(read4C);
    unsigned char buf[3] = {7, 7, 7};
    ustest::StdoutCapture out;
    const usclock::Nanos start = usclock::now();
    EXPECT_FALSE(rig.sensor->serialRead(buf, 3));
    const usclock::Nanos took = usclock::now() - start;
    EXPECT_GE(took, 30 * kMs - 100'000);
    EXPECT_LT(took, 200 * kMs);
    EXPECT_EQ(out.text(), "[ERROR] Serial communication: epoll wait error\n");
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({7, 7, 7}));
}

TEST_F(Link, ShortReplyKeepsWhatArrived) {
    rig.chip.inject(*ussim::parseFault("short:4"));
    send(request);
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
    EXPECT_EQ(buf[5], usproto::checksumOf(std::span<const std::uint8_t>(buf, 5)));
}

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
    Bytes eeprom = {0x55, 0x0C};
    eeprom.resize(45, 0x00);
    eeprom.push_back(0xF3);
    ustest::chopWrites(rig.chip.path(), 7, /*signalFirst=*/true);
    const int sent = rig.sensor->serialSend(eeprom.data(), static_cast<int>(eeprom.size()));
    ustest::chopWrites("", 0, false);
    EXPECT_EQ(sent, 46);
    EXPECT_EQ(ustest::hostWrites(rig.chip.path()).back().bytes.size(), 7u);  // it did go in pieces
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
    auto out = std::make_unique<ustest::StdoutCapture>();
    const int sent = rig.sensor->serialSend(read4C.data(), 4);
    unsigned char buf[3] = {};
    const usclock::Nanos start = usclock::now();
    const bool got = rig.sensor->serialRead(buf, 3);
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
    EXPECT_EQ(printed, std::vector<std::string>{"[ERROR] Serial line lost: " + rig.chip.path()});
}

// Descriptors of this process that refer to `path`, with their close-on-exec flag.
std::vector<bool> descriptorsOn(const std::string& path) {
    std::vector<bool> cloexec;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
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
        EXPECT_EQ(descriptorsOn(rig.chip.path()).size(), 1u);
        EXPECT_TRUE(descriptorsOn("anon_inode:[eventpoll]").empty());
    }
    EXPECT_EQ(ustest::openDescriptors(), before);
}

}  // namespace
