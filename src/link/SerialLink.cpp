// The serial port: exclusivity, line settings, bounded reads and writes, line loss.
#include "SerialLink.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "line.h"
#include "log.h"

namespace {

using usclock::kMs;

// Every reply must be queued within this long of its request.
constexpr usclock::Nanos kReplyBudget = std::chrono::nanoseconds(ultrasound::kReplyWait).count();

// The line counts as quiet after a reply when no byte follows within this long: 20
// byte times, and a USB adapter at low latency passes bytes on within 1 ms.
constexpr usclock::Nanos kSettleWait = 2 * kMs;

OpenFailure systemFailure(int err) { return {ultrasound::ErrorCode::OpenFailed, err, std::strerror(err)}; }

// Errors that mean the device itself went away (an unplugged USB adapter, a hung-up terminal).
bool lineGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE; }

}  // namespace

std::string OpenFailure::message(const std::string& device) const {
    // The busy and not-a-port reasons begin with the device already.
    if (reason.rfind(device, 0) == 0) return reason;
    return device + ": " + reason;
}

bool SerialLink::open(const char* dev, OpenFailure* failure) {
    uslog::line(std::string("dev_name: ") + dev, dev);
    close();  // a second call replaces the port instead of leaking it
    lost_ = false;
    opened_ = dev;
    std::optional<OpenFailure> why = take(dev);
    if (!why) {
        setLowLatency();
        why = setRaw();
    }
    if (!why) why = watch();
    if (!why) return true;
    uslog::fatal("[ERROR] open serial error: " + why->reason, dev);
    close();
    if (failure) *failure = *why;
    return false;
}

// Opens the port for this program alone; the reason if it cannot.
std::optional<OpenFailure> SerialLink::take(const char* dev) {
    const std::string name = dev;
    const OpenFailure busy{ultrasound::ErrorCode::InUse, EBUSY, name + " is in use by another program"};
    port_ = usfd::Descriptor(::open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port_.valid()) {
        const int err = errno;
        // Another program holds the terminal exclusively (TIOCEXCL).
        if (err == EBUSY) return busy;
        return systemFailure(err);
    }
    termios options;
    std::memset(&options, 0, sizeof options);
    // Before anything is written: a regular file, a FIFO or /dev/null is no serial port.
    if (tcgetattr(port_.get(), &options) != 0)
        return OpenFailure{ultrasound::ErrorCode::NotASerialPort, errno, name + " is not a serial port"};
    // One program per port: a second one would corrupt the first one's exchanges.
    if (flock(port_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return busy;
        return systemFailure(err);
    }
    saved_ = options;
    if (ioctl(port_.get(), TIOCEXCL) != 0 && errno != EINVAL && errno != ENOTTY) return systemFailure(errno);
    return std::nullopt;
}

// A USB adapter holds received bytes up to its latency timer (16 ms on common chips)
// before passing them on; ask for them at once. Drivers that do not know the request
// (pseudo-terminals, on-board UARTs) are fine as they are.
void SerialLink::setLowLatency() {
    serial_struct serial{};
    if (ioctl(port_.get(), TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(port_.get(), TIOCSSERIAL, &serial);
    }
}

std::optional<OpenFailure> SerialLink::setRaw() {
    termios options = *saved_;
    usline::setSpeed(options);
    if (tcsetattr(port_.get(), TCSANOW, &options) != 0) return systemFailure(errno);

    usline::makeRaw(options);
    options.c_cc[VTIME] = 1;
    options.c_cc[VMIN] = 0;
    tcflush(port_.get(), TCIOFLUSH);
    if (tcsetattr(port_.get(), TCSANOW, &options) != 0) return systemFailure(errno);
    readThreshold_ = -1;
    return std::nullopt;
}

std::optional<OpenFailure> SerialLink::watch() {
    epoll_ = usfd::Descriptor(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return systemFailure(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = port_.get();
    const int rc = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, port_.get(), &ev);
    if (rc != 0) {
        const int err = errno;
        uslog::line("[ERROR] Serial communication: epoll set error: " + std::to_string(rc), opened_);
        return systemFailure(err);
    }
    return std::nullopt;
}

void SerialLink::close() {
    epoll_.reset();
    // Only a port this link took: a busy one's exclusive flag is its owner's.
    if (port_.valid() && saved_) {
        tcsetattr(port_.get(), TCSANOW, &*saved_);
        // The exclusive flag outlives this descriptor while the other end stays open.
        ioctl(port_.get(), TIOCNXCL);
    }
    port_.reset();  // and with it the lock
    saved_.reset();
}

// The line is gone: a hung-up descriptor stays ready for epoll for ever, so close at
// once and say so once. Every call after this fails at once and quietly.
void SerialLink::loseLine() {
    if (lost_) return;
    lost_ = true;
    close();
    uslog::line("[ERROR] Serial line lost: " + name_, name_);
}

LinkResult SerialLink::writeAll(const unsigned char* buf, int len) {
    if (!port_.valid()) return {LinkStatus::LineLost, 0};
    int total = 0;
    while (total < len) {
        const ssize_t n = write(port_.get(), buf + total, static_cast<std::size_t>(len - total));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (lineGone(err)) {
                loseLine();
                return {LinkStatus::LineLost, total};
            }
            return {LinkStatus::SystemError, total};
        }
        if (n == 0) break;
        total += static_cast<int>(n);
    }
    return {LinkStatus::Ok, total};
}

// In raw mode with VTIME 0, the terminal reports input only once VMIN bytes are
// queued: the wait then wakes once per reply, when it is complete, instead of on
// its first byte. Set only when the wanted count changes.
void SerialLink::setReadThreshold(int count) {
    const int min = std::clamp(count, 1, 255);
    if (min == readThreshold_) return;
    termios t;
    if (tcgetattr(port_.get(), &t) != 0) return;
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    t.c_cc[VTIME] = 0;
    if (tcsetattr(port_.get(), TCSANOW, &t) == 0) readThreshold_ = min;
}

LinkResult SerialLink::readReply(unsigned char* buf, int len) {
    if (!port_.valid()) return {LinkStatus::LineLost, 0};
    const usclock::FineTimers fine;
    const usclock::Deadline deadline(kReplyBudget);
    int got = 0;
    while (got < len && !deadline.expired()) {
        setReadThreshold(len - got);
        epoll_event ev{};
        const int ready = epoll_wait(epoll_.get(), &ev, 1, deadline.milliseconds());
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {LinkStatus::SystemError, got};
        if (ready == 0) break;
        if (ev.data.fd != port_.get()) continue;
        const ssize_t n = read(port_.get(), buf + got, static_cast<std::size_t>(len - got));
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
        return {LinkStatus::SystemError, got};
    }
    // Out of time: take what did arrive, without waiting for the rest.
    int queued = 0;
    if (got < len && ioctl(port_.get(), FIONREAD, &queued) == 0 && queued > 0) {
        const ssize_t n = read(port_.get(), buf + got, static_cast<std::size_t>(std::min(queued, len - got)));
        if (n > 0) got += static_cast<int>(n);
    }
    if (got == len) return {LinkStatus::Ok, got};
    return {got == 0 ? LinkStatus::TimedOut : LinkStatus::ShortReply, got};
}

bool SerialLink::moreBytesFollow() {
    if (!port_.valid()) return false;
    setReadThreshold(1);
    const usclock::Deadline quiet(kSettleWait);
    for (;;) {
        epoll_event ev{};
        const int ready = epoll_wait(epoll_.get(), &ev, 1, quiet.milliseconds());
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

void SerialLink::flush() {
    if (port_.valid()) tcflush(port_.get(), TCIOFLUSH);
}

void SerialLink::flushInput() {
    if (port_.valid()) tcflush(port_.get(), TCIFLUSH);
}

bool SerialLink::settle(long long budgetNs) {
    const usclock::Deadline budget(budgetNs);
    for (;;) {
        flushInput();
        if (!moreBytesFollow()) return true;
        if (budget.expired()) return false;
    }
}

void SerialLink::drain() {
    if (port_.valid()) tcdrain(port_.get());
}

void SerialLink::tell(Direction direction, const LinkResult& r, int wanted, const unsigned char* bytes) const {
    const std::string& device = name_.empty() ? opened_ : name_;
    switch (r.status) {
        case LinkStatus::Ok:
        case LinkStatus::LineLost: return;  // a lost line is told once, when it goes
        case LinkStatus::SystemError:
            if (direction == Direction::Send) {
                uslog::line("[ERROR] serialSend error", device);
                return;
            }
            [[fallthrough]];
        case LinkStatus::TimedOut: uslog::line("[ERROR] Serial communication: epoll wait error", device); return;
        case LinkStatus::ShortReply:
            uslog::line("[ERROR] The received message length is : " + std::to_string(r.count) + " but not " +
                            std::to_string(wanted),
                        device);
            return;
        case LinkStatus::BadReply: {
            std::string text = "[ERROR] Reply failed its checks:";
            char hex[4];
            for (int i = 0; i < r.count; ++i) {
                std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
                text += hex;
            }
            uslog::line(text, device);
            return;
        }
    }
}
