#include "ChipModel.h"

#include <algorithm>
#include <cmath>

namespace ussim {

namespace {
constexpr std::uint64_t kJitterStream = 1;  // the faults draw from the seed's plain stream
}  // namespace

ChipModel::ChipModel(const Options& options, FaultPlan& faults)
    : opt_(options),
      faults_(faults),
      jitter_(SplitMix64::stream(options.seed, kJitterStream)),
      distance_(options.distance), sweep_(options.sweep), stored_(options.stored) {
    powerUp();
}

// One entry per code; a broadcast does what its addressed twin does, and codes with
// nothing to do for the simulated chip stay empty.
const std::array<ChipModel::Handler, 32>& ChipModel::handlers() {
    static const std::array<Handler, 32> table = [] {
        std::array<Handler, 32> t{};
        for (std::uint8_t c = 0; c <= usproto::kLastAddressedCode; ++c)
            if (usproto::isTrigger(c)) t[c] = &ChipModel::trigger;
        t[usproto::kMeasResult] = &ChipModel::result;
        t[usproto::kRegisterRead] = &ChipModel::registerRead;
        t[usproto::kRegisterWrite] = &ChipModel::registerWrite;
        t[usproto::kEepromBulkRead] = &ChipModel::eepromRead;
        t[usproto::kEepromBulkWrite] = &ChipModel::eepromWrite;
        t[usproto::kTvgBulkRead] = &ChipModel::tvgRead;
        t[usproto::kTvgBulkWrite] = &ChipModel::tvgWrite;
        t[usproto::kThresholdBulkRead] = &ChipModel::thresholdRead;
        t[usproto::kThresholdBulkWrite] = &ChipModel::thresholdWrite;
        for (std::uint8_t c = usproto::kLastAddressedCode + 1; c <= usproto::kLastKnownCode; ++c)
            t[c] = t[usproto::addressedTwin(c)];
        return t;
    }();
    return table;
}

ChipOutcome ChipModel::onFrame(const ParsedFrame& frame, Nanos t) {
    const Handler h = handlers()[frame.code & usproto::kCodeMask];
    return h ? (this->*h)(frame, t) : ChipOutcome{};
}

void ChipModel::powerUp() {
    regs_ = {};
    std::copy(stored_.begin(), stored_.end(), regs_.begin() + usproto::kImageFirstRegister);
    threshold_ = {};
    burnArmed_ = false;
    programmedAt_.reset();
    trigger_.reset();
}

ChipModel::Eeprom ChipModel::eeprom() const {
    Eeprom image;
    std::copy_n(regs_.begin() + usproto::kImageFirstRegister, image.size(), image.begin());
    return image;
}

ChipModel::Tvg ChipModel::tvg() const {
    Tvg block;
    std::copy_n(regs_.begin() + usproto::kTvgFirstRegister, block.size(), block.begin());
    return block;
}

std::uint8_t ChipModel::reg(std::uint8_t address, Nanos t) const {
    std::uint8_t v = regs_[address];
    if (address == usproto::kBurnRegister) {
        v &= static_cast<std::uint8_t>(~usproto::kBurnDoneBit);
        if (programmed(t)) v |= usproto::kBurnDoneBit;
    }
    return v;
}

ChipOutcome ChipModel::reply(std::vector<std::uint8_t> body, Nanos t) const {
    body.push_back(usproto::replyChecksum(body));
    return {ChipReply{std::move(body), t + opt_.turnaround}, {}};
}

ChipOutcome ChipModel::blockReply(const std::uint8_t* block, std::size_t length, Nanos t) const {
    std::vector<std::uint8_t> body{usproto::kDiagReady};
    body.insert(body.end(), block, block + length);
    return reply(std::move(body), t);
}

ChipOutcome ChipModel::trigger(const ParsedFrame& f, Nanos t) {
    const int preset = usproto::addressedTwin(f.code) & 1;  // a broadcast bursts with its twin's preset
    Trigger tr{t, std::nullopt};
    const double d = distanceAt(preset, t);
    // With no thresholds (a power cycle, or a write it missed) the chip hears no echo
    // and answers "no object": the failure a checking bring-up exists to prevent.
    const bool deaf = std::all_of(threshold_.begin(), threshold_.end(), [](std::uint8_t b) { return b == 0; });
    if (std::isfinite(d) && !deaf) {
        unsigned tof = echoTimeUs(d);
        if (opt_.jitter && tof != kNoEcho) {
            // Held below "no object", which a far echo must not turn into.
            tof = static_cast<unsigned>(
                std::clamp(static_cast<int>(tof) + jitter_.within(kTofJitterUs), 0, static_cast<int>(kNoEcho) - 1));
            tr.width = static_cast<std::uint8_t>(kEchoWidth + jitter_.within(kEchoWidthJitter));
            tr.amplitude = static_cast<std::uint8_t>(kEchoAmplitude + jitter_.within(kEchoAmplitudeJitter));
        }
        // Drawn either way, so that a seed's later echoes do not hang on the listening time.
        if (heard(tof, regs_[usproto::kListeningRegister], preset)) tr.tofUs = tof;
    }
    trigger_ = tr;
    return {};
}

ChipOutcome ChipModel::result(const ParsedFrame&, Nanos t) {
    // No object, no burst, nothing heard in time, or asked before the echo could return: the nominal echo.
    unsigned tof = kNoEcho;
    std::uint8_t width = kEchoWidth, amplitude = kEchoAmplitude;
    if (trigger_ && trigger_->tofUs && t >= trigger_->time + Nanos{*trigger_->tofUs} * 1000) {
        tof = *trigger_->tofUs;
        width = trigger_->width;
        amplitude = trigger_->amplitude;
    }
    return reply({usproto::kDiagReady, static_cast<std::uint8_t>(tof >> 8), static_cast<std::uint8_t>(tof & 0xFF),
                  width, amplitude},
                 t);
}

ChipOutcome ChipModel::registerRead(const ParsedFrame& f, Nanos t) {
    if (faults_.takeSilentRead(f.code)) return {std::nullopt, "silent: still powering up"};
    return reply({usproto::kDiagReady, reg(f.bytes[2], t)}, t);
}

ChipOutcome ChipModel::registerWrite(const ParsedFrame& f, Nanos t) {
    const std::uint8_t address = f.bytes[2], value = f.bytes[3];
    regs_[address] = value;
    if (address != usproto::kBurnRegister) return {};
    ChipOutcome out;
    if (value == usproto::kBurnGo && burnArmed_) {
        if (faults_.take(FaultKind::BurnFailure, f.code)) {
            programmedAt_.reset();
            out.event = "burn failed (fault)";
        } else {
            programmedAt_ = t + opt_.programTime;
            stored_ = eeprom();
            out.burned = true;
        }
    }
    burnArmed_ = value == usproto::kBurnArm;
    return out;
}

// A bulk write's data starts after the sync and command bytes.
ChipOutcome ChipModel::eepromWrite(const ParsedFrame& f, Nanos) {
    std::copy_n(f.bytes.begin() + 2, usproto::kImageLength, regs_.begin() + usproto::kImageFirstRegister);
    return {};
}

ChipOutcome ChipModel::tvgWrite(const ParsedFrame& f, Nanos) {
    std::copy_n(f.bytes.begin() + 2, usproto::kTvgBlockLength, regs_.begin() + usproto::kTvgFirstRegister);
    return {};
}

ChipOutcome ChipModel::thresholdWrite(const ParsedFrame& f, Nanos) {
    std::copy_n(f.bytes.begin() + 2, threshold_.size(), threshold_.begin());
    return {};
}

ChipOutcome ChipModel::eepromRead(const ParsedFrame&, Nanos t) {
    return blockReply(regs_.data() + usproto::kImageFirstRegister, usproto::bulkReadLength(usproto::kEepromBulkRead), t);
}

ChipOutcome ChipModel::tvgRead(const ParsedFrame&, Nanos t) {
    return blockReply(regs_.data() + usproto::kTvgFirstRegister, usproto::bulkReadLength(usproto::kTvgBulkRead), t);
}

ChipOutcome ChipModel::thresholdRead(const ParsedFrame&, Nanos t) {
    return blockReply(threshold_.data(), threshold_.size(), t);
}

}  // namespace ussim
