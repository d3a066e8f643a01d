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
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

#include "clock.h"
#include "protocol.h"

namespace ussim {

namespace {

using usproto::kSpeedOfSound;  // the speed the library converts with by default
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
              [this](const std::vector<std::uint8_t>& b, const std::string& r) { onDrop(b, r); }),
      rng_(opt_.seed) {
    started_ = usclock::now();
    openLine();
    announced_ = path_;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const int err = errno;
        close(master_);
        close(slave_);
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(err));
    }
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

// A new pseudo-terminal, never under the name the chip had before: an adapter that
// comes back must be found anew, and a test must see that it was.
void SimChip::openLine() {
    int m = -1, s = -1;
    char name[128] = {};
    if (openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    if (path_ == name) {
        int m2 = -1, s2 = -1;
        char name2[128] = {};
        const bool ok = openpty(&m2, &s2, name2, nullptr, nullptr) == 0;
        const int err = errno;
        close(m);
        close(s);
        if (!ok) throw std::runtime_error(std::string("openpty: ") + std::strerror(err));
        m = m2;
        s = s2;
        std::memcpy(name, name2, sizeof name);
    }
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    master_ = m;
    slave_ = s;
    path_ = name;
}

// What a chip holds after power-up: nothing the host configured.
void SimChip::powerUp() {
    regs_ = {};
    eeprom_ = {};
    stored_ = {};
    threshold_ = {};
    tvg_ = {};
    burnArmed_ = false;
    programmedAt_.reset();
    trigger_.reset();
    parser_.reset();
    wireFree_ = 0;
    received_ = 0;  // a new terminal: the host's count starts again
    txFree_ = 0;
}

// splitmix64: small, and the same sequence on every platform for a seed.
bool SimChip::draw(double probability) {
    std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-53 < probability;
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
            std::optional<Nanos> next;
            if (!out_.empty()) next = out_.begin()->first;
            if (returnAt_ && (!next || *returnAt_ < *next)) next = returnAt_;
            if (next) {
                timeout = usclock::toTimespec(std::max<Nanos>(0, *next - usclock::now()));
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
        std::string back;
        std::function<void(const std::string&)> onReturn;
        {
            std::lock_guard lock(mu_);
            // Closed here, not by the caller: a descriptor closed while ppoll holds it
            // would only hang up once ppoll let go.
            if (hangUpRequested_) {
                const double after = *hangUpRequested_;
                hangUpRequested_.reset();
                if (after < 0) doHangUp("hangUp()", std::nullopt);
                else doHangUp("unplug()", after);
            }
            if (fd >= 0 && fd == master_ && (fds[1].revents & POLLIN)) {
                const ssize_t r = read(master_, buf, sizeof buf);
                if (r > 0) onBytes(buf, static_cast<std::size_t>(r), usclock::now());
            }
            flushDue(usclock::now());
            // Last, so that a descriptor read above is never the new line's.
            if (returnAt_ && usclock::now() >= *returnAt_) {
                returnAt_.reset();
                const Nanos now = usclock::now();
                try {
                    openLine();
                    powerUp();
                    append({LogEntry::Kind::Event, now, now, now, {}, 0, "back on " + path_});
                    back = path_;
                    onReturn = opt_.onReturn;
                } catch (const std::exception& e) {
                    append({LogEntry::Kind::Event, now, now, now, {}, 0, std::string("cannot come back: ") + e.what()});
                }
            }
        }
        if (back.empty()) continue;
        if (onReturn) onReturn(back);
        // Only now for waitForNewPath: whoever waits there finds the owner told.
        std::lock_guard lock(mu_);
        announced_ = back;
        changed_.notify_all();
    }
}

void SimChip::sendNow(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    if (master_ < 0) return;
    [[maybe_unused]] const ssize_t n = write(master_, bytes.data(), bytes.size());
    const Nanos now = usclock::now();
    append({LogEntry::Kind::Event, now, now, now, bytes, 0, "sent outside a reply"});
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
        ++received_;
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

// A chip hears garbage unless the host's line is raw 115200 8N2: each setting that
// would change the bytes on their way, or the pace of the wire, is refused.
std::string SimChip::lineProblem() const {
    struct Rule {
        tcflag_t termios::*field;
        tcflag_t flag;
        bool wanted;
        const char* problem;
    };
    static constexpr Rule kRules[] = {
        {&termios::c_cflag, PARENB, false, "parity is on"},
        {&termios::c_cflag, CSTOPB, true, "one stop bit, not two"},
        {&termios::c_cflag, CREAD, true, "the receiver is off (CREAD clear)"},
        // The chip has no RTS/CTS: a host waiting for CTS on a three-wire line never sends.
        {&termios::c_cflag, CRTSCTS, false, "hardware flow control is on (CRTSCTS)"},
        {&termios::c_lflag, ICANON, false, "canonical mode"},
        {&termios::c_lflag, ECHO, false, "echo is on"},
        {&termios::c_lflag, ECHONL, false, "newline echo is on (ECHONL)"},
        {&termios::c_lflag, ISIG, false, "signal characters are on"},
        {&termios::c_lflag, IEXTEN, false, "extended input processing is on (IEXTEN)"},
        {&termios::c_oflag, OPOST, false, "output processing is on"},
        {&termios::c_iflag, ICRNL, false, "CR is turned into NL (ICRNL)"},
        {&termios::c_iflag, INLCR, false, "NL is turned into CR (INLCR)"},
        {&termios::c_iflag, IGNCR, false, "CR is dropped (IGNCR)"},
        {&termios::c_iflag, ISTRIP, false, "bit 7 is stripped (ISTRIP)"},
        {&termios::c_iflag, BRKINT, false, "a break flushes the queues (BRKINT)"},
        {&termios::c_iflag, PARMRK, false, "errors are marked in the data (PARMRK)"},
        {&termios::c_iflag, IXON, false, "output flow control is on (IXON)"},
        {&termios::c_iflag, IXOFF, false, "input flow control is on (IXOFF)"},
        {&termios::c_iflag, IXANY, false, "any byte restarts output (IXANY)"},
    };
    termios t{};
    if (tcgetattr(master_, &t) != 0) return "cannot read line settings";
    if (cfgetispeed(&t) != B115200 || cfgetospeed(&t) != B115200) return "speed is not 115200 baud";
    if ((t.c_cflag & CSIZE) != CS8) return "not 8 data bits";
    for (const Rule& r : kRules)
        if (((t.*r.field & r.flag) != 0) != r.wanted) return r.problem;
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
    const double age = static_cast<double>(usclock::now() - started_) * 1e-9;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind || (it->code >= 0 && it->code != code)) continue;
        if (age < it->after) continue;  // not armed yet
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        if (it->probability < 1.0 && !draw(it->probability)) continue;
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
        doHangUp("hang-up fault", std::nullopt);
        return;
    }
    if (Fault u; takeFault(FaultKind::Unplug, f.code, &u)) {
        doHangUp("unplug fault", u.seconds);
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
            if (!silent.persistent && silent.value > 1) {
                Fault rest = silent;
                rest.value -= 1;
                rest.skip = 0;
                faults_.push_back(rest);
            }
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
    if (takeFault(FaultKind::LateReply, code, &f)) late = f.delay;
    if (takeFault(FaultKind::ShortReply, code, &f)) r.resize(std::min<std::size_t>(r.size(), std::max(0, f.value)));
    if (takeFault(FaultKind::CorruptByte, code, &f) && f.position >= 0 && static_cast<std::size_t>(f.position) < r.size())
        r[f.position] ^= static_cast<std::uint8_t>(f.value ? f.value : 0xFF);
    if (takeFault(FaultKind::ExtraBytes, code, &f)) r.insert(r.end(), static_cast<std::size_t>(std::max(0, f.value)), kStrayByte);
    if (takeFault(FaultKind::SplitReply, code, &f)) {
        gap = f.delay;
        gapAt = static_cast<std::size_t>(std::max(0, f.position));
    }
    // One transmitter: a reply never starts before the one before it has ended, so two
    // replies' bytes cannot interleave on the wire, however late the first one's tail is.
    const Nanos first = std::max(requestEnd + opt_.turnaround + late, txFree_);
    Nanos last = first;
    for (std::size_t k = 0; k < r.size(); ++k) {
        last = first + (opt_.wireTiming ? Nanos(k + 1) * usproto::kByteTimeNs : 0) + (k >= gapAt ? gap : 0);
        out_.emplace(last, r[k]);
    }
    txFree_ = last;
    append({LogEntry::Kind::Reply, first, last, first, r, code, {}});
    wake();
}

void SimChip::doHangUp(const std::string& why, std::optional<double> returnAfter) {
    const Nanos now = usclock::now();
    if (master_ >= 0) {
        if (opt_.onGone) opt_.onGone(path_);  // before the host can see the hang-up
        close(master_);
        close(slave_);
        master_ = slave_ = -1;
        out_.clear();
        append({LogEntry::Kind::Event, now, now, now, {}, 0, "line gone: " + why});
    }
    if (returnAfter) returnAt_ = now + static_cast<Nanos>(std::max(0.0, *returnAfter) * 1e9);
    else returnAt_.reset();
    ++hangUps_;
    changed_.notify_all();
}

double SimChip::distanceAt(int preset, Nanos t) const {
    return sceneDistance(opt_.distance, opt_.sweep, preset, t);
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
    const int before = hangUps_;
    hangUpRequested_ = -1.0;
    wake();
    changed_.wait(lock, [&] { return hangUps_ != before; });
}

void SimChip::unplug(double seconds) {
    std::unique_lock lock(mu_);
    const int before = hangUps_;
    hangUpRequested_ = std::max(0.0, seconds);
    wake();
    changed_.wait(lock, [&] { return hangUps_ != before; });
}

std::string SimChip::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

bool SimChip::plugged() const {
    std::lock_guard lock(mu_);
    return master_ >= 0;
}

void SimChip::waitForWireIdle(std::size_t hostBytes) const {
    Nanos until = 0;
    {
        // A frame's last byte logs it, and logging wakes this wait.
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return received_ >= hostBytes || master_ < 0; });
        until = wireFree_;
    }
    usclock::sleepUntil(until);
}

std::optional<std::string> SimChip::waitForNewPath(const std::string& old, Nanos timeout) const {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::nanoseconds(timeout), [&] { return master_ >= 0 && announced_ == path_ && path_ != old; }))
        return std::nullopt;
    return path_;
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
