// The chip itself: registers, EEPROM, configuration blocks, the burn and the last
// measurement, driven by whole frames and the times they ended. No descriptors,
// threads, locks or sleeps: whoever owns the line puts the replies on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Air.h"
#include "FaultPlan.h"
#include "FrameParser.h"
#include "Random.h"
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
    bool burned = false;  // the stored EEPROM now holds the image, for its owner to keep
};

class ChipModel {
public:
    using Eeprom = std::array<std::uint8_t, usproto::kImageLength>;
    using Threshold = std::array<std::uint8_t, usproto::kThresholdBlockLength>;
    using Tvg = std::array<std::uint8_t, usproto::kTvgBlockLength>;

    struct Options {
        Nanos turnaround = 100'000;      // from the end of a request to its reply's first byte
        Nanos programTime = 10'000'000;  // EEPROM programming after the burn command
        // Within each preset's reach at every compiled-in position: 0.70 m, and 1.41 m or more.
        std::array<std::optional<double>, 2> distance{0.5, 1.2};
        std::optional<Sweep> sweep;
        Eeprom stored{};                 // what an earlier burn left; a fresh chip's is zeros
        bool jitter = true;              // each burst's echo a little off its nominal values
        std::uint64_t seed = 1;          // of the jitter, from a stream apart from the faults'
        // The air shared with other chips, told of each burst and asked at each result
        // request for the others' bursts this one heard; not owned. None: a chip alone.
        Surroundings* air = nullptr;
    };

    // Chip-side faults (silent reads, a failing burn) are drawn from `faults` at the
    // moment the chip decides, so a seed draws the same as before.
    ChipModel(const Options& options, FaultPlan& faults);

    // `t`: when the frame's last byte was on the wire.
    ChipOutcome onFrame(const ParsedFrame& frame, Nanos t);
    // The image comes back from the stored EEPROM; the thresholds and every other
    // register read zero, and no burst or burn is remembered.
    void powerUp();

    void setDistance(int preset, std::optional<double> metres) { distance_[preset & 1] = metres; }
    void setSweep(std::optional<Sweep> sweep) { sweep_ = sweep; }
    double distanceAt(int preset, Nanos t) const { return sceneDistance(distance_, sweep_, preset, t); }

    Eeprom eeprom() const;                                  // the image registers, 0x00-0x2A
    const Eeprom& storedEeprom() const { return stored_; }  // what the last burn programmed
    const Threshold& threshold() const { return threshold_; }
    Tvg tvg() const;                                        // the image's 0x14-0x1A
    std::uint8_t reg(std::uint8_t address, Nanos t) const;
    bool programmed(Nanos t) const { return programmedAt_ && t >= *programmedAt_; }

private:
    using Handler = ChipOutcome (ChipModel::*)(const ParsedFrame&, Nanos);
    static const std::array<Handler, 32>& handlers();

    ChipOutcome trigger(const ParsedFrame& f, Nanos t);
    ChipOutcome result(const ParsedFrame& f, Nanos t);
    ChipOutcome registerRead(const ParsedFrame& f, Nanos t);
    ChipOutcome registerWrite(const ParsedFrame& f, Nanos t);
    ChipOutcome eepromWrite(const ParsedFrame& f, Nanos t);
    ChipOutcome tvgWrite(const ParsedFrame& f, Nanos t);
    ChipOutcome thresholdWrite(const ParsedFrame& f, Nanos t);
    ChipOutcome eepromRead(const ParsedFrame& f, Nanos t);
    ChipOutcome tvgRead(const ParsedFrame& f, Nanos t);
    ChipOutcome thresholdRead(const ParsedFrame& f, Nanos t);
    ChipOutcome reply(std::vector<std::uint8_t> body, Nanos t) const;
    ChipOutcome blockReply(const std::uint8_t* block, std::size_t length, Nanos t) const;

    struct Trigger {
        Nanos time = 0;
        int preset = 0;
        std::uint64_t number = 0;  // of this chip's bursts since it was made
        Nanos listenNs = 0;
        bool deaf = false;
        std::optional<unsigned> tofUs;  // none: nothing heard within the listening time
        int tofJitterUs = 0;            // what the jitter moved the echo by: an echo of another's too
        std::uint8_t width = kEchoWidth, amplitude = kEchoAmplitude;
    };
    // The earliest of others' bursts this burst heard by `t`, as a time of flight.
    std::optional<unsigned> crosstalk(const Trigger& tr, Nanos t) const;
    bool hears(const Trigger& tr, const Arrival& a) const;

    Options opt_;
    FaultPlan& faults_;
    SplitMix64 jitter_;
    std::uint64_t crosstalkSeed_;  // the draws of p= paths, keyed by the bursts they join
    std::uint64_t bursts_ = 0;
    std::array<std::optional<double>, 2> distance_;
    std::optional<Sweep> sweep_;
    std::array<std::uint8_t, 256> regs_{};  // the image is 0x00-0x2A of these
    Eeprom stored_{};
    Threshold threshold_{};  // registers of their own: the EEPROM does not keep them
    bool burnArmed_ = false;
    std::optional<Nanos> programmedAt_;
    std::optional<Trigger> trigger_;  // the last burst, for the next result request
};

}  // namespace ussim
