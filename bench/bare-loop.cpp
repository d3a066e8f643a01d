/*
 * Describes library calls as lists of sends, pauses and receives, and carries such a list out on a
 * real line. The plan builders append steps in wire order, floorOf adds up their times, and
 * RawLine::run performs them one by one. Both work from the same Plan, so a changed step shifts
 * the computed floor and the bare loop together.
 */
#include "bare-loop.h"

#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include "HostLine.h"
#include "UltraSound.h"
#include "ultrasound/ultrasound.h"

namespace usbench {

namespace {

using usclock::kMs;

// The time stays 0: a send adds nothing to the floor by itself, and its wire time is charged to
// the receive that answers it.
Step send(std::uint8_t code, const usproto::Fields& f = {}) {
    const usproto::Frame fr = usproto::buildFrame(code, 0, f);
    return {Step::Send, 0, {fr.bytes.begin(), fr.bytes.begin() + static_cast<long>(fr.size)}, 0};
}
Step pause(Nanos t) { return {Step::Pause, t, {}, 0}; }
// A reply of `count` bytes to the request `request`, which must cross first.
Step receive(std::size_t count, const Step& request) {
    // The request's bytes count as well, because its send was charged nothing. A 4-byte request
    // with a 6-byte reply gives ten byte times plus the turnaround.
    const auto bytes = static_cast<Nanos>(request.bytes.size() + count);
    return {Step::Receive, bytes * kByte + kTurnaround, {}, static_cast<int>(count)};
}
const Step kTrigger = send(usproto::kPreset1BurstListen);
void exchange(Plan& p) {
    p.push_back(send(usproto::kMeasResult));
    // p.back() is the request just appended; receive has built its own Step from it before
    // push_back can move the vector's storage.
    p.push_back(receive(usproto::kMeasReplyLength, p.back()));
}

}  // namespace

Nanos floorOf(const Plan& plan) {
    Nanos t = 0;
    for (const Step& s : plan) t += s.time;
    return t;
}

// Every try is a full trigger, wait and exchange: two tries make 30 ms of pauses plus two
// exchanges.
Plan measurePlan(int tries) {
    Plan p;
    for (int i = 0; i < tries; ++i) {
        p.push_back(kTrigger);
        p.push_back(pause(15 * kMs));
        exchange(p);
    }
    return p;
}

// Triggers go out 1 ms apart, and the results are read in a second pass, so the waits overlap. For
// n = 4 and retried = 1 the pauses are 4 + 6 + 1 + 15 = 26 ms, with five exchanges on top.
Plan cyclePlan(int n, int retried) {
    Plan p;
    for (int i = 0; i < n; ++i) p.insert(p.end(), {kTrigger, pause(1 * kMs)});
    p.push_back(pause(6 * kMs));
    for (int i = 0; i < n; ++i) exchange(p);
    for (int i = 0; i < retried; ++i) p.insert(p.end(), {kTrigger, pause(1 * kMs)});
    p.push_back(pause(15 * kMs));
    for (int i = 0; i < retried; ++i) exchange(p);
    return p;
}

// One connection attempt, the configuration, the burn.
Plan bringUpPlan() {
    // The pauses below sum to 500 + 1 + 1000 + 100 = 1601 ms; the status read at the start is the
    // only exchange that adds wire time.
    static const HardwareSetting settings(UltraSoundHardware::Profile0, 0);
    static const std::uint8_t userData[usproto::kUserDataLength] = {};
    usproto::Fields f{.userData = userData, .settings = settings.data()};
    Plan p;
    p.push_back(send(usproto::kRegisterRead, {.regAddr = usproto::kStatusRegister}));
    p.push_back(receive(usproto::kRegisterReplyLength, p.back()));
    p.push_back(pause(500 * kMs));
    p.push_back(send(usproto::kThresholdBulkWrite, f));
    p.push_back(send(usproto::kEepromBulkWrite, f));
    p.push_back(send(usproto::kRegisterWrite, {.regAddr = usproto::kSetupRegister, .regData = usproto::kSetupValue}));
    p.push_back(send(usproto::kTvgBulkWrite, f));
    p.push_back(send(usproto::kRegisterWrite, {.regAddr = usproto::kBurnRegister, .regData = usproto::kBurnArm}));
    p.push_back(pause(1 * kMs));
    p.push_back(send(usproto::kRegisterWrite, {.regAddr = usproto::kBurnRegister, .regData = usproto::kBurnGo}));
    p.push_back(pause(1000 * kMs));
    p.push_back(send(usproto::kRegisterRead, {.regAddr = usproto::kBurnRegister}));
    p.push_back(pause(100 * kMs));
    // The reply to the burn register's read arrives during the 100 ms pause, so its wire time is
    // not counted again; it is taken one byte at a time.
    for (std::size_t i = 0; i < usproto::kRegisterReplyLength; ++i)
        p.push_back({Step::Receive, 0, {}, 1});  // queued long since
    return p;
}

RawLine::RawLine(const std::string& path) {
    fd_ = ussim::openHostLine(path, minimum_);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
}

RawLine::~RawLine() {
    close(ep_);
    close(fd_);
}

// On a terminal with no read timer, VMIN also sets how many bytes make epoll report it readable,
// so one wakeup covers a whole reply. Replies of an unchanged length skip both termios calls.
void RawLine::setMinimum(int n) {
    if (n == minimum_) return;
    termios t{};
    tcgetattr(fd_, &t);
    t.c_cc[VMIN] = static_cast<cc_t>(n);
    tcsetattr(fd_, TCSANOW, &t);
    minimum_ = n;
}

// A failed step does not stop the plan, but ok_ stays false from then on. A receive's count must
// fit the 64-byte buffer.
void RawLine::run(const Plan& plan) {
    std::uint8_t reply[64];
    for (const Step& s : plan) {
        switch (s.kind) {
            case Step::Send:
                ok_ &= write(fd_, s.bytes.data(), s.bytes.size()) == static_cast<ssize_t>(s.bytes.size());
                break;
            case Step::Pause: usclock::pause(s.time); break;
            case Step::Receive: {
                setMinimum(s.count);
                epoll_event ev;
                ok_ &= epoll_wait(ep_, &ev, 1, static_cast<int>(ultrasound::kReplyWait.count())) == 1;
                ok_ &= read(fd_, reply, static_cast<std::size_t>(s.count)) == s.count;
                break;
            }
        }
    }
}

}  // namespace usbench
