// A simulated sensor chip on a pseudo-terminal, for developing and testing the
// library without hardware. The library opens path(); the chip answers on the
// master side from its own thread, with the chip's timing and optional faults.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameParser.h"
#include "Scene.h"

struct termios;

namespace ussim {

using Nanos = std::int64_t;

enum class FaultKind {
    SilentRegisterReads,  // the first `value` register reads get no reply (still powering up)
    NoReply,              // the reply is not sent
    LateReply,            // the reply starts `value` ms late
    ShortReply,           // only the first `value` bytes are sent
    SplitReply,           // a gap of `value` ms after the first `position` bytes
    ExtraBytes,           // `value` stray bytes follow the reply
    CorruptByte,          // byte `position` is XORed with `value` (0xFF if 0)
    BurnFailure,          // the EEPROM burn does not set bit 2
    HangUp,               // at the next frame the line disappears (an unplugged adapter)
    Unplug,               // as HangUp, and the chip returns unconfigured on a new terminal `seconds` later
};

struct Fault {
    FaultKind kind = FaultKind::NoReply;
    int value = 0;
    int position = 1;
    bool persistent = false;  // from then on, instead of once
    int code = -1;            // only replies to this command code; -1 for any
    int skip = 0;             // let this many matching replies through first
    double probability = 1.0; // below 1: stays armed, and each match fires with this chance
    double after = 0.0;       // armed only once the chip has run this many seconds
    double seconds = 0.0;     // Unplug: how long the chip is away
    Nanos delay = 0;          // LateReply, SplitReply: `value` ms, with any fraction of one
};

// "noreply", "late:20", "late:1.5", "short:4", "split:5@2", "split:0.4@6", "extra:2", "corrupt:3@0x01", "silent:3",
// "burnfail", "hangup", "unplug:1.5"; append ",always", ",code=N", ",skip=N", ",p=0.05"
// and/or ",after=2.5".
std::optional<Fault> parseFault(const std::string& text, std::string* error = nullptr);

struct LogEntry {
    enum class Kind { Frame, Reply, Dropped, Rejected, Event };
    Kind kind = Kind::Frame;
    Nanos start = 0;  // CLOCK_MONOTONIC: first byte on the wire
    Nanos end = 0;    // last byte on the wire
    Nanos seen = 0;   // when the chip's side first saw a frame's bytes: the host's write, less latency
    std::vector<std::uint8_t> bytes;
    std::uint8_t code = 0;
    std::string note;
};

std::string toString(const LogEntry& e);

struct ChipOptions {
    bool wireTiming = true;              // pace bytes at 115200 baud, 11 bits a byte
    Nanos turnaround = 100'000;          // from the end of a request to its reply's first byte
    std::array<std::optional<double>, 2> distance{1.0, 1.0};  // metres per preset; nullopt: no object
    std::optional<Sweep> sweep;          // overrides the fixed distances
    Nanos programTime = 10'000'000;      // EEPROM programming after the burn command
    bool verbose = false;                // log each entry to standard error
    std::string name = "chip";
    std::uint64_t seed = 1;              // of the draws of p= faults: the same seed, the same run
    // Called from the chip's thread, without its lock, when the chip is back after an
    // unplug, with its new terminal.
    std::function<void(const std::string& path)> onReturn;
    // Called from the chip's thread, with its lock held (so it must not call the
    // chip), when the line goes, with the terminal that went.
    std::function<void(const std::string& path)> onGone;
};

class SimChip {
public:
    explicit SimChip(ChipOptions options = {});
    ~SimChip();

    SimChip(const SimChip&) = delete;
    SimChip& operator=(const SimChip&) = delete;

    // The terminal to open; a new one after each unplug.
    std::string path() const;

    void setDistance(int preset, std::optional<double> metres);
    void setSweep(std::optional<Sweep> sweep);
    void inject(const Fault& fault);
    void clearFaults();
    void hangUp();             // the line goes for good
    // Puts bytes on the host's side at once, outside any reply: line noise, or the
    // tail of an earlier reply that turns up late.
    void sendNow(const std::vector<std::uint8_t>& bytes);
    void unplug(double seconds);  // the line goes; the chip returns unconfigured, on a new path
    bool plugged() const;
    // Waits until the chip is up on a terminal other than `old` and onReturn has been
    // called; returns that terminal, or nothing on time-out.
    std::optional<std::string> waitForNewPath(const std::string& old, Nanos timeout) const;
    // Returns once the first `hostBytes` bytes the host wrote are off the simulated
    // wire: what tcdrain waits for on a real UART (on a pseudo-terminal it returns at once).
    void waitForWireIdle(std::size_t hostBytes) const;

    std::vector<LogEntry> log() const;
    std::vector<LogEntry> frames() const;  // received frames only
    void clearLog();
    // Waits until `done` holds for the log, or `timeout` passes; no sleep-and-hope.
    bool waitFor(const std::function<bool(const std::vector<LogEntry>&)>& done, Nanos timeout) const;
    bool waitForFrames(std::size_t count, Nanos timeout) const;

    std::array<std::uint8_t, 43> eeprom() const;         // user data + transducer block, as written
    std::array<std::uint8_t, 43> storedEeprom() const;   // what the last burn programmed
    std::array<std::uint8_t, 32> threshold() const;
    std::array<std::uint8_t, 7> tvg() const;
    std::uint8_t reg(std::uint8_t address) const;
    bool programmed() const;
    int dropped() const;   // frames with a bad checksum or an unknown code
    int rejected() const;  // frames that arrived while the line was set wrong
    double distanceAt(int preset, Nanos t) const;  // the scene; infinity for no object

private:
    struct Trigger {
        Nanos time = 0;
        std::optional<unsigned> tofUs;
    };

    void run();
    void onBytes(const std::uint8_t* bytes, std::size_t n, Nanos readTime);
    void onFrame(const ParsedFrame& f);
    void onDrop(const std::vector<std::uint8_t>& bytes, const std::string& reason);
    void reply(std::uint8_t code, std::vector<std::uint8_t> bytes, Nanos requestEnd);
    bool takeFault(FaultKind kind, std::uint8_t code, Fault* out = nullptr);
    void append(LogEntry e);
    void doHangUp(const std::string& why, std::optional<double> returnAfter);
    void openLine();
    void powerUp();
    bool draw(double probability);
    void flushDue(Nanos now);
    void wake();
    std::string lineProblem() const;
    std::uint8_t registerValue(std::uint8_t address, Nanos t) const;

    ChipOptions opt_;
    std::string path_;
    std::string announced_;  // the path onReturn was last called with
    Nanos started_ = 0;
    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees EIO when the library closes its end
    int wake_ = -1;   // eventfd

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<LogEntry> log_;
    std::vector<Fault> faults_;
    std::multimap<Nanos, std::uint8_t> out_;  // reply bytes by the time they reach the host
    FrameParser parser_;
    Nanos wireFree_ = 0;
    std::size_t received_ = 0;  // bytes from the host, ever
    Nanos txFree_ = 0;          // when the chip's last reply byte is on the wire
    Nanos byteStart_ = 0, byteEnd_ = 0, frameStart_ = 0, frameSeen_ = 0;
    std::array<std::uint8_t, 256> regs_{};
    std::array<std::uint8_t, 43> eeprom_{}, stored_{};
    std::array<std::uint8_t, 32> threshold_{};
    std::array<std::uint8_t, 7> tvg_{};
    bool burnArmed_ = false;
    std::optional<Nanos> programmedAt_;
    std::optional<Trigger> trigger_;  // the last burst, for the next result request
    int dropped_ = 0, rejected_ = 0;
    bool stop_ = false;
    // Asked of the chip's thread: hang up, and return after this many seconds (negative: never).
    std::optional<double> hangUpRequested_;
    std::optional<Nanos> returnAt_;  // while unplugged
    int hangUps_ = 0;
    std::uint64_t rng_;
    std::thread thread_;
};

}  // namespace ussim
