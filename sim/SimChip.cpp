#include "SimChip.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <stdexcept>

#include "clock.h"
#include "protocol.h"

namespace ussim {

namespace {

constexpr double kSpeedOfSound = 343.0;  // m/s, the speed the library converts with
constexpr std::uint8_t kEchoWidth = 0x10;
constexpr std::uint8_t kEchoAmplitude = 0x80;
constexpr std::uint8_t kStrayByte = 0xA5;
using usproto::kBurnDoneBit;
using usproto::kBurnRegister;

const char* kindName(LogEntry::Kind k) {
    switch (k) {
        case LogEntry::Kind::Frame: return "rx";
        case LogEntry::Kind::Reply: return "tx";
        case LogEntry::Kind::Dropped: return "drop";
        case LogEntry::Kind::Rejected: return "reject";
        case LogEntry::Kind::Event: return "event";
    }
    return "?";
}

bool isTrigger(std::uint8_t code) { return code <= 3 || (code >= 17 && code <= 20); }

}  // namespace

std::string toString(const LogEntry& e) {
    std::string s = std::to_string(e.start / 1000) + "us " + kindName(e.kind);
    char hex[4];
    for (std::uint8_t b : e.bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        s += hex;
    }
    if (!e.note.empty()) s += "  (" + e.note + ")";
    return s;
}

SimChip::SimChip(ChipOptions options)
    : opt_(std::move(options)),
      parser_([this](const ParsedFrame& f) { onFrame(f); },
              [this](const std::vector<std::uint8_t>& b, const std::string& r) { onDrop(b, r); }) {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

SimChip::~SimChip() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    close(wake_);
}

void SimChip::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void SimChip::run() {
    // Bytes go out when due, not up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::uint8_t buf[512];
    for (;;) {
        timespec timeout{};
        const timespec* tp = nullptr;
        int fd;
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            fd = master_;
            if (!out_.empty()) {
                timeout = usclock::toTimespec(std::max<Nanos>(0, out_.begin()->first - usclock::now()));
                tp = &timeout;
            }
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ppoll(fds, fd >= 0 ? 2 : 1, tp, nullptr);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
        }
        std::lock_guard lock(mu_);
        // Closed here, not by the caller: a descriptor closed while ppoll holds it
        // would only hang up once ppoll let go.
        if (hangUpRequested_) doHangUp("hangUp()");
        if (fd >= 0 && fd == master_ && (fds[1].revents & POLLIN)) {
            const ssize_t r = read(master_, buf, sizeof buf);
            if (r > 0) onBytes(buf, static_cast<std::size_t>(r), usclock::now());
        }
        flushDue(usclock::now());
    }
}

void SimChip::flushDue(Nanos now) {
    if (master_ < 0) {
        out_.clear();
        return;
    }
    std::vector<std::uint8_t> due;
    auto it = out_.begin();
    for (; it != out_.end() && it->first <= now; ++it) due.push_back(it->second);
    out_.erase(out_.begin(), it);
    std::size_t off = 0;
    while (off < due.size()) {
        const ssize_t w = write(master_, due.data() + off, due.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // the host's queue is full: the chip's bytes are lost, as on a wire
        off += static_cast<std::size_t>(w);
    }
}

void SimChip::onBytes(const std::uint8_t* bytes, std::size_t n, Nanos readTime) {
    for (std::size_t i = 0; i < n; ++i) {
        if (opt_.wireTiming) {
            byteStart_ = std::max(readTime, wireFree_);
            byteEnd_ = byteStart_ + usproto::kByteTimeNs;
            wireFree_ = byteEnd_;
        } else {
            byteStart_ = byteEnd_ = readTime;
        }
        if (parser_.idle()) {
            frameStart_ = byteStart_;
            frameSeen_ = readTime;
        }
        parser_.push(bytes[i]);
        if (master_ < 0) return;  // hung up by this frame
    }
}

std::string SimChip::lineProblem() const {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return "cannot read line settings";
    if (cfgetispeed(&t) != B115200 || cfgetospeed(&t) != B115200) return "speed is not 115200 baud";
    if ((t.c_cflag & CSIZE) != CS8) return "not 8 data bits";
    if (t.c_cflag & PARENB) return "parity is on";
    if (!(t.c_cflag & CSTOPB)) return "one stop bit, not two";
    if (t.c_lflag & ICANON) return "canonical mode";
    if (t.c_lflag & ECHO) return "echo is on";
    if (t.c_lflag & ISIG) return "signal characters are on";
    if (t.c_oflag & OPOST) return "output processing is on";
    if (t.c_iflag & (ICRNL | IXON | IXOFF)) return "input translation or flow control is on";
    return {};
}

void SimChip::append(LogEntry e) {
    if (opt_.verbose) std::fprintf(stderr, "%s: %s\n", opt_.name.c_str(), toString(e).c_str());
    log_.push_back(std::move(e));
    changed_.notify_all();
}

void SimChip::onDrop(const std::vector<std::uint8_t>& bytes, const std::string& reason) {
    ++dropped_;
    append({LogEntry::Kind::Dropped, frameStart_, byteEnd_, frameSeen_, bytes, 0, reason});
}

bool SimChip::takeFault(FaultKind kind, std::uint8_t code, Fault* out) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind || (it->code >= 0 && it->code != code)) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        if (out) *out = *it;
        if (!it->persistent) faults_.erase(it);
        return true;
    }
    return false;
}

std::uint8_t SimChip::registerValue(std::uint8_t address, Nanos t) const {
    std::uint8_t v = regs_[address];
    if (address == kBurnRegister) {
        v &= static_cast<std::uint8_t>(~kBurnDoneBit);
        if (programmedAt_ && t >= *programmedAt_) v |= kBurnDoneBit;
    }
    return v;
}

void SimChip::onFrame(const ParsedFrame& f) {
    const Nanos t = byteEnd_;
    const std::string problem = lineProblem();
    if (!problem.empty()) {
        ++rejected_;
        append({LogEntry::Kind::Rejected, frameStart_, t, frameSeen_, f.bytes, f.code, problem});
        return;
    }
    append({LogEntry::Kind::Frame, frameStart_, t, frameSeen_, f.bytes, f.code, {}});
    if (takeFault(FaultKind::HangUp, f.code)) {
        doHangUp("hang-up fault");
        return;
    }
    const std::uint8_t* data = f.bytes.data() + 2;
    const std::uint8_t c = f.code;
    if (isTrigger(c)) {
        const int preset = c & 1;
        Trigger tr{t, std::nullopt};
        const double d = distanceAt(preset, t);
        if (std::isfinite(d)) {
            const double us = std::round(2.0 * d / kSpeedOfSound * 1e6);
            tr.tofUs = static_cast<unsigned>(std::clamp(us, 0.0, 65535.0));
        }
        trigger_ = tr;
    } else if (c == usproto::kMeasResult) {
        unsigned tof = 0xFFFF;  // no object, no burst, or asked before the echo could return
        if (trigger_ && trigger_->tofUs && t >= trigger_->time + Nanos{*trigger_->tofUs} * 1000) tof = *trigger_->tofUs;
        std::vector<std::uint8_t> r = {usproto::kDiagReady, static_cast<std::uint8_t>(tof >> 8),
                                       static_cast<std::uint8_t>(tof & 0xFF), kEchoWidth, kEchoAmplitude};
        reply(c, std::move(r), t);
    } else if (c == usproto::kRegisterRead) {
        Fault silent;
        if (takeFault(FaultKind::SilentRegisterReads, c, &silent)) {
            // Put back what is left of a countdown that was taken once.
            if (!silent.persistent && silent.value > 1) faults_.push_back({silent.kind, silent.value - 1, 0, false, silent.code, 0});
            append({LogEntry::Kind::Event, t, t, t, {}, c, "silent: still powering up"});
            return;
        }
        reply(c, {usproto::kDiagReady, registerValue(data[0], t)}, t);
    } else if (c == usproto::kRegisterWrite || c == 22) {
        const std::uint8_t address = data[0], value = data[1];
        regs_[address] = value;
        if (address == kBurnRegister) {
            if (value == usproto::kBurnGo && burnArmed_) {
                if (takeFault(FaultKind::BurnFailure, c)) {
                    programmedAt_.reset();
                    append({LogEntry::Kind::Event, t, t, t, {}, c, "burn failed (fault)"});
                } else {
                    programmedAt_ = t + opt_.programTime;
                    stored_ = eeprom_;
                }
            }
            burnArmed_ = value == usproto::kBurnArm;
        }
    } else if (c == usproto::kEepromBulkWrite || c == 23) {
        std::copy_n(data, eeprom_.size(), eeprom_.begin());
    } else if (c == usproto::kTvgBulkWrite || c == 24) {
        std::copy_n(data, tvg_.size(), tvg_.begin());
    } else if (c == usproto::kThresholdBulkWrite || c == 25) {
        std::copy_n(data, threshold_.size(), threshold_.begin());
    }
}

void SimChip::reply(std::uint8_t code, std::vector<std::uint8_t> r, Nanos requestEnd) {
    r.push_back(usproto::checksumOf(r));
    Fault f;
    if (takeFault(FaultKind::NoReply, code)) {
        append({LogEntry::Kind::Event, requestEnd, requestEnd, requestEnd, r, code, "reply withheld (fault)"});
        return;
    }
    Nanos late = 0, gap = 0;
    std::size_t gapAt = r.size();
    if (takeFault(FaultKind::LateReply, code, &f)) late = Nanos{f.value} * usclock::kMs;
    if (takeFault(FaultKind::ShortReply, code, &f)) r.resize(std::min<std::size_t>(r.size(), std::max(0, f.value)));
    if (takeFault(FaultKind::CorruptByte, code, &f) && f.position >= 0 && static_cast<std::size_t>(f.position) < r.size())
        r[f.position] ^= static_cast<std::uint8_t>(f.value ? f.value : 0xFF);
    if (takeFault(FaultKind::ExtraBytes, code, &f)) r.insert(r.end(), static_cast<std::size_t>(std::max(0, f.value)), kStrayByte);
    if (takeFault(FaultKind::SplitReply, code, &f)) {
        gap = Nanos{f.value} * usclock::kMs;
        gapAt = static_cast<std::size_t>(std::max(0, f.position));
    }
    const Nanos first = requestEnd + opt_.turnaround + late;
    Nanos last = first;
    for (std::size_t k = 0; k < r.size(); ++k) {
        last = first + (opt_.wireTiming ? Nanos(k + 1) * usproto::kByteTimeNs : 0) + (k >= gapAt ? gap : 0);
        out_.emplace(last, r[k]);
    }
    append({LogEntry::Kind::Reply, first, last, first, r, code, {}});
    wake();
}

void SimChip::doHangUp(const std::string& why) {
    if (master_ < 0) return;
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
    out_.clear();
    const Nanos now = usclock::now();
    append({LogEntry::Kind::Event, now, now, now, {}, 0, "line gone: " + why});
}

double SimChip::distanceAt(int preset, Nanos t) const {
    if (opt_.sweep) {
        const Sweep& s = *opt_.sweep;
        const double phase = std::fmod(static_cast<double>(t) * 1e-9 / s.periodS + s.phase, 1.0);
        const double tri = phase < 0.5 ? phase * 2 : 2 - phase * 2;
        return s.nearM + (s.farM - s.nearM) * tri;
    }
    const auto& d = opt_.distance[preset & 1];
    return d ? *d : std::numeric_limits<double>::infinity();
}

void SimChip::setDistance(int preset, std::optional<double> metres) {
    std::lock_guard lock(mu_);
    opt_.distance[preset & 1] = metres;
}

void SimChip::setSweep(std::optional<Sweep> sweep) {
    std::lock_guard lock(mu_);
    opt_.sweep = sweep;
}

void SimChip::inject(const Fault& fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(fault);
}

void SimChip::clearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

void SimChip::hangUp() {
    std::unique_lock lock(mu_);
    hangUpRequested_ = true;
    wake();
    changed_.wait(lock, [this] { return master_ < 0; });
}

std::vector<LogEntry> SimChip::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::vector<LogEntry> SimChip::frames() const {
    std::lock_guard lock(mu_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : log_)
        if (e.kind == LogEntry::Kind::Frame) out.push_back(e);
    return out;
}

void SimChip::clearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
}

bool SimChip::waitFor(const std::function<bool(const std::vector<LogEntry>&)>& done, Nanos timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::nanoseconds(timeout), [&] { return done(log_); });
}

bool SimChip::waitForFrames(std::size_t count, Nanos timeout) const {
    return waitFor(
        [count](const std::vector<LogEntry>& log) {
            std::size_t n = 0;
            for (const LogEntry& e : log) n += e.kind == LogEntry::Kind::Frame;
            return n >= count;
        },
        timeout);
}

std::array<std::uint8_t, 43> SimChip::eeprom() const {
    std::lock_guard lock(mu_);
    return eeprom_;
}
std::array<std::uint8_t, 43> SimChip::storedEeprom() const {
    std::lock_guard lock(mu_);
    return stored_;
}
std::array<std::uint8_t, 32> SimChip::threshold() const {
    std::lock_guard lock(mu_);
    return threshold_;
}
std::array<std::uint8_t, 7> SimChip::tvg() const {
    std::lock_guard lock(mu_);
    return tvg_;
}
std::uint8_t SimChip::reg(std::uint8_t address) const {
    std::lock_guard lock(mu_);
    return registerValue(address, usclock::now());
}
bool SimChip::programmed() const {
    std::lock_guard lock(mu_);
    return programmedAt_ && usclock::now() >= *programmedAt_;
}
int SimChip::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}
int SimChip::rejected() const {
    std::lock_guard lock(mu_);
    return rejected_;
}

}  // namespace ussim
