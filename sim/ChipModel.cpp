#include "ChipModel.h"

#include <algorithm>
#include <cmath>

namespace ussim {

namespace {
constexpr std::uint8_t kEchoWidth = 0x10;
constexpr std::uint8_t kEchoAmplitude = 0x80;
constexpr unsigned kNoEcho = 0xFFFF;
}  // namespace

ChipModel::ChipModel(const Options& options, FaultPlan& faults)
    : opt_(options), faults_(faults), distance_(options.distance), sweep_(options.sweep) {}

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
        t[usproto::kEepromBulkWrite] = &ChipModel::blockWrite<&ChipModel::eeprom_>;
        t[usproto::kTvgBulkWrite] = &ChipModel::blockWrite<&ChipModel::tvg_>;
        t[usproto::kThresholdBulkWrite] = &ChipModel::blockWrite<&ChipModel::threshold_>;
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
    eeprom_ = {};
    stored_ = {};
    threshold_ = {};
    tvg_ = {};
    burnArmed_ = false;
    programmedAt_.reset();
    trigger_.reset();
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

ChipOutcome ChipModel::trigger(const ParsedFrame& f, Nanos t) {
    const int preset = f.code & 1;  // bit 0 of the raw code, broadcasts included
    Trigger tr{t, std::nullopt};
    const double d = distanceAt(preset, t);
    if (std::isfinite(d)) tr.tofUs = echoTimeUs(d);
    trigger_ = tr;
    return {};
}

ChipOutcome ChipModel::result(const ParsedFrame&, Nanos t) {
    unsigned tof = kNoEcho;  // no object, no burst, or asked before the echo could return
    if (trigger_ && trigger_->tofUs && t >= trigger_->time + Nanos{*trigger_->tofUs} * 1000) tof = *trigger_->tofUs;
    return reply({usproto::kDiagReady, static_cast<std::uint8_t>(tof >> 8), static_cast<std::uint8_t>(tof & 0xFF),
                  kEchoWidth, kEchoAmplitude},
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
            stored_ = eeprom_;
        }
    }
    burnArmed_ = value == usproto::kBurnArm;
    return out;
}

template <auto Block>
ChipOutcome ChipModel::blockWrite(const ParsedFrame& f, Nanos) {
    auto& block = this->*Block;
    std::copy_n(f.bytes.begin() + 2, block.size(), block.begin());
    return {};
}

}  // namespace ussim
