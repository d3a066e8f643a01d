// Shared test helpers: a raw host port on a simulator's terminal, output capture,
// and running code in a child process to observe exit status and output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../bench/process.h"
#include "SimChip.h"
#include "UltraSound.h"
#include "clock.h"
#include "ultrasound/ultrasound.h"

namespace ustest {

using Bytes = std::vector<std::uint8_t>;
using usclock::kMs;

// The distance the library reports for a time of flight (us, there and back):
// half of it, the odd microsecond dropped, at 343 m/s.
constexpr double reportedMetres(unsigned tofUs) { return (tofUs >> 1) * 1e-6 * 343; }

// How far the chip's jitter moves a reported distance: the time of flight by up to
// kTofJitterUs either way, halved with the odd microsecond dropped.
constexpr double kJitterMetres = (ussim::kTofJitterUs / 2 + 1) * 1e-6 * 343;

// A chip's options with every echo exactly as the scene gives it: for a test that needs
// the very bytes or distance of a reply, which the chip's jitter would move. A still
// object then repeats its result byte for byte, which a measurement confirms with a
// second burst and, when that one repeats it too, does not take as good.
inline ussim::ChipOptions withoutJitter(ussim::ChipOptions options = {}) {
    options.jitter = false;
    return options;
}

// A reply's bytes with their checksum appended.
Bytes withChecksum(Bytes body);
// The simulator's measurement reply for a time of flight (us, there and back), its echo
// as without jitter.
Bytes measReply(unsigned tofUs);

// The host side of a simulator's line, set up as the library sets it.
class RawPort {
public:
    explicit RawPort(const std::string& path, bool configure = true);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    void send(const Bytes& bytes);
    // Whatever arrives until `count` bytes are in or `timeout` passes.
    Bytes read(std::size_t count, usclock::Nanos timeout = 100 * kMs);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Captures what this process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text();  // everything so far; capture goes on

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

struct ChildResult {
    int exitStatus = -1;  // -1 if it did not exit normally
    std::string out, err;
};

// Runs `body` in a forked child with its standard output and error captured.
ChildResult runInChild(const std::function<void()>& body);

// How a Rig brings its sensor up. Through connect() a chip that never answers (a line
// set wrong, say) fails the test within seconds instead of hanging it; the
// constructor waits for ever, as callers of it are promised. ConnectAlways is
// connect() with the constructor's frames (UltraSoundBurn::Always).
enum class Via { Connect, Constructor, ConnectAlways };

// A simulated chip and a sensor brought up on it, with the bring-up's output.
struct Rig {
    explicit Rig(ussim::ChipOptions options = {}, unsigned char positionID = 0,
                 const std::vector<ussim::Fault>& bringUpFaults = {}, Via via = Via::Connect);
    ussim::SimChip chip;
    std::string bringUpOutput;
    usclock::Nanos bringUpTime = 0;
    std::unique_ptr<UltraSound> sensor;
};

// A chip reached by a link that goes with its line and comes back with it, as udev
// keeps /dev/serial/by-id: a raw terminal's path may be taken by another program's
// terminal as soon as it is free.
struct LinkedChip {
    explicit LinkedChip(ussim::ChipOptions options = {});
    ~LinkedChip();
    LinkedChip(const LinkedChip&) = delete;
    LinkedChip& operator=(const LinkedChip&) = delete;
    std::string dir, link;
    ussim::SimChip chip;
};

// Frames (writes beginning with the sync byte) that this process wrote to a
// terminal, with the times around the write: the host's side of every pause,
// exact however late the simulator's thread gets to run.
struct HostWrite {
    usclock::Nanos start = 0, done = 0;
    std::string path;
    Bytes bytes;
};
std::vector<HostWrite> hostWrites(const std::string& path);
// Runs just before each frame this process writes goes out, with its descriptor;
// an empty function ends it.
void beforeFrame(std::function<void(int fd, const Bytes& frame)> hook);
std::size_t bytesWritten(const std::string& path);  // by all the frames above
void clearHostWrites();
void forgetWrites(const std::string& path);
// From now on writes to `path` carry at most `bytes` bytes, and the first fails with
// EINTR if `signalFirst`; an empty path ends it.
void chopWrites(const std::string& path, std::size_t bytes, bool signalFirst);

// ioctl requests this process made on terminals, as the tests' interposer saw them.
struct IoctlCall {
    std::string path;
    unsigned long request = 0;
    int serialFlags = 0;  // for TIOCSSERIAL: the flags asked for
};
std::vector<IoctlCall> ioctlCalls(const std::string& path);
// From now on TIOCGSERIAL and TIOCSSERIAL on `path` succeed, as on a USB adapter's
// driver (a pseudo-terminal refuses them); an empty path ends it.
void pretendSerialDriver(const std::string& path);
// Runs before each tcdrain of this process returns (with the terminal's path), so a
// test can make it wait as a real UART's would; an empty function ends it.
void onDrain(std::function<void(const std::string& path)> hook);

// From now on open() of `path` (as given) fails with `error`: EBUSY is what a terminal
// held exclusively (TIOCEXCL) gives any opener but root; an empty path ends it.
void refuseOpens(const std::string& path, int error);

// The command that runs a program built for the target: under `emulator` (words
// separated by spaces; empty when the build is native), then the program and `args`.
std::vector<std::string> commandFor(const std::string& emulator, const std::string& program,
                                    const std::vector<std::string>& args);
#ifndef ULTRASOUND_EMULATOR
#define ULTRASOUND_EMULATOR ""
#endif

// Count of this process's open descriptors: the benchmarks' count, so that a leak
// means the same in both.
using usbench::openDescriptors;

// Lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text);

// Received frames of the given command code.
std::vector<ussim::LogEntry> framesOf(const ussim::SimChip& chip, std::uint8_t code);

// ---- The library's own API (ultrasound/ultrasound.h) ---------------------------------

// A chip whose presets find their objects at these distances (nothing: no object).
ussim::ChipOptions objectsAt(std::optional<double> preset1, std::optional<double> preset2);

// What a position's full bring-up leaves in the chip.
struct Held {
    ussim::ChipModel::Eeprom image{};
    ussim::ChipModel::Threshold threshold{};
};
Held heldFor(unsigned char position);

// `options` for a chip whose EEPROM holds the settings of `position`, burned by an
// earlier run: a bring-up on it burns nothing and takes milliseconds, not 1.6 s.
ussim::ChipOptions configuredFor(int position, ussim::ChipOptions options = {});

// A simulated chip configured for `position` and an ultrasound::Sensor brought up on
// it; throws when it cannot come up, with the reason.
struct SensorRig {
    explicit SensorRig(ussim::ChipOptions options = {}, int position = 0);
    ussim::SimChip chip;
    std::unique_ptr<ultrasound::Sensor> sensor;
};

// Whether a Good reading holds what the burst of its preset found in the chip's scene,
// the burst having gone out between `asked` (the call) and the reading's reply: a stale
// result of a moving object lies outside that, and so does one of an object beyond
// what the burst's preset hears.
testing::AssertionResult followsScene(const ussim::SimChip& chip, const ultrasound::Reading& r,
                                      std::chrono::steady_clock::time_point asked, double tolerance = 0.01);

// Register 0x22 written through the sensor's own line, as a program of its own may write
// it: both presets then listen 65.536 ms, for echoes from as far as the reply's word
// reaches. Returns once the chip holds it; the chip keeps it until its next power-up.
void listenLongest(UltraSound& sensor, const ussim::SimChip& chip);

// Frames that told the chip to program its EEPROM.
std::size_t burnsOf(const ussim::SimChip& chip);

}  // namespace ustest
