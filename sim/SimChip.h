// A simulated sensor chip on a pseudo-terminal, for developing and testing the
// library without hardware. The library opens path(); the chip answers on the
// master side from its own thread, with the chip's timing and optional faults: the
// thread and the lock join a Wire, a ChipModel and a FaultPlan, which know of neither.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Air.h"
#include "ChipModel.h"
#include "descriptor.h"
#include "Fault.h"
#include "FaultPlan.h"
#include "FrameParser.h"
#include "Log.h"
#include "Scene.h"
#include "Wire.h"
#include "protocol.h"

namespace ussim {

using usfd::Descriptor;

struct ChipOptions {
    bool wireTiming = true;              // pace bytes at 115200 baud, 11 bits a byte
    Nanos turnaround = 100'000;          // from the end of a request to its reply's first byte
    std::array<std::optional<double>, 2> distance = ChipModel::Options{}.distance;  // metres per preset; nullopt: no object
    std::optional<Sweep> sweep;          // overrides the fixed distances
    Nanos programTime = 10'000'000;      // EEPROM programming after the burn command
    bool verbose = false;                // log each entry to standard error
    std::string name = "chip";
    std::uint64_t seed = 1;              // of the draws of p= faults and jitter: the same seed, the same run
    // Each burst's echo a little off (Scene.h has the bounds), as a real chip's; off
    // where a test needs the exact reply.
    bool jitter = true;
    // The stored EEPROM the chip starts with, as one configured and burned earlier;
    // nothing: a fresh chip's zeros.
    std::optional<ChipModel::Eeprom> eeprom;
    // Keeps the stored EEPROM across runs, as a chip on the bench keeps it across power
    // cycles: read at the start (created holding `eeprom`, or zeros, when missing) and
    // rewritten after each burn. The constructor throws for a file it cannot use.
    std::string eepromFile;
    // The air this chip shares with others run with the same one: each hears the others'
    // bursts by the air's paths. `airIndex` is the chip's in it, as its paths name it
    // (ultrasound-sim's chip number). None: the chip hears only its own scene.
    std::shared_ptr<Air> air;
    int airIndex = 0;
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
    // The line goes; the chip returns on a new path, powered up afresh: the image its
    // EEPROM holds, no thresholds.
    void unplug(double seconds);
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

    ChipModel::Eeprom eeprom() const;        // the image: registers 0x00-0x2A
    ChipModel::Eeprom storedEeprom() const;  // what the last burn programmed
    ChipModel::Threshold threshold() const;
    ChipModel::Tvg tvg() const;              // the image's 0x14-0x1A
    std::uint8_t reg(std::uint8_t address) const;
    bool programmed() const;
    int dropped() const;   // frames with a bad checksum or an unknown code
    int rejected() const;  // frames that arrived while the line was set wrong
    double distanceAt(int preset, Nanos t) const;  // the scene; infinity for no object

private:
    void run();
    std::optional<Nanos> nextWake() const;
    bool pollLine(int fd, std::optional<Nanos> until, bool& readable);
    void serve(int fd, bool readable);
    std::string comeBackIfDue();
    void announce(const std::string& path);
    void onBytes(const std::uint8_t* bytes, std::size_t n, Nanos readTime);
    void onFrame(const ParsedFrame& f);
    void onDrop(const std::vector<std::uint8_t>& bytes, const std::string& reason);
    void reply(std::uint8_t code, const ChipReply& r, Nanos requestEnd);
    void append(LogEntry e);
    void doHangUp(const std::string& why, std::optional<double> returnAfter);
    void save(const ChipModel::Eeprom& stored);
    void wake();

    ChipOptions opt_;
    std::string announced_;  // the path onReturn was last called with
    Descriptor wake_;        // eventfd

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<LogEntry> log_;
    FaultPlan faults_;
    std::unique_ptr<Surroundings> seat_;  // before the model, which asks it
    ChipModel model_;
    Wire wire_;
    FrameParser parser_;
    Nanos byteEnd_ = 0, frameStart_ = 0, frameSeen_ = 0;
    int dropped_ = 0, rejected_ = 0;
    bool stop_ = false;
    // Asked of the chip's thread: hang up, and return after this many seconds (negative: never).
    std::optional<double> hangUpRequested_;
    std::optional<Nanos> returnAt_;  // while unplugged
    int hangUps_ = 0;
    std::optional<ChipModel::Eeprom> toSave_;  // burned, for the eepromFile once the lock is let go
    std::thread thread_;
};

}  // namespace ussim
