#include "ChipModel.h"

#include <algorithm>
#include <cmath>

namespace ussim {

namespace {
constexpr std::uint64_t kJitterStream = 1;  // the faults draw from the seed's plain stream
constexpr std::uint64_t kCrosstalkStream = 2;
}  // namespace

ChipModel::ChipModel(const Options& options, FaultPlan& faults)
    : opt_(options),
      faults_(faults),
      jitter_(SplitMix64::stream(options.seed, kJitterStream)),
      crosstalkSeed_(SplitMix64::stream(options.seed, kCrosstalkStream).next()),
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
        // Runs last because it copies finished entries; a handler assigned after this loop would
        // be missing from its broadcast twin.
        for (std::uint8_t c = usproto::kLastAddressedCode + 1; c <= usproto::kLastKnownCode; ++c)
            t[c] = t[usproto::addressedTwin(c)];
        return t;
    }();
    return table;
}

ChipOutcome ChipModel::onFrame(const ParsedFrame& frame, Nanos t) {
    // The mask drops the other bits of the code byte, and the result must stay below 32 to index
    // the table. A null entry yields an empty outcome, so the chip stays silent.
    const Handler h = handlers()[frame.code & usproto::kCodeMask];
    return h ? (this->*h)(frame, t) : ChipOutcome{};
}

// Only stored_ refills the registers; the rest of regs_ and all thresholds become zero. Clearing
// programmedAt_ also forgets an earlier burn's completion, though its data remains in stored_.
void ChipModel::powerUp() {
    regs_ = {};
    std::copy(stored_.begin(), stored_.end(), regs_.begin() + usproto::kImageFirstRegister);
    threshold_ = {};
    burnArmed_ = false;
    programmedAt_.reset();
    trigger_.reset();
}

// Returns the working registers, which can differ from stored_ until a burn or a power cycle.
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
        // Whatever the host wrote to the done bit is dropped, so a read reports it only from
        // programmed(t).
        v &= static_cast<std::uint8_t>(~usproto::kBurnDoneBit);
        if (programmed(t)) v |= usproto::kBurnDoneBit;
    }
    return v;
}

ChipOutcome ChipModel::reply(std::vector<std::uint8_t> body, Nanos t) const {
    // The checksum covers the body before the checksum byte itself is appended.
    body.push_back(usproto::replyChecksum(body));
    return {ChipReply{std::move(body), t + opt_.turnaround}, {}};
}

ChipOutcome ChipModel::blockReply(const std::uint8_t* block, std::size_t length, Nanos t) const {
    std::vector<std::uint8_t> body{usproto::kDiagReady};
    body.insert(body.end(), block, block + length);
    return reply(std::move(body), t);
}

ChipOutcome ChipModel::trigger(const ParsedFrame& f, Nanos t) {
    Trigger tr;
    tr.time = t;
    tr.preset = usproto::addressedTwin(f.code) & 1;  // a broadcast bursts with its twin's preset
    tr.number = bursts_++;
    tr.listenNs = usproto::listeningTimeNs(regs_[usproto::kListeningRegister], tr.preset + 1);
    // With no thresholds (a power cycle, or a write it missed) the chip hears no echo
    // and answers "no object": the failure a checking bring-up exists to prevent.
    tr.deaf = std::all_of(threshold_.begin(), threshold_.end(), [](std::uint8_t b) { return b == 0; });
    const double d = distanceAt(tr.preset, t);
    const bool own = std::isfinite(d) && !tr.deaf;
    const unsigned nominal = own ? echoTimeUs(d) : kNoEcho;
    // A chip in a shared air may hear another's echo with none of its own: it gets the
    // jitter too. A chip alone draws just as it always has, so its seed's run is unchanged.
    if (opt_.jitter && !tr.deaf && (nominal != kNoEcho || opt_.air)) {
        tr.tofJitterUs = jitter_.within(kTofJitterUs);
        tr.width = static_cast<std::uint8_t>(kEchoWidth + jitter_.within(kEchoWidthJitter));
        tr.amplitude = static_cast<std::uint8_t>(kEchoAmplitude + jitter_.within(kEchoAmplitudeJitter));
    }
    if (own) {
        // Held below "no object", which a far echo must not turn into.
        const unsigned tof =
            nominal == kNoEcho
                ? nominal
                : static_cast<unsigned>(std::clamp(static_cast<int>(nominal) + tr.tofJitterUs, 0,
                                                   static_cast<int>(kNoEcho) - 1));
        // Drawn either way, so that a seed's later echoes do not hang on the listening time.
        if (heard(tof, regs_[usproto::kListeningRegister], tr.preset)) tr.tofUs = tof;
    }
    trigger_ = tr;
    if (opt_.air) opt_.air->fired(t);
    return {};
}

// Each arrival by a path of probability p is heard or not by a draw of its own, keyed by
// this burst, the path and the other's burst: asking twice, or hearing another arrival
// first, moves no draw.
bool ChipModel::hears(const Trigger& tr, const Arrival& a) const {
    if (a.probability >= 1.0) return true;
    if (a.probability <= 0.0) return false;
    SplitMix64 draw = SplitMix64::stream(SplitMix64::stream(crosstalkSeed_, tr.number).next(),
                                         (static_cast<std::uint64_t>(a.path) << 40) ^ a.burst);
    return draw.unit() < a.probability;
}

std::optional<unsigned> ChipModel::crosstalk(const Trigger& tr, Nanos t) const {
    if (!opt_.air || tr.deaf) return std::nullopt;
    std::optional<Nanos> earliest;
    for (const Arrival& a : opt_.air->arrivals(tr.time, std::min(t, tr.time + tr.listenNs)))
        if ((!earliest || a.time < *earliest) && hears(tr, a)) earliest = a.time;
    if (!earliest) return std::nullopt;
    const long us = std::lround(static_cast<double>(*earliest - tr.time) / 1000.0) + tr.tofJitterUs;
    return static_cast<unsigned>(std::clamp(us, 0L, static_cast<long>(kNoEcho) - 1));
}

ChipOutcome ChipModel::result(const ParsedFrame&, Nanos t) {
    // No object, no burst, nothing heard in time, or asked before the echo could return: the nominal echo.
    unsigned tof = kNoEcho;
    std::uint8_t width = kEchoWidth, amplitude = kEchoAmplitude;
    if (trigger_) {
        std::optional<unsigned> heardUs;
        if (trigger_->tofUs && t >= trigger_->time + Nanos{*trigger_->tofUs} * 1000) heardUs = trigger_->tofUs;
        // The earliest echo wins, whoever's burst it is.
        if (const auto other = crosstalk(*trigger_, t); other && (!heardUs || *other < *heardUs)) heardUs = other;
        if (heardUs) {
            tof = *heardUs;
            width = trigger_->width;
            amplitude = trigger_->amplitude;
        }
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
    // Go counts only if the previous write to this register was the arm value; writes to other
    // registers returned above and leave the arming intact.
    if (value == usproto::kBurnGo && burnArmed_) {
        if (faults_.take(FaultKind::BurnFailure, f.code)) {
            // A failed burn leaves stored_ unchanged and drops any earlier completion time.
            programmedAt_.reset();
            out.event = "burn failed (fault)";
        } else {
            // The programming delay governs only when completion is reported; stored_ takes the
            // new image at once.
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
    // Changes the working registers only. The length is fixed, so the frame must already hold two
    // leading bytes plus the whole image.
    std::copy_n(f.bytes.begin() + 2, usproto::kImageLength, regs_.begin() + usproto::kImageFirstRegister);
    return {};
}

ChipOutcome ChipModel::tvgWrite(const ParsedFrame& f, Nanos) {
    std::copy_n(f.bytes.begin() + 2, usproto::kTvgBlockLength, regs_.begin() + usproto::kTvgFirstRegister);
    return {};
}

ChipOutcome ChipModel::thresholdWrite(const ParsedFrame& f, Nanos) {
    // Thresholds live outside regs_, so a burn does not save them. One nonzero byte is enough for
    // trigger() to hear echoes again.
    std::copy_n(f.bytes.begin() + 2, threshold_.size(), threshold_.begin());
    return {};
}

ChipOutcome ChipModel::eepromRead(const ParsedFrame&, Nanos t) {
    // Reads back the working copy, so a match after a bulk write does not show that the image was
    // burned.
    return blockReply(regs_.data() + usproto::kImageFirstRegister, usproto::bulkReadLength(usproto::kEepromBulkRead), t);
}

ChipOutcome ChipModel::tvgRead(const ParsedFrame&, Nanos t) {
    return blockReply(regs_.data() + usproto::kTvgFirstRegister, usproto::bulkReadLength(usproto::kTvgBulkRead), t);
}

ChipOutcome ChipModel::thresholdRead(const ParsedFrame&, Nanos t) {
    return blockReply(threshold_.data(), threshold_.size(), t);
}

}  // namespace ussim
