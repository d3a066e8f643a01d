/*
 * Runs one chip on a thread of its own, which alone reads the line and acts on the frames found
 * there. Each round waits without the lock for bytes, a wake-up or the next due time, then serves
 * them under the lock; saving the EEPROM and telling the owner of a new path come after the lock
 * is let go. Bytes go from the wire to the parser, whose handlers log a frame, try the faults on
 * it and put it to the model, and the reply goes back to the wire. Other threads reach the same
 * state through mu_ and wait on changed_, which log entries, hang-ups and announced paths notify.
 */
#include "SimChip.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "clock.h"

namespace ussim {

namespace {

// Reads errno, so it must be called before anything else that could change it.
std::runtime_error fileError(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// The EEPROM file is the stored EEPROM's bytes and nothing else. Written beside the
// old file and renamed over it, so a reader (or a run killed meanwhile) finds
// either the old image or the new one, never a part of each.
void writeEepromFile(const std::string& path, const ChipModel::Eeprom& stored) {
    // In the same directory, since rename cannot cross file systems; the process id keeps two
    // processes from writing to one temporary file.
    const std::string temp = path + ".new." + std::to_string(getpid());
    bool written = false;
    {
        const Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) throw fileError("cannot write EEPROM file", path);
        written = write(fd.get(), stored.data(), stored.size()) == static_cast<ssize_t>(stored.size());
    }
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        // Built before unlink, which could overwrite errno.
        const std::runtime_error e = fileError("cannot write EEPROM file", path);
        unlink(temp.c_str());
        throw e;
    }
}

// The file's image; a missing file is created holding `fresh`.
ChipModel::Eeprom readEepromFile(const std::string& path, const ChipModel::Eeprom& fresh) {
    // An existing file wins over the image given in the options: `fresh` counts only when there is
    // no file yet.
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) throw fileError("cannot read EEPROM file", path);
        writeEepromFile(path, fresh);
        return fresh;
    }
    ChipModel::Eeprom image{};
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) throw fileError("cannot read EEPROM file", path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("EEPROM file " + path + " is not a regular file");
    // Exactly one image: a shorter or longer file is refused rather than padded or cut.
    if (st.st_size != static_cast<off_t>(image.size()))
        throw std::runtime_error("EEPROM file " + path + " holds " + std::to_string(st.st_size) + " bytes, not the " +
                                 std::to_string(image.size()) + " of an image");
    if (read(fd.get(), image.data(), image.size()) != static_cast<ssize_t>(image.size()))
        throw fileError("cannot read EEPROM file", path);
    return image;
}

ChipModel::Options modelOptions(const ChipOptions& o, Surroundings* air) {
    ChipModel::Options m;
    m.air = air;
    m.turnaround = o.turnaround;
    m.programTime = o.programTime;
    m.distance = o.distance;
    m.sweep = o.sweep;
    m.jitter = o.jitter;
    m.seed = o.seed;
    m.stored = o.eeprom.value_or(ChipModel::Eeprom{});
    if (!o.eepromFile.empty()) m.stored = readEepromFile(o.eepromFile, m.stored);
    return m;
}

}  // namespace

// The members are built in the order the class declares them: opt_ first, because the others read
// it, and the seat before the model that is given a pointer to it. An EEPROM file that cannot be
// used throws here, before there is a thread to join.
SimChip::SimChip(ChipOptions options)
    : opt_(std::move(options)),
      faults_(opt_.seed, usclock::now(), [] { return usclock::now(); }),
      seat_(opt_.air ? Air::seat(opt_.air, opt_.airIndex) : nullptr),
      model_(modelOptions(opt_, seat_.get()), faults_),
      wire_(opt_.wireTiming),
      parser_([this](const ParsedFrame& f) { onFrame(f); },
              [this](const std::vector<std::uint8_t>& b, const std::string& r) { onDrop(b, r); }) {
    announced_ = wire_.path();
    wake_ = Descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // Last, because run() uses the members at once.
    thread_ = std::thread([this] { run(); });
}

// The thread checks stop_ only at the top of a round, so a round under way still finishes, with
// its EEPROM save, before join returns.
SimChip::~SimChip() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
}

// Adds to the eventfd's counter, which stays readable until pollLine empties it: a wake-up sent
// before the thread polls is not lost, and several in a row cost one extra round.
void SimChip::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
}

void SimChip::run() {
    // Bytes go out when due, not up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    for (;;) {
        int fd;
        std::optional<Nanos> next;
        {
            // Both are copied under the lock, so that the wait below can do without it and callers
            // can get in meanwhile.
            std::lock_guard lock(mu_);
            if (stop_) return;
            fd = wire_.fd();
            next = nextWake();
        }
        bool readable = false;
        if (!pollLine(fd, next, readable)) return;
        std::string back;
        std::optional<ChipModel::Eeprom> burned;
        {
            std::lock_guard lock(mu_);
            serve(fd, readable);
            back = comeBackIfDue();  // last, so that a descriptor read above is never the new line's
            // Emptied as it is taken, so one burn is written once; of two burns in one round, the
            // later image is the one saved.
            burned = std::exchange(toSave_, std::nullopt);
        }
        // save() and announce() lock mu_ themselves, and the mutex is not recursive: they must
        // stay outside the block above.
        if (burned) save(*burned);
        if (!back.empty()) announce(back);
    }
}

// The earlier of the wire's next due time and the return from an unplug; nothing when neither is
// pending, and the wait then has no time limit.
std::optional<Nanos> SimChip::nextWake() const {
    std::optional<Nanos> next = wire_.nextDue();
    if (returnAt_ && (!next || *returnAt_ < *next)) next = returnAt_;
    return next;
}

// Waits for the host's bytes, a wake-up, or `until`; false if polling failed.
bool SimChip::pollLine(int fd, std::optional<Nanos> until, bool& readable) {
    timespec timeout{};
    const timespec* tp = nullptr;
    if (until) {
        // A time already past becomes a zero timeout: ppoll looks once and returns.
        timeout = usclock::toTimespec(std::max<Nanos>(0, *until - usclock::now()));
        tp = &timeout;
    }
    // With no line (negative fd) only the eventfd is polled. After EINTR revents keeps the zeros
    // set here, so the round goes on with nothing readable.
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ppoll(fds, fd >= 0 ? 2 : 1, tp, nullptr);
    if (n < 0 && errno != EINTR) return false;
    if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = read(wake_.get(), &v, sizeof v);
    }
    readable = fd >= 0 && (fds[1].revents & POLLIN);
    return true;
}

void SimChip::serve(int fd, bool readable) {
    // Closed here, not by the caller: a descriptor closed while ppoll holds it
    // would only hang up once ppoll let go.
    if (hangUpRequested_) {
        const double after = *hangUpRequested_;
        hangUpRequested_.reset();
        if (after < 0) doHangUp("hangUp()", std::nullopt);
        else doHangUp("unplug()", after);
    }
    // Compared again because the hang-up above may have closed the line that was polled.
    if (readable && fd == wire_.fd()) {
        std::uint8_t buf[512];
        const long r = wire_.read(buf, sizeof buf);
        if (r > 0) onBytes(buf, static_cast<std::size_t>(r), usclock::now());
    }
    // After onBytes, so a reply that is already due goes out in this same round.
    wire_.flushDue(usclock::now());
}

// Back on a new terminal once the time away is up, powered up afresh; the new path,
// or empty while the chip is still away (or could not come back).
std::string SimChip::comeBackIfDue() {
    if (!returnAt_ || usclock::now() < *returnAt_) return {};
    // Cleared before the attempt: if reopen throws, it is not tried again each round, and the chip
    // stays away until another unplug() sets a new time.
    returnAt_.reset();
    const Nanos now = usclock::now();
    try {
        wire_.reopen();
        // Only after reopen has succeeded. The parser is emptied so that half a frame from the old
        // line cannot join bytes from the new one.
        model_.powerUp();
        parser_.reset();
        append({LogEntry::Kind::Event, now, now, now, {}, 0, "back on " + wire_.path()});
        return wire_.path();
    } catch (const std::exception& e) {
        append({LogEntry::Kind::Event, now, now, now, {}, 0, std::string("cannot come back: ") + e.what()});
        return {};
    }
}

// onReturn runs without the lock, so it may ask the chip for its state, but it must not call
// hangUp() or unplug(): they wait for this very thread.
void SimChip::announce(const std::string& path) {
    if (opt_.onReturn) opt_.onReturn(path);
    // Only now for waitForNewPath: whoever waits there finds the owner told.
    std::lock_guard lock(mu_);
    announced_ = path;
    changed_.notify_all();
}

// The file is written without the lock: the wire goes on meanwhile.
void SimChip::save(const ChipModel::Eeprom& stored) {
    std::string note = "EEPROM saved to " + opt_.eepromFile;
    try {
        writeEepromFile(opt_.eepromFile, stored);
    } catch (const std::exception& e) {
        note = std::string("EEPROM not saved: ") + e.what();
        // Said even without --verbose: the next run would start from the old image.
        if (!opt_.verbose) std::fprintf(stderr, "%s: %s\n", opt_.name.c_str(), note.c_str());
    }
    // Logged only once the write is over, so whoever waits for this entry finds the file already
    // replaced, or the reason it was not.
    std::lock_guard lock(mu_);
    const Nanos now = usclock::now();
    append({LogEntry::Kind::Event, now, now, now, {}, 0, note});
}

// Runs on the caller's thread and bypasses the reply path, so faults do not shape these bytes.
// With the line gone, nothing is sent or logged.
void SimChip::sendNow(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    if (!wire_.open()) return;
    wire_.writeNow(bytes);
    const Nanos now = usclock::now();
    append({LogEntry::Kind::Event, now, now, now, bytes, 0, "sent outside a reply"});
}

// The bytes of one read share its readTime, but the wire gives each its own span. The times are
// set before the push, because the parser calls onFrame and onDrop from inside it and they read
// byteEnd_, frameStart_ and frameSeen_.
void SimChip::onBytes(const std::uint8_t* bytes, std::size_t n, Nanos readTime) {
    for (std::size_t i = 0; i < n; ++i) {
        const Wire::Span byte = wire_.arrive(readTime);
        byteEnd_ = byte.end;
        // An idle parser means this byte may begin a frame; if it is not a sync byte, the next one
        // simply sets the times again.
        if (parser_.idle()) {
            frameStart_ = byte.start;
            frameSeen_ = readTime;
        }
        parser_.push(bytes[i]);
        if (!wire_.open()) return;  // hung up by this frame
    }
}

// The caller holds mu_. Each entry wakes all waiters, which then check their own conditions.
void SimChip::append(LogEntry e) {
    if (opt_.verbose) std::fprintf(stderr, "%s: %s\n", opt_.name.c_str(), toString(e).c_str());
    log_.push_back(std::move(e));
    changed_.notify_all();
}

void SimChip::onDrop(const std::vector<std::uint8_t>& bytes, const std::string& reason) {
    ++dropped_;
    append({LogEntry::Kind::Dropped, frameStart_, byteEnd_, frameSeen_, bytes, 0, reason});
}

// The order matters: a frame on a wrongly set line is rejected before any fault is tried, and each
// fault that strikes returns, so the later ones are not asked about this frame. The model sees
// only frames that pass them all, and it gets the time the last byte ended on the wire, not the
// time of the call.
void SimChip::onFrame(const ParsedFrame& f) {
    const Nanos t = byteEnd_;
    const std::string problem = wire_.lineProblem();
    if (!problem.empty()) {
        ++rejected_;
        append({LogEntry::Kind::Rejected, frameStart_, t, frameSeen_, f.bytes, f.code, problem});
        return;
    }
    append({LogEntry::Kind::Frame, frameStart_, t, frameSeen_, f.bytes, f.code, {}});
    if (faults_.take(FaultKind::HangUp, f.code)) {
        doHangUp("hang-up fault", std::nullopt);
        return;
    }
    if (Fault u; faults_.take(FaultKind::Unplug, f.code, &u)) {
        doHangUp("unplug fault", u.seconds);
        return;
    }
    if (faults_.take(FaultKind::Drop, f.code)) {
        append({LogEntry::Kind::Event, t, t, t, {}, f.code, "frame dropped (fault)"});
        return;
    }
    const ChipOutcome out = model_.onFrame(f, t);
    // Only noted here, with the lock held; run() writes the file after letting go.
    if (out.burned && !opt_.eepromFile.empty()) toSave_ = model_.storedEeprom();
    if (!out.event.empty()) append({LogEntry::Kind::Event, t, t, t, {}, f.code, out.event});
    if (out.reply) reply(f.code, *out.reply, t);
}

void SimChip::reply(std::uint8_t code, const ChipReply& r, Nanos requestEnd) {
    // The faults may alter the bytes, delay them or withhold the reply. A withheld one is logged
    // as an event with its bytes, not as a Reply.
    const std::optional<ShapedReply> shaped = faults_.shape(code, r.bytes);
    if (!shaped) {
        append({LogEntry::Kind::Event, requestEnd, requestEnd, requestEnd, r.bytes, code, "reply withheld (fault)"});
        return;
    }
    const Wire::Span sent = wire_.transmit(*shaped, r.start + shaped->late);
    append({LogEntry::Kind::Reply, sent.start, sent.end, sent.start, shaped->bytes, code, {}});
    wake();
}

// Without a returnAfter the line stays gone, and a return still pending from an earlier unplug is
// cancelled. With 0.5 the return is due 500,000,000 ns from now; with 0 it is due at once, and
// comeBackIfDue acts on it in the same round.
void SimChip::doHangUp(const std::string& why, std::optional<double> returnAfter) {
    const Nanos now = usclock::now();
    if (wire_.open()) {
        if (opt_.onGone) opt_.onGone(wire_.path());  // before the host can see the hang-up
        wire_.close();
        append({LogEntry::Kind::Event, now, now, now, {}, 0, "line gone: " + why});
    }
    if (returnAfter) returnAt_ = now + static_cast<Nanos>(std::max(0.0, *returnAfter) * 1e9);
    else returnAt_.reset();
    // Counted even if the line was already gone, or a caller waiting in hangUp() or unplug() would
    // never be released.
    ++hangUps_;
    changed_.notify_all();
}
double SimChip::distanceAt(int preset, Nanos t) const {
    std::lock_guard lock(mu_);
    return model_.distanceAt(preset, t);
}

// The lock is held for a whole round of serving, so a change falls between rounds and never
// halfway through a batch of bytes.
void SimChip::setDistance(int preset, std::optional<double> metres) {
    std::lock_guard lock(mu_);
    model_.setDistance(preset, metres);
}

void SimChip::setSweep(std::optional<Sweep> sweep) {
    std::lock_guard lock(mu_);
    model_.setSweep(sweep);
}

void SimChip::inject(const Fault& fault) {
    std::lock_guard lock(mu_);
    faults_.add(fault);
}

void SimChip::clearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

// Hands the work to the chip's thread and waits until the count moves. The wait releases mu_,
// which the thread needs to serve the request.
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
    // Held at zero or above, because a negative value is the request to hang up for good.
    hangUpRequested_ = std::max(0.0, seconds);
    wake();
    changed_.wait(lock, [&] { return hangUps_ != before; });
}

std::string SimChip::path() const {
    std::lock_guard lock(mu_);
    return wire_.path();
}

bool SimChip::plugged() const {
    std::lock_guard lock(mu_);
    return wire_.open();
}

void SimChip::waitForWireIdle(std::size_t hostBytes) const {
    Nanos until = 0;
    {
        // A frame's last byte logs it, and logging wakes this wait.
        std::unique_lock lock(mu_);
        // Ends after a second at the latest, or when the line goes; the sleep that follows is
        // outside the lock, so the chip keeps working.
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return wire_.received() >= hostBytes || !wire_.open(); });
        until = wire_.idleFrom();
    }
    usclock::sleepUntil(until);
}

std::optional<std::string> SimChip::waitForNewPath(const std::string& old, Nanos timeout) const {
    std::unique_lock lock(mu_);
    // Between reopening and announce() the wire already has its new path while announced_ holds
    // the old one; comparing them keeps the waiter back until onReturn has returned.
    if (!changed_.wait_for(lock, std::chrono::nanoseconds(timeout), [&] {
            return wire_.open() && announced_ == wire_.path() && wire_.path() != old;
        }))
        return std::nullopt;
    return wire_.path();
}

// A copy, so the caller can go through it while the chip's thread adds entries.
std::vector<LogEntry> SimChip::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

// Includes frames that a fault then dropped or hung up on, since onFrame logs them first; rejected
// and badly formed ones are left out.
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

// `done` runs with the lock held, so it must judge by the log it is given and not call the chip,
// which would deadlock.
bool SimChip::waitFor(const std::function<bool(const std::vector<LogEntry>&)>& done, Nanos timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::nanoseconds(timeout), [&] { return done(log_); });
}

// Counts what the log holds now, so clearLog() starts the count again.
bool SimChip::waitForFrames(std::size_t count, Nanos timeout) const {
    return waitFor(
        [count](const std::vector<LogEntry>& log) {
            std::size_t n = 0;
            for (const LogEntry& e : log) n += e.kind == LogEntry::Kind::Frame;
            return n >= count;
        },
        timeout);
}

ChipModel::Eeprom SimChip::eeprom() const {
    std::lock_guard lock(mu_);
    return model_.eeprom();
}
ChipModel::Eeprom SimChip::storedEeprom() const {
    std::lock_guard lock(mu_);
    return model_.storedEeprom();
}
ChipModel::Threshold SimChip::threshold() const {
    std::lock_guard lock(mu_);
    return model_.threshold();
}
ChipModel::Tvg SimChip::tvg() const {
    std::lock_guard lock(mu_);
    return model_.tvg();
}
std::uint8_t SimChip::reg(std::uint8_t address) const {
    std::lock_guard lock(mu_);
    return model_.reg(address, usclock::now());
}
bool SimChip::programmed() const {
    std::lock_guard lock(mu_);
    return model_.programmed(usclock::now());
}
// A running total: clearLog() does not reset it, nor does an unplug. The same goes for rejected().
int SimChip::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}
int SimChip::rejected() const {
    std::lock_guard lock(mu_);
    return rejected_;
}

}  // namespace ussim
