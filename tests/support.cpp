/*
 * These are the test program's own versions of write, ioctl, tcdrain and open, and the fixtures
 * built on them. A call made through one of the four passes to the kernel by a raw system call,
 * and on the way it can be recorded, cut short, refused or answered here, as the setters in ustest
 * last asked. The records, switches and hooks are process-wide state behind one mutex, and the
 * query functions return copies. The fixtures join a simulated chip to a raw port or a sensor, so
 * a test sets faults and hooks first, runs the sensor, then reads back the frames and the chip's
 * state.
 */
#include "support.h"

#include "protocol.h"

#include "HostLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <limits>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {
// Guards the recordings, switches and hooks of all four interposed calls, not just the writes. It
// is not recursive: a hook must run with it released, because a hook that writes or asks for
// hostWrites() takes it again.
std::mutex gWritesMu;
std::vector<ustest::HostWrite> gWrites;
std::string gChopPath;  // writes to this terminal are cut short
std::size_t gChopBytes = 0;
bool gChopSignal = false;  // the first such write fails with EINTR
std::function<void(int, const ustest::Bytes&)> gFrameHook;

// Asks /proc for the name behind a descriptor. readlink does not terminate its result, so the
// length it returns bounds the string, and a failure gives an empty path. It can change errno,
// which is why callers save errno around it.
std::string pathOf(int fd) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    return std::string(target, len > 0 ? static_cast<std::size_t>(len) : 0);
}
}  // namespace

// Every write of this process passes here, the library's included (it calls
// write through its PLT), so the tests see exactly when each frame left, and can
// make writes partial or interrupted as a busy line or a signal would.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
    // The path lookup and the hook may disturb errno. Restoring it before the system call lets a
    // successful write leave the caller's errno as it was.
    const int saved = errno;
    {
        std::lock_guard lock(gWritesMu);
        // The emptiness test comes first because pathOf() gives an empty string for a descriptor
        // it cannot resolve, which would otherwise match a switched-off chop.
        if (!gChopPath.empty() && pathOf(fd) == gChopPath) {
            if (gChopSignal) {
                // Cleared before returning, so a retry gets through and is merely shortened.
                gChopSignal = false;
                errno = EINTR;
                return -1;
            }
            // With gChopBytes 3, a 7-byte frame goes out as 3 bytes and the call returns 3. The
            // caller's next write starts at the fourth byte, and is recorded as a frame of its own
            // only if that byte is 0x55.
            n = std::min(n, gChopBytes);
        }
    }
    // Judged after the cut, so the hook sees the bytes about to be offered to the kernel. Testing
    // n first keeps an empty write from reading buf.
    const bool frame = n > 0 && static_cast<const std::uint8_t*>(buf)[0] == 0x55;
    if (frame) {
        std::function<void(int, const ustest::Bytes&)> hook;
        {
            std::lock_guard lock(gWritesMu);
            // Copied under the lock and called outside it, so the hook may use the helpers here. A
            // hook that sends a frame itself is entered again for that frame.
            hook = gFrameHook;
        }
        const auto* p = static_cast<const std::uint8_t*>(buf);
        if (hook) hook(fd, ustest::Bytes(p, p + n));
    }
    errno = saved;
    // Read after the hook has returned, so a delay made in the hook does not count as part of the
    // write.
    const usclock::Nanos start = frame ? usclock::now() : 0;
    // A raw system call, since calling write here would come straight back to this function.
    const ssize_t r = syscall(SYS_write, fd, buf, n);
    if (frame && r > 0) {
        const int err = errno;
        const usclock::Nanos done = usclock::now();
        const auto* p = static_cast<const std::uint8_t*>(buf);
        const std::string path = pathOf(fd);
        std::lock_guard lock(gWritesMu);
        // Holds the r bytes the kernel took, which may be fewer than the n offered; failed writes
        // leave no record.
        gWrites.push_back({start, done, path, ustest::Bytes(p, p + r)});
        errno = err;
    }
    return r;
}

namespace {
std::vector<ustest::IoctlCall> gIoctls;
std::string gSerialDriverPath;
std::function<void(const std::string&)> gDrainHook;
}  // namespace

// The library's ioctl and tcdrain calls pass here too.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    // Other requests go straight to the kernel, without the lock or a record.
    if (request == TIOCGSERIAL || request == TIOCSSERIAL || request == TIOCEXCL || request == TIOCNXCL) {
        const int saved = errno;
        const std::string path = pathOf(fd);
        std::lock_guard lock(gWritesMu);
        ustest::IoctlCall call{path, request, 0};
        // The flags are copied now because the record outlives the caller's struct.
        if (request == TIOCSSERIAL && arg) call.serialFlags = static_cast<const serial_struct*>(arg)->flags;
        // Recorded before the outcome is known, so requests the kernel then refuses are in the
        // list too.
        gIoctls.push_back(call);
        // TIOCEXCL and TIOCNXCL on the pretended driver's path are still carried out by the
        // kernel.
        if (!gSerialDriverPath.empty() && path == gSerialDriverPath && (request == TIOCGSERIAL || request == TIOCSSERIAL)) {
            // Nothing that TIOCSSERIAL sets is kept: a later TIOCGSERIAL reads zeros again. A
            // caller that reads the flags, adds a bit and writes them back is therefore recorded
            // with just the bit it added.
            if (request == TIOCGSERIAL && arg) *static_cast<serial_struct*>(arg) = serial_struct{};
            errno = saved;
            return 0;
        }
        errno = saved;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

extern "C" __attribute__((visibility("default"))) int tcdrain(int fd) {
    // On Linux, TCSBRK with a non-zero argument waits for the output to drain and sends no break.
    const int r = static_cast<int>(syscall(SYS_ioctl, fd, TCSBRK, 1));
    const int saved = errno;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(gWritesMu);
        hook = gDrainHook;
    }
    // Runs after the real drain, even a failed one, and outside the lock, so a hook that sleeps
    // does not hold up other threads' writes.
    if (hook) hook(pathOf(fd));
    errno = saved;
    return r;
}

namespace {
std::string gRefusedPath;  // opens of this path fail with gRefusedError
int gRefusedError = 0;
}  // namespace

// The library's opens pass here: a test can refuse one as the kernel would refuse a
// terminal another program holds exclusively, which the tests, run as root, cannot
// otherwise see (root opens such a terminal all the same).
extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; otherwise a plain
    // directory open would be taken to carry a mode argument.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    {
        std::lock_guard lock(gWritesMu);
        // Compares the text of the path as given. Refusing a terminal does not refuse a symbolic
        // link to it, whereas the write and ioctl switches compare the resolved path of the
        // descriptor.
        if (!gRefusedPath.empty() && gRefusedPath == path) {
            errno = gRefusedError;
            return -1;
        }
    }
    // openat with AT_FDCWD resolves relative paths as open does, and it exists on architectures
    // that have no open system call.
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace ustest {

Bytes withChecksum(Bytes body) {
    body.push_back(usproto::checksumOf(body));
    return body;
}

Bytes measReply(unsigned tofUs) {
    // High byte first: 4660 us (0x1234) becomes 0x12, 0x34. Bits above the sixteenth are dropped,
    // so 65535 is the largest time that fits.
    return withChecksum({usproto::kDiagReady, static_cast<std::uint8_t>(tofUs >> 8), static_cast<std::uint8_t>(tofUs),
                         ussim::kEchoWidth, ussim::kEchoAmplitude});
}

std::vector<IoctlCall> ioctlCalls(const std::string& path) {
    std::lock_guard lock(gWritesMu);
    std::vector<IoctlCall> out;
    for (const IoctlCall& c : gIoctls)
        if (c.path == path) out.push_back(c);
    return out;
}

void pretendSerialDriver(const std::string& path) {
    std::lock_guard lock(gWritesMu);
    gSerialDriverPath = path;
}

void refuseOpens(const std::string& path, int error) {
    std::lock_guard lock(gWritesMu);
    gRefusedPath = path;
    gRefusedError = error;
}

void onDrain(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(gWritesMu);
    gDrainHook = std::move(hook);
}

std::vector<HostWrite> hostWrites(const std::string& path) {
    std::lock_guard lock(gWritesMu);
    std::vector<HostWrite> out;
    for (const HostWrite& w : gWrites)
        if (w.path == path) out.push_back(w);
    return out;
}

// Takes no lock itself, because hostWrites() does and the mutex cannot be taken twice.
std::size_t bytesWritten(const std::string& path) {
    std::size_t n = 0;
    for (const HostWrite& w : hostWrites(path)) n += w.bytes.size();
    return n;
}

void forgetWrites(const std::string& path) {
    std::lock_guard lock(gWritesMu);
    std::erase_if(gWrites, [&](const HostWrite& w) { return w.path == path; });
}

// A write on another thread that copied the old hook just before this call may still run it
// afterwards, so what a hook captures must outlive such a write.
void beforeFrame(std::function<void(int fd, const Bytes& frame)> hook) {
    std::lock_guard lock(gWritesMu);
    gFrameHook = std::move(hook);
}

void clearHostWrites() {
    std::lock_guard lock(gWritesMu);
    gWrites.clear();
}

void chopWrites(const std::string& path, std::size_t bytes, bool signalFirst) {
    std::lock_guard lock(gWritesMu);
    gChopPath = path;
    gChopBytes = bytes;
    gChopSignal = signalFirst;
}

RawPort::RawPort(const std::string& path, bool configure) {
    // The unconfigured open goes through the interposer above, so refuseOpens() applies to it.
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    fd_ = configure ? ussim::openHostLine(path, 0) : open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
}

RawPort::~RawPort() {
    if (fd_ >= 0) close(fd_);
}

void RawPort::send(const Bytes& bytes) {
    // Passes through the interposed write: a frame sent here appears in hostWrites(), and a chop
    // on this path that shortens or interrupts it makes this throw.
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write");
}

// A time-out, an error or a closed line ends the loop with whatever has arrived, so callers must
// check the size.
Bytes RawPort::read(std::size_t count, usclock::Nanos timeout) {
    Bytes out;
    const usclock::Deadline deadline(timeout);
    while (out.size() < count && !deadline.expired()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, deadline.milliseconds()) <= 0) break;
        std::uint8_t buf[64];
        // Asks for no more than is missing, leaving later bytes for the next read. With count 100
        // and 64 bytes in, it asks for 36.
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

StdoutCapture::StdoutCapture() {
    // Text buffered before the capture must leave first, or it would end up in the file.
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
}

StdoutCapture::~StdoutCapture() {
    // Flushed while descriptor 1 still points at the file; after the dup2 the captured text would
    // reach the real output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::fclose(file_);
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::string s;
    const int fd = fileno(file_);
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone. Descriptor 1 shares that offset, so an ordinary read
    // with seeking would move the place where the next output lands.
    for (off_t off = 0; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

namespace {
std::string temporaryDirectory() {
    char name[] = "/tmp/ultrasound-link-XXXXXX";
    return mkdtemp(name) ? name : "";
}
// Replaces both callbacks in the options. They hold their own copy of the link's path, and the
// link is removed before it is made again because symlink fails on an existing name.
ussim::ChipOptions linked(ussim::ChipOptions o, const std::string& link) {
    o.onGone = [link](const std::string&) { unlink(link.c_str()); };
    o.onReturn = [link](const std::string& path) {
        unlink(link.c_str());
        symlink(path.c_str(), link.c_str());
    };
    return o;
}
}  // namespace

// The members are declared as dir, link, chip, so the link's path is ready when the chip's
// callbacks copy it.
LinkedChip::LinkedChip(ussim::ChipOptions options)
    : dir(temporaryDirectory()), link(dir + "/sensor"), chip(linked(std::move(options), link)) {
    symlink(chip.path().c_str(), link.c_str());
}

LinkedChip::~LinkedChip() {
    // The link goes first, since rmdir removes only an empty directory.
    unlink(link.c_str());
    rmdir(dir.c_str());
}

Rig::Rig(ussim::ChipOptions options, unsigned char positionID, const std::vector<ussim::Fault>& bringUpFaults, Via via)
    : chip(std::move(options)) {
    forgetWrites(chip.path());  // a terminal's number is reused once an earlier one closed
    // Injected before the sensor exists, so the faults meet the bring-up's own frames. Those
    // frames stay in hostWrites() afterwards.
    for (const ussim::Fault& f : bringUpFaults) chip.inject(f);
    std::string why;
    {
        // The inner block ends the capture before the check below, so standard output is restored
        // when this throws.
        StdoutCapture capture;
        const usclock::Nanos start = usclock::now();
        UltraSoundConnectOptions o;
        o.burn = via == Via::ConnectAlways ? UltraSoundBurn::Always : UltraSoundBurn::IfChanged;
        if (via == Via::Constructor) sensor = std::make_unique<UltraSound>(positionID, chip.path());
        else sensor = UltraSound::connect(positionID, chip.path(), o, &why);
        bringUpTime = usclock::now() - start;
        bringUpOutput = capture.text();
    }
    if (!sensor)
        throw std::runtime_error("bring-up failed: " + why + " (frames rejected: " + std::to_string(chip.rejected()) +
                                 ")\n" + bringUpOutput);
}

namespace {
// Reads until end of file, which comes once no process holds the pipe's write end open.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}
}  // namespace

ChildResult runInChild(const std::function<void()>& body) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    // Unflushed text would be duplicated by fork and show up in the child's captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A child that hangs (a fork of a threaded program under an emulator can) dies
        // instead of holding the test until its time-out.
        alarm(60);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        std::fflush(stdout);
        // Skips the exit handlers and static destructors inherited from the parent; hence the
        // explicit flush before it.
        _exit(0);
    }
    // The parent's copies of the write ends must be closed, or drain() would wait for an end of
    // file that cannot come.
    close(out[1]);
    close(err[1]);
    ChildResult r;
    // Output is small; read stdout then stderr.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    // A sanitizer's notes about the forked child ("==PID==...") are not the child's output.
    std::string childErr;
    for (const std::string& l : lines(r.err))
        if (l.rfind("==", 0) != 0) childErr += l + "\n";
    r.err = childErr;
    int status = 0;
    // Waited for after the pipes are drained, because a child blocked on a full pipe would not
    // exit. One killed by a signal, such as the alarm's, keeps exitStatus at -1.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
    return r;
}

std::vector<std::string> commandFor(const std::string& emulator, const std::string& program,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::stringstream ss(emulator);
    // Splits on white space and knows no quoting: "emu -L /x" with program "p" gives emu, -L, /x,
    // p. An empty emulator adds no words, and args are passed on unsplit.
    for (std::string w; ss >> w;) words.push_back(w);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, "a\n\nb" three, and an empty text
// none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

std::vector<ussim::LogEntry> framesOf(const ussim::SimChip& chip, std::uint8_t code) {
    std::vector<ussim::LogEntry> out;
    for (const auto& e : chip.frames())
        if (e.code == code) out.push_back(e);
    return out;
}

ussim::ChipOptions objectsAt(std::optional<double> preset1, std::optional<double> preset2) {
    ussim::ChipOptions o;
    o.distance = {preset1, preset2};
    return o;
}

// Builds the expected contents from the same HardwareSetting tables: 23 bytes go in behind the
// user data, and the threshold comes from its own block. The setup register is set after the copy,
// so the copy cannot overwrite it.
Held heldFor(unsigned char position) {
    const HardwareSetting hs(position == 3 ? UltraSoundHardware::Profile1 : UltraSoundHardware::Profile0, position);
    Held h;
    std::copy_n(hs.data(), 23, h.image.begin() + usproto::kUserDataLength);
    h.image[usproto::kSetupRegister] = usproto::kSetupValue;
    std::copy_n(hs.data() + HardwareSetting::kThresholdBlock, h.threshold.size(), h.threshold.begin());
    return h;
}

ussim::ChipOptions configuredFor(int position, ussim::ChipOptions options) {
    options.eeprom = heldFor(static_cast<unsigned char>(position)).image;
    return options;
}

SensorRig::SensorRig(ussim::ChipOptions options, int position) : chip(configuredFor(position, std::move(options))) {
    forgetWrites(chip.path());  // a terminal's number is reused once an earlier one closed
    ultrasound::Error e;
    sensor = ultrasound::Sensor::connect(position, chip.path(), {}, &e);
    if (!sensor) throw std::runtime_error("bring-up failed: " + e.message);
}

// Accepts a reading that lies between the nearest and farthest audible distance in the interval,
// widened by the tolerance: a scene of 1.00 to 1.05 m with 0.01 accepts 0.99 to 1.06.
testing::AssertionResult followsScene(const ussim::SimChip& chip, const ultrasound::Reading& r,
                                      std::chrono::steady_clock::time_point asked, double tolerance) {
    if (r.status != ultrasound::Status::Good) return testing::AssertionFailure() << "not good: " << ultrasound::statusName(r.status);
    if (r.preset != 1 && r.preset != 2) return testing::AssertionFailure() << "preset " << r.preset;
    // The scene at every millisecond from the call to the reply: the burst's moment lies
    // between them, and the reading at the speed of sound it was taken with.
    const auto nanos = [](std::chrono::steady_clock::time_point t) {
        return static_cast<usclock::Nanos>(std::chrono::nanoseconds(t.time_since_epoch()).count());
    };
    // Only instants whose echo the chip could hear count: with the jitter's earliest.
    const std::uint8_t listening = chip.reg(usproto::kListeningRegister);
    // Starting from opposite infinities leaves nearest above farthest when no instant was audible,
    // which is how that case is told apart below.
    double nearest = std::numeric_limits<double>::infinity(), farthest = -nearest;
    for (usclock::Nanos t = nanos(asked); t <= nanos(r.time); t += kMs) {
        const double d = chip.distanceAt(r.preset - 1, t);
        const unsigned tof = ussim::echoTimeUs(d);
        // The subtraction is unsigned, so a time within the jitter is set to 0 instead of wrapping
        // to a huge one.
        const unsigned earliest = tof > static_cast<unsigned>(ussim::kTofJitterUs) ? tof - ussim::kTofJitterUs : 0;
        if (!ussim::heard(earliest, listening, r.preset - 1)) continue;
        nearest = std::min(nearest, d);
        farthest = std::max(farthest, d);
    }
    if (nearest > farthest)
        return testing::AssertionFailure() << "preset " << r.preset << " read " << r.distance
                                           << " m with its object beyond what it hears all through the call";
    if (r.distance >= nearest - tolerance && r.distance <= farthest + tolerance) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "preset " << r.preset << " read " << r.distance << " m; the scene was "
                                       << nearest << "-" << farthest << " m";
}

void listenLongest(UltraSound& sensor, const ussim::SimChip& chip) {
    usproto::Fields f;
    f.regAddr = usproto::kListeningRegister;
    f.regData = 0xFF;
    const usproto::Frame frame = usproto::buildFrame(usproto::kRegisterWrite, 0, f);
    if (sensor.serialSend(frame.bytes.data(), static_cast<int>(frame.size)) != static_cast<int>(frame.size))
        throw std::runtime_error("cannot write register 0x22");
    const usclock::Deadline deadline(500 * kMs);
    // Sending the frame does not mean the chip has acted on it, so its register is polled each
    // millisecond, for up to 500 ms.
    while (chip.reg(usproto::kListeningRegister) != f.regData) {
        if (deadline.expired()) throw std::runtime_error("the chip did not take register 0x22");
        usclock::pause(kMs);
    }
}

std::size_t burnsOf(const ussim::SimChip& chip) {
    std::size_t n = 0;
    // Counts register writes the chip received, whatever came of them. The size test comes first
    // so that a short frame is not read past its end.
    for (const auto& f : framesOf(chip, usproto::kRegisterWrite))
        n += f.bytes.size() > 3 && f.bytes[2] == usproto::kBurnRegister && f.bytes[3] == usproto::kBurnGo;
    return n;
}

}  // namespace ustest
