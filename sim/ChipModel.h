// The chip itself: registers, EEPROM, configuration blocks, the burn and the last
// measurement, driven by whole frames and the times they ended. No descriptors,
// threads, locks or sleeps: whoever owns the line puts the replies on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FaultPlan.h"
#include "FrameParser.h"
#include "Scene.h"
#include "protocol.h"

namespace ussim {

struct ChipReply {
    std::vector<std::uint8_t> bytes;  // diagnostic byte, data, checksum
    Nanos start = 0;                  // the earliest its first byte may go on the wire
};

// What a frame gave besides the change of state: a reply, or a note for the log.
struct ChipOutcome {
    std::optional<ChipReply> reply;
    std::string event;
};

class ChipModel {
public:
    using Eeprom = std::array<std::uint8_t, usproto::kEepromBlockLength>;
    using Threshold = std::array<std::uint8_t, usproto::kThresholdBlockLength>;
    using Tvg = std::array<std::uint8_t, usproto::kTvgBlockLength>;

    struct Options {
        Nanos turnaround = 100'000;      // from the end of a request to its reply's first byte
        Nanos programTime = 10'000'000;  // EEPROM programming after the burn command
        std::array<std::optional<double>, 2> distance{1.0, 1.0};
        std::optional<Sweep> sweep;
    };

    // Chip-side faults (silent reads, a failing burn) are drawn from `faults` at the
    // moment the chip decides, so a seed draws the same as before.
    ChipModel(const Options& options, FaultPlan& faults);

    // `t`: when the frame's last byte was on the wire.
    ChipOutcome onFrame(const ParsedFrame& frame, Nanos t);
    void powerUp();  // nothing the host configured is left

    void setDistance(int preset, std::optional<double> metres) { distance_[preset & 1] = metres; }
    void setSweep(std::optional<Sweep> sweep) { sweep_ = sweep; }
    double distanceAt(int preset, Nanos t) const { return sceneDistance(distance_, sweep_, preset, t); }

    const Eeprom& eeprom() const { return eeprom_; }
    const Eeprom& storedEeprom() const { return stored_; }  // what the last burn programmed
    const Threshold& threshold() const { return threshold_; }
    const Tvg& tvg() const { return tvg_; }
    std::uint8_t reg(std::uint8_t address, Nanos t) const;
    bool programmed(Nanos t) const { return programmedAt_ && t >= *programmedAt_; }

private:
    using Handler = ChipOutcome (ChipModel::*)(const ParsedFrame&, Nanos);
    static const std::array<Handler, 32>& handlers();

    ChipOutcome trigger(const ParsedFrame& f, Nanos t);
    ChipOutcome result(const ParsedFrame& f, Nanos t);
    ChipOutcome registerRead(const ParsedFrame& f, Nanos t);
    ChipOutcome registerWrite(const ParsedFrame& f, Nanos t);
    template <auto Block>
    ChipOutcome blockWrite(const ParsedFrame& f, Nanos t);
    ChipOutcome reply(std::vector<std::uint8_t> body, Nanos t) const;

    struct Trigger {
        Nanos time = 0;
        std::optional<unsigned> tofUs;
    };

    Options opt_;
    FaultPlan& faults_;
    std::array<std::optional<double>, 2> distance_;
    std::optional<Sweep> sweep_;
    std::array<std::uint8_t, 256> regs_{};
    Eeprom eeprom_{}, stored_{};
    Threshold threshold_{};
    Tvg tvg_{};
    bool burnArmed_ = false;
    std::optional<Nanos> programmedAt_;
    std::optional<Trigger> trigger_;  // the last burst, for the next result request
};

}  // namespace ussim
