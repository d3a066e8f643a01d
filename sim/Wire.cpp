#include "Wire.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "protocol.h"

namespace ussim {

namespace {

struct Pty {
    Descriptor master, slave;
    std::string name;
};

Pty openPty() {
    int m = -1, s = -1;
    char name[128] = {};
    if (openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    return {Descriptor(m), Descriptor(s), name};
}

}  // namespace

Wire::Wire(bool timing) : timing_(timing) { reopen(); }

// Never under the name the chip had before: an adapter that comes back must be found
// anew, and a test must see that it was.
void Wire::reopen() {
    Pty p = openPty();
    if (p.name == path_) p = openPty();  // the first one closes only once the second is held
    fcntl(p.master.get(), F_SETFD, FD_CLOEXEC);
    fcntl(p.slave.get(), F_SETFD, FD_CLOEXEC);
    fcntl(p.master.get(), F_SETFL, fcntl(p.master.get(), F_GETFL) | O_NONBLOCK);
    master_ = std::move(p.master);
    slave_ = std::move(p.slave);
    path_ = p.name;
    wireFree_ = 0;
    received_ = 0;  // a new terminal: the host's count starts again
    txFree_ = 0;
}

void Wire::close() {
    master_.reset();
    slave_.reset();
    out_.clear();
}

// A chip hears garbage unless the host's line is raw 115200 8N2: each setting that
// would change the bytes on their way, or the pace of the wire, is refused.
std::string Wire::lineProblem() const {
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
    if (tcgetattr(master_.get(), &t) != 0) return "cannot read line settings";
    if (cfgetispeed(&t) != B115200 || cfgetospeed(&t) != B115200) return "speed is not 115200 baud";
    if ((t.c_cflag & CSIZE) != CS8) return "not 8 data bits";
    for (const Rule& r : kRules)
        if (((t.*r.field & r.flag) != 0) != r.wanted) return r.problem;
    return {};
}

long Wire::read(std::uint8_t* buf, std::size_t n) { return ::read(master_.get(), buf, n); }

Wire::Span Wire::arrive(Nanos readTime) {
    ++received_;
    if (!timing_) return {readTime, readTime};
    const Span s{std::max(readTime, wireFree_), std::max(readTime, wireFree_) + usproto::kByteTimeNs};
    wireFree_ = s.end;
    return s;
}

// One transmitter: a reply never starts before the one before it has ended, so two
// replies' bytes cannot interleave on the wire, however late the first one's tail is.
Wire::Span Wire::transmit(const ShapedReply& r, Nanos earliest) {
    const Nanos first = std::max(earliest, txFree_);
    Nanos last = first;
    for (std::size_t k = 0; k < r.bytes.size(); ++k) {
        last = first + (timing_ ? Nanos(k + 1) * usproto::kByteTimeNs : 0) + (k >= r.gapAt ? r.gap : 0);
        out_.emplace(last, r.bytes[k]);
    }
    txFree_ = last;
    return {first, last};
}

std::optional<Nanos> Wire::nextDue() const {
    if (out_.empty()) return std::nullopt;
    return out_.begin()->first;
}

void Wire::flushDue(Nanos now) {
    if (!master_) {
        out_.clear();
        return;
    }
    std::vector<std::uint8_t> due;
    auto it = out_.begin();
    for (; it != out_.end() && it->first <= now; ++it) due.push_back(it->second);
    out_.erase(out_.begin(), it);
    std::size_t off = 0;
    while (off < due.size()) {
        const ssize_t w = write(master_.get(), due.data() + off, due.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // the host's queue is full: the chip's bytes are lost, as on a wire
        off += static_cast<std::size_t>(w);
    }
}

void Wire::writeNow(const std::vector<std::uint8_t>& bytes) {
    if (!master_) return;
    [[maybe_unused]] const ssize_t n = write(master_.get(), bytes.data(), bytes.size());
}

}  // namespace ussim
