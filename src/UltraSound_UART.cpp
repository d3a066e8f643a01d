// One sensor: its serial link, frames, bring-up and distance measurement.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UltraSound.h"
#include "clock.h"
#include "log.h"
#include "positions.h"
#include "protocol.h"

namespace {

using usclock::kMs;

// Every reply must be queued within this long of its request.
constexpr usclock::Nanos kReplyBudget = 30 * kMs;

// The line counts as quiet after a reply when no byte follows within this long: 20
// byte times, and a USB adapter at low latency passes bytes on within 1 ms.
constexpr usclock::Nanos kSettleWait = 2 * kMs;
// Stale bytes drained ahead of a synchronising reply: at most a few replies' worth.
constexpr usclock::Nanos kDrainBudget = 30 * kMs;

// Connection test: register read of 0x4C at device address 0, fixed bytes 55 09 4C AA.
constexpr usproto::Frame kConnectionTest =
    usproto::buildFrame(usproto::kRegisterRead, 0, usproto::Fields{.regAddr = usproto::kStatusRegister});
static_assert(kConnectionTest.size == 4 && kConnectionTest.bytes[2] == 0x4C && kConnectionTest.bytes[3] == 0xAA);
constexpr std::uint8_t kConnectionTestFirstByte = 0x44;  // anything but "ready"
constexpr usclock::Nanos kConnectionRetry = 500 * kMs;

// EEPROM burn (registers in the protocol core).
using usproto::kBurnArm;
using usproto::kBurnDoneBit;
using usproto::kBurnGo;
using usproto::kBurnRegister;
constexpr usclock::Nanos kBurnArmPause = 1 * kMs;
constexpr usclock::Nanos kBurnProgramPause = 1000 * kMs;  // the chip programs within a second
constexpr usclock::Nanos kBurnCheckPause = 100 * kMs;

// Register 0x26 written during bring-up.
constexpr std::uint8_t kSetupRegister = 0x26;
constexpr std::uint8_t kSetupValue = 0xCF;

// The time of flight is there and back.
constexpr usclock::Nanos kEchoPause = 15 * kMs;

std::string errnoText(int err) { return std::strerror(err); }

// Errors that mean the device itself went away (an unplugged USB adapter, a hung-up terminal).
bool lineGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE; }

std::string seconds(std::chrono::milliseconds t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(t.count()) / 1000.0);
    return buf;
}

}  // namespace

UltraSound::UltraSound(unsigned char positionID, Unopened)
    : positionID(positionID), soundSpeed(usproto::kSpeedOfSound) {}

UltraSound::UltraSound(unsigned char positionID) : UltraSound(positionID, Unopened{}) {
    bringUp(nullptr, nullptr, nullptr);
}

UltraSound::UltraSound(unsigned char positionID, const std::string& devName) : UltraSound(positionID, Unopened{}) {
    bringUp(devName.c_str(), nullptr, nullptr);
}

UltraSound::~UltraSound() { closeLink(); }

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                std::chrono::milliseconds timeout, std::string* error) {
    return connect(positionID, devName, UltraSoundConnectOptions{timeout, nullptr}, error);
}

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                const UltraSoundConnectOptions& options, std::string* error) {
    std::unique_ptr<UltraSound> s(new UltraSound(positionID, Unopened{}));
    if (devName.empty()) {
        // A caller that meant "the position's own device" names it; an empty name is a mistake.
        const std::string why = "No serial device given for positionID " + std::to_string(positionID);
        uslog::line("[ERROR] " + why);
        if (error) *error = why;
        return nullptr;
    }
    if (!s->bringUp(devName.c_str(), &options, error)) return nullptr;
    return s;
}

bool UltraSound::reconnect(std::chrono::milliseconds timeout, std::string* error) {
    return reconnect(UltraSoundConnectOptions{timeout, nullptr}, error);
}

bool UltraSound::reconnect(const UltraSoundConnectOptions& options, std::string* error) {
    closeLink();
    const std::string path = devicePath;  // bringUp sets devicePath again
    return bringUp(path.c_str(), &options, error);
}

// Without options this is the constructor's bring-up, which ends the process on a
// port it cannot open and waits for the chip as long as it takes.
bool UltraSound::bringUp(const char* devName, const UltraSoundConnectOptions* options, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    syncByte = usproto::kSyncByte;
    deviceAddress = 0;
    objectCount = 1;
    auxParam = regAddr = regData = 0;
    std::fill(std::begin(userData), std::end(userData), 0);
    burnOk = false;

    if (!uspos::accepted(positionID)) uslog::line("[ERROR] The positionID of UltraSound should be 0 to 3");

    static_assert(sizeof(commandCodes) == usproto::kNumCommandCodes);
    for (unsigned char k = 0; k < usproto::kNumCommandCodes; ++k) commandCodes[k] = k;

    if (positionID == 10) uslog::line("ID = 10");
    const char* device = devName != nullptr ? devName : uspos::devicePath(positionID);
    if (device == nullptr) {
        // Nothing to talk to: the connection test would wait for ever.
        const std::string why = "No serial device for positionID " + std::to_string(positionID);
        uslog::line("[ERROR] " + why);
        if (!options) std::exit(-1);
        return fail(why);
    }
    devicePath = device;
    std::string why;
    if (!openLink(device, &why)) {
        if (!options) std::exit(-1);
        return fail(why);
    }

    hardwareSetting = std::make_unique<HardwareSetting>(uspos::profileFor(positionID), positionID);

    const usclock::FineTimers fine;
    const std::atomic<bool>* cancel = options ? options->cancel : nullptr;
    auto cancelled = [&] {
        closeLink();
        return fail("bring-up of " + devicePath + " cancelled");
    };
    const bool limited = options && options->timeout != std::chrono::milliseconds::max();
    constexpr std::chrono::milliseconds kLongestLimit{1LL << 40};  // 34 years: the nanoseconds still fit
    const usclock::Deadline deadline(limited ? std::chrono::nanoseconds(std::min(options->timeout, kLongestLimit)).count() : 0);
    // Wait for the chip. Nothing empties the port between attempts, so a late reply
    // is what the next attempt reads.
    unsigned char reply[usproto::kRegisterReplyLength] = {kConnectionTestFirstByte, 0, 0};
    do {
        serialSend(kConnectionTest.bytes.data(), static_cast<int>(kConnectionTest.size));
        serialRead(reply, sizeof reply);
        uslog::line("Test Connection");
        if (usclock::pauseUnless(kConnectionRetry, cancel)) return cancelled();
        if (reply[0] == usproto::kDiagReady) break;
        if (limited && deadline.expired()) {
            if (serialFd < 0) return fail("line lost: " + devicePath);
            closeLink();
            return fail("no chip answered on " + devicePath + " within " + seconds(options->timeout) + " s");
        }
        // An adapter unplugged while we wait for its chip is found again when it comes
        // back: a closed port would never answer.
        reopenLostLine();
    } while (reply[0] != usproto::kDiagReady);

    sendCommand(usproto::kThresholdBulkWrite);
    sendCommand(usproto::kEepromBulkWrite);
    regAddr = kSetupRegister;
    regData = kSetupValue;
    sendCommand(usproto::kRegisterWrite);
    sendCommand(usproto::kTvgBulkWrite);
    bool stopped = false;
    burn(cancel, stopped);
    if (stopped) return cancelled();
    if (options && serialFd < 0) return fail("line lost: " + devicePath);
    return true;
}

// A lost line's path, opened again once it is back; quiet while it is missing.
bool UltraSound::reopenLostLine() {
    if (serialFd >= 0) return true;
    struct stat st{};
    if (devicePath.empty() || stat(devicePath.c_str(), &st) != 0) return false;
    return openLink(devicePath.c_str(), nullptr);
}

void UltraSound::open_set(const char* dev_name) {
    if (!openLink(dev_name, nullptr)) std::exit(-1);
}

// Opens and sets up the port; on failure prints the open-error line, leaves nothing
// open and gives the reason.
bool UltraSound::openLink(const char* dev_name, std::string* error) {
    uslog::line(std::string("dev_name: ") + dev_name);
    closeLink();  // a second call replaces the port instead of leaking it
    lineLost = false;
    auto fail = [&](const std::string& why) {
        uslog::fatal("[ERROR] open serial error: " + why);
        closeLink();
        if (error) *error = why;
        return false;
    };
    const std::string dev = dev_name;

    serialFd = open(dev_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (serialFd < 0) {
        const int err = errno;
        // Another program holds the terminal exclusively (TIOCEXCL).
        if (err == EBUSY) return fail(dev + " is in use by another program");
        return fail(errnoText(err));
    }

    termios options;
    std::memset(&options, 0, sizeof options);
    // Before anything is written: a regular file, a FIFO or /dev/null is no serial port.
    if (tcgetattr(serialFd, &options) != 0) return fail(dev + " is not a serial port");
    // One program per port: a second one would corrupt the first one's exchanges.
    if (flock(serialFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return fail(dev + " is in use by another program");
        return fail(errnoText(err));
    }
    savedLine = std::make_unique<termios>(options);
    if (ioctl(serialFd, TIOCEXCL) != 0 && errno != EINVAL && errno != ENOTTY) return fail(errnoText(errno));

    // A USB adapter holds received bytes up to its latency timer (16 ms on common
    // chips) before passing them on; ask for them at once. Drivers that do not know
    // the request (pseudo-terminals, on-board UARTs) are fine as they are.
    serial_struct serial{};
    if (ioctl(serialFd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(serialFd, TIOCSSERIAL, &serial);
    }

    cfsetispeed(&options, B115200);
    cfsetospeed(&options, B115200);
    if (tcsetattr(serialFd, TCSANOW, &options) != 0) return fail(errnoText(errno));

    // Raw in every respect, whatever an earlier program left set: no stripped bit 7,
    // no CR/NL translation, no break or parity marks, no flow control.
    cfmakeraw(&options);
    options.c_iflag &= ~(INPCK | ICRNL | IXON | IXANY | IXOFF);
    options.c_iflag |= IGNPAR;
    options.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    options.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
    options.c_oflag &= ~(OPOST | ONLCR);
    options.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    options.c_cc[VTIME] = 1;
    options.c_cc[VMIN] = 0;
    tcflush(serialFd, TCIOFLUSH);
    if (tcsetattr(serialFd, TCSANOW, &options) != 0) return fail(errnoText(errno));
    readThreshold = -1;

    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return fail(errnoText(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = serialFd;
    const int rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, serialFd, &ev);
    if (rc != 0) {
        const int err = errno;
        uslog::line("[ERROR] Serial communication: epoll set error: " + std::to_string(rc));
        return fail(errnoText(err));
    }
    return true;
}

// Puts the port back as it was found and lets other programs have it.
void UltraSound::closeLink() {
    if (epollFd >= 0) close(epollFd);
    if (serialFd >= 0) {
        // Only a port this sensor took: a busy one's exclusive flag is its owner's.
        if (savedLine) {
            tcsetattr(serialFd, TCSANOW, savedLine.get());
            // The exclusive flag outlives this descriptor while the other end stays open.
            ioctl(serialFd, TIOCNXCL);
        }
        close(serialFd);  // and with it the lock
    }
    savedLine.reset();
    epollFd = serialFd = -1;
}

// The line is gone: a hung-up descriptor stays ready for epoll for ever, so close at
// once and say so once. Every call after this fails at once and quietly.
void UltraSound::loseLine() {
    if (lineLost) return;
    lineLost = true;
    closeLink();
    uslog::line("[ERROR] Serial line lost: " + devicePath);
}

int UltraSound::setPort() { return 0; }

UltraSound::LinkResult UltraSound::writeAll(const unsigned char* buf, int len) {
    if (serialFd < 0) return {LinkStatus::LineLost, 0};
    int total = 0;
    while (total < len) {
        const ssize_t n = write(serialFd, buf + total, static_cast<std::size_t>(len - total));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (lineGone(err)) {
                loseLine();
                return {LinkStatus::LineLost, total};
            }
            return {LinkStatus::SystemError, total, err};
        }
        if (n == 0) break;
        total += static_cast<int>(n);
    }
    return {LinkStatus::Ok, total};
}

int UltraSound::serialSend(const unsigned char* sendBuf, int sendLen) {
    setPort();
    const LinkResult r = writeAll(sendBuf, sendLen);
    tell(Direction::Send, r, sendLen, sendBuf);
    return r.status == LinkStatus::Ok ? r.count : -1;
}

// The console lines for what a step on the link came to, all from here.
void UltraSound::tell(Direction direction, const LinkResult& r, int wanted, const unsigned char* bytes) const {
    switch (r.status) {
        case LinkStatus::Ok:
        case LinkStatus::LineLost: return;  // a lost line is told once, when it goes
        case LinkStatus::SystemError:
            if (direction == Direction::Send) {
                uslog::line("[ERROR] serialSend error");
                return;
            }
            [[fallthrough]];
        case LinkStatus::TimedOut: uslog::line("[ERROR] Serial communication: epoll wait error"); return;
        case LinkStatus::ShortReply:
            uslog::line("[ERROR] The received message length is : " + std::to_string(r.count) + " but not " +
                        std::to_string(wanted));
            return;
        case LinkStatus::BadReply: {
            std::string text = "[ERROR] Reply failed its checks:";
            char hex[4];
            for (int i = 0; i < r.count; ++i) {
                std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
                text += hex;
            }
            uslog::line(text);
            return;
        }
    }
}

// In raw mode with VTIME 0, the terminal reports input only once VMIN bytes are
// queued: the wait then wakes once per reply, when it is complete, instead of on
// its first byte. Set only when the wanted count changes.
void UltraSound::setReadThreshold(int count) {
    const int min = std::clamp(count, 1, 255);
    if (min == readThreshold) return;
    termios t;
    if (tcgetattr(serialFd, &t) != 0) return;
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    t.c_cc[VTIME] = 0;
    if (tcsetattr(serialFd, TCSANOW, &t) == 0) readThreshold = min;
}

UltraSound::LinkResult UltraSound::readReply(unsigned char* buf, int len) {
    if (serialFd < 0) return {LinkStatus::LineLost, 0};
    const usclock::FineTimers fine;
    const usclock::Deadline deadline(kReplyBudget);
    int got = 0;
    while (got < len && !deadline.expired()) {
        setReadThreshold(len - got);
        epoll_event ev{};
        const int ready = epoll_wait(epollFd, &ev, 1, deadline.milliseconds());
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {LinkStatus::SystemError, got, errno};
        if (ready == 0) break;
        if (ev.data.fd != serialFd) continue;
        const ssize_t n = read(serialFd, buf + got, static_cast<std::size_t>(len - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        const int err = n < 0 ? errno : 0;
        if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
        if (n == 0 || lineGone(err) || (ev.events & (EPOLLHUP | EPOLLERR))) {
            // Input or a hang-up reported, and nothing to read: the line is gone.
            loseLine();
            return {LinkStatus::LineLost, got};
        }
        return {LinkStatus::SystemError, got, err};
    }
    // Out of time: take what did arrive, without waiting for the rest.
    int queued = 0;
    if (got < len && ioctl(serialFd, FIONREAD, &queued) == 0 && queued > 0) {
        const ssize_t n = read(serialFd, buf + got, static_cast<std::size_t>(std::min(queued, len - got)));
        if (n > 0) got += static_cast<int>(n);
    }
    if (got == len) return {LinkStatus::Ok, got};
    return {got == 0 ? LinkStatus::TimedOut : LinkStatus::ShortReply, got};
}

// Whether a byte arrives within a few byte times of a complete reply.
bool UltraSound::moreBytesFollow() {
    if (serialFd < 0) return false;
    setReadThreshold(1);
    const usclock::Deadline quiet(kSettleWait);
    for (;;) {
        epoll_event ev{};
        const int ready = epoll_wait(epollFd, &ev, 1, quiet.milliseconds());
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// The chip answers requests in order. So once the reply to a register read has come
// (3 bytes, where a measurement's are 6), whole and with the line quiet after it,
// nothing older can follow. Bytes ahead of it are older replies' and are dropped.
// On failure, `failure` says what the line did and the console line is printed.
bool UltraSound::resynchronise(LinkResult& failure) {
    unsigned char tail[usproto::kRegisterReplyLength] = {};
    constexpr int kTail = static_cast<int>(usproto::kRegisterReplyLength);
    auto failWith = [&](LinkResult r, int wanted) {
        failure = r;
        tell(Direction::Receive, r, wanted, tail);
        return false;
    };
    const LinkResult sent = writeAll(kConnectionTest.bytes.data(), static_cast<int>(kConnectionTest.size));
    if (sent.status != LinkStatus::Ok) {
        tell(Direction::Send, sent, static_cast<int>(kConnectionTest.size), nullptr);
        failure = sent.status == LinkStatus::LineLost ? sent : LinkResult{LinkStatus::TimedOut, 0};
        return false;
    }
    LinkResult r = readReply(tail, kTail);
    if (r.status != LinkStatus::Ok) return failWith(r, kTail);  // nothing, too little, or the line gone
    const usclock::Deadline drain(kDrainBudget);
    while (moreBytesFollow()) {
        if (drain.expired()) return failWith({LinkStatus::BadReply, kTail}, kTail);
        std::memmove(tail, tail + 1, kTail - 1);
        r = readReply(tail + kTail - 1, 1);
        if (r.status != LinkStatus::Ok) return failWith(r.status == LinkStatus::LineLost ? r : LinkResult{LinkStatus::BadReply, kTail}, kTail);
    }
    if (serialFd < 0) return failWith({LinkStatus::LineLost, 0}, kTail);
    if (!usproto::replyIntact(tail)) return failWith({LinkStatus::BadReply, kTail}, kTail);
    return true;
}

bool UltraSound::serialRead(unsigned char* readBuf, int readLen) {
    const LinkResult r = readReply(readBuf, readLen);
    tell(Direction::Receive, r, readLen, readBuf);
    return r.status == LinkStatus::Ok;
}

unsigned char UltraSound::calcChecksum(unsigned char code) {
    const usproto::Fields fields{objectCount, auxParam, regAddr, regData, userData, hardwareSetting->data()};
    return usproto::checksum(code, deviceAddress, fields, checksumScratch);
}

void UltraSound::sendCommand(unsigned char entry) {
    const unsigned char code = commandCodes[entry];
    const unsigned char sum = calcChecksum(code);  // leaves the frame's data bytes in checksumScratch
    const usproto::Frame frame = usproto::frameOf(code, usproto::scratchData(code, checksumScratch), sum);
    serialSend(frame.bytes.data(), static_cast<int>(frame.size));
}

bool UltraSound::burnEEPROM() {
    bool stopped = false;
    return burn(nullptr, stopped);
}

bool UltraSound::burn(const std::atomic<bool>* cancel, bool& stopped) {
    if (serialFd < 0) return burnOk = false;
    const usclock::FineTimers fine;
    regAddr = kBurnRegister;
    regData = kBurnArm;
    sendCommand(usproto::kRegisterWrite);
    // The pauses count on the chip's side of the wire: let the queued bytes (the
    // bring-up's bulk writes are 9 ms of them) leave first.
    if (serialFd >= 0) tcdrain(serialFd);
    usclock::pause(kBurnArmPause);
    regData = kBurnGo;
    sendCommand(usproto::kRegisterWrite);
    if (serialFd >= 0) tcdrain(serialFd);
    if (usclock::pauseUnless(kBurnProgramPause, cancel)) {
        stopped = true;
        return burnOk = false;
    }

    if (serialFd >= 0) tcflush(serialFd, TCIOFLUSH);
    regAddr = kBurnRegister;
    sendCommand(usproto::kRegisterRead);
    if (usclock::pauseUnless(kBurnCheckPause, cancel)) {
        stopped = true;
        return burnOk = false;
    }

    // Read a byte at a time; the register value counts only if the whole reply passes
    // its checks.
    unsigned char reply[usproto::kRegisterReplyLength] = {};
    bool complete = true;
    for (unsigned char& b : reply) complete = serialRead(&b, 1) && complete;
    if (serialFd < 0) return burnOk = false;  // the line went: told once already
    // A reply that did not come whole may still be on its way.
    if (!complete) inDoubt = true;
    const unsigned char status = complete && usproto::replyIntact(reply) ? reply[1] : 0;
    burnOk = (status & kBurnDoneBit) != 0;
    if (!burnOk) uslog::line("[ERROR] burnEEPROM failed");
    return burnOk;
}

void UltraSound::ultrasonicCmd(int preSet) {
    if (preSet != 0 && preSet != 1) {
        uslog::line("[ERROR] The preSet of ultrasonicCmd can only be 0 or 1");
        std::exit(-1);
    }
    lastPreset = static_cast<unsigned char>(preSet + 1);
    sendCommand(static_cast<unsigned char>(usproto::kPreset1BurstListen + preSet));
}

// Requests and reads the result of the last trigger. A reply that was read and
// passed its checks stores its distance in *distance, whether or not it is valid.
UltraSoundReading UltraSound::collect(double* distance) {
    UltraSoundReading r;
    if (serialFd < 0) {
        r.status = UltraSoundStatus::LineLost;
        r.time = std::chrono::steady_clock::now();
        return r;
    }
    tcflush(serialFd, TCIOFLUSH);
    std::memset(measResult, 0, sizeof measResult);
    // After an exchange that went wrong, an older reply may still come, however late,
    // and would pass for this one. Prove the line in step with the chip first.
    const bool resynced = inDoubt;
    LinkResult link;
    const bool inStep = !inDoubt || resynchronise(link);  // a failed one has told its line
    if (inStep) {
        sendCommand(usproto::kMeasResult);
        link = readReply(measResult, static_cast<int>(usproto::kMeasReplyLength));
        if (link.status == LinkStatus::Ok && !usproto::replyIntact({measResult, usproto::kMeasReplyLength}))
            link.status = LinkStatus::BadReply;
        // A late reply to the last synchronising read, taken for this sync's own, would
        // put this reply's first bytes behind it: then its tail follows at once.
        if (link.status == LinkStatus::Ok && resynced && moreBytesFollow()) link.status = LinkStatus::BadReply;
    }
    inDoubt = link.status != LinkStatus::Ok;
    if (inStep) tell(Direction::Receive, link, static_cast<int>(usproto::kMeasReplyLength), measResult);
    r.time = std::chrono::steady_clock::now();
    switch (link.status) {
        case LinkStatus::Ok: break;
        case LinkStatus::LineLost: r.status = UltraSoundStatus::LineLost; return r;
        case LinkStatus::BadReply: r.status = UltraSoundStatus::BadReply; return r;
        default: return r;  // NoReply
    }
    r.preset = lastPreset;
    r.distance = decodeDistance(soundSpeed);
    r.echoWidth = printUltrasonicMeasResult(1);
    r.amplitude = measResult[usproto::meas::kAmplitude];
    r.status = r.distance < kValidLimit ? UltraSoundStatus::Good : UltraSoundStatus::OutOfRange;
    if (distance) *distance = r.distance;
    return r;
}

bool UltraSound::pullUltrasonicMeasResult(double& distance) { return collect(&distance).valid(); }

UltraSoundReading UltraSound::measureInto(double* distance) {
    const usclock::FineTimers fine;
    if (serialFd < 0) return collect(distance);  // LineLost, at once
    ultrasonicCmd(0);
    usclock::pause(kEchoPause);
    const UltraSoundReading first = collect(distance);
    if (first.valid() || first.status == UltraSoundStatus::LineLost) return first;
    ultrasonicCmd(1);
    usclock::pause(kEchoPause);
    return collect(distance);
}

bool UltraSound::measureDistance(double& distance) { return measureInto(&distance).valid(); }

UltraSoundReading UltraSound::measure() { return measureInto(nullptr); }

double UltraSound::decodeDistance(double metresPerSecond) const {
    // Half the round trip, the odd microsecond dropped.
    const unsigned oneWayUs = usproto::timeOfFlight(measResult) >> 1;
    return static_cast<double>(oneWayUs) * 1e-6 * metresPerSecond;
}

double UltraSound::printUltrasonicMeasResult(unsigned char field) {
    // The sensor's own speed of sound, which need not be whole metres a second; the
    // other fields do not depend on it.
    if (field == 0) return decodeDistance(soundSpeed);
    return printUltrasonicMeasResultExt(field, 0);
}

double UltraSound::printUltrasonicMeasResultExt(unsigned char field, int soundSpeed) {
    switch (field) {
        case 0: return decodeDistance(soundSpeed);
        case 1: return measResult[usproto::meas::kEchoWidth] * 16.0;
        case 2: return static_cast<double>(measResult[usproto::meas::kAmplitude]);
        default: uslog::line("[ERROR] The umr error of printUltrasonicMeasResultExt"); return 0.0;
    }
}

void UltraSound::setSpeedOfSound(double metresPerSecond) {
    if (!std::isfinite(metresPerSecond) || metresPerSecond <= 0) {
        uslog::line("[ERROR] The speed of sound must be a positive number of metres per second");
        return;
    }
    soundSpeed = metresPerSecond;
}

void UltraSound::setAirTemperature(double celsius) { setSpeedOfSound(kSpeedOfSoundAt0C + kSpeedOfSoundPerDegree * celsius); }

const char* UltraSound::deviceOf(unsigned char positionID) { return uspos::devicePath(positionID); }

double UltraSound::speedOfSound() const { return soundSpeed; }

bool UltraSound::burned() const { return burnOk; }

bool UltraSound::connected() const { return serialFd >= 0; }

unsigned char UltraSound::position() const { return positionID; }

const std::string& UltraSound::device() const { return devicePath; }
