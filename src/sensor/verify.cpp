// A bring-up that checks what the chip holds: it reads the EEPROM image and the
// threshold block first, writes only what differs, reads every write back, and burns
// the EEPROM only when its image changed. A configured chip is thus up in a few
// milliseconds, and a frame the chip dropped is found and written again.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "SerialLink.h"
#include "bringup.h"
#include "log.h"
#include "protocol.h"

namespace uscore {

namespace {

// A block that does not read back as written is written this many times more.
constexpr int kRewrites = 3;
// A read-back that fails its own checks says nothing of the chip: it is asked again,
// up to this many times in all (each at most 30 ms and the 2 ms quiet after it).
constexpr int kReadAttempts = 4;
// Reads of the image until two agree (or one matches): a blind flip that lands on the
// same byte of two reads in a row is rare, on a byte that is 0x00 or 0xFF.
constexpr int kAgreeingReads = 6;

const char* blockName(std::uint8_t readCode) {
    switch (readCode) {
        case usproto::kEepromBulkRead: return "EEPROM image";
        case usproto::kTvgBulkRead: return "time-varying-gain block";
        case usproto::kThresholdBulkRead: return "threshold block";
        default: return "block";
    }
}

// What one bulk read must give back.
struct Expected {
    std::uint8_t readCode;
    std::span<const std::uint8_t> bytes;
};

}  // namespace

Sensor::Step Sensor::readBlock(BringUp& b, unsigned char code, unsigned char* block) {
    const std::size_t len = usproto::bulkReplyLength(code);
    unsigned char reply[usproto::kMaxReplyLength];
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (b.cancelled()) return Step::Cancelled;
        if (ask(code, reply, len)) {
            std::memcpy(block, reply + 1, len - 2);
            return Step::Done;
        }
        if (!link_->isOpen()) return b.fail(ultrasound::ErrorCode::LineLost, "line lost: " + devicePath_);
    }
    return b.fail(ultrasound::ErrorCode::NoAnswer, devicePath_ + ": no good reply to the " + blockName(code) +
                                                     " read in " + std::to_string(kReadAttempts) + " tries");
}

// What the chip must hold, and what it was found to hold: the reads and writes of one
// verified bring-up.
struct Sensor::Verification {
    Verification(Sensor& sensor, BringUp& b) : s(sensor), b(b) {
        using usproto::writeData;
        const usproto::Fields f = s.fields();
        // What the constructor's upload leaves in the chip.
        writeData(usproto::kEepromBulkWrite, f, image.data());
        image[usproto::kSetupRegister - usproto::kImageFirstRegister] = usproto::kSetupValue;
        writeData(usproto::kTvgBulkWrite, f, tvg.data());
        writeData(usproto::kThresholdBulkWrite, f, threshold.data());
    }

    // Whether the chip holds `e`. With `confirm` a difference counts only once two reads
    // agree on it: a corruption the checksum cannot see (0x00 turned 0xFF) must not
    // start a write and a burn on a chip that needs neither. `before` keeps what it held.
    Step holds(const Expected& e, bool confirm, bool& same) {
        const std::size_t len = e.bytes.size();
        for (int reads = 1;; ++reads) {
            if (const Step st = s.readBlock(b, e.readCode, got.data()); st != Step::Done) return st;
            same = std::equal(e.bytes.begin(), e.bytes.end(), got.begin());
            if (same || !confirm || (reads > 1 && std::equal(got.begin(), got.begin() + len, before.begin())))
                return Step::Done;
            if (reads == kAgreeingReads)
                return b.fail(ultrasound::ErrorCode::NoAnswer, s.devicePath_ + ": the " + blockName(e.readCode) +
                                                                   " read back differently each time (" +
                                                                   std::to_string(reads) + " reads)");
            before = got;
        }
    }

    // Reads checks[0]; if it differs, writes and reads back every check, a few times.
    // `burns`: a write would be burned, so a difference is confirmed first.
    template <class Write>
    Step settle(std::span<const Expected> checks, bool burns, Write write, bool& written) {
        bool same = false;
        if (const Step st = holds(checks[0], burns, same); st != Step::Done || same) return st;
        const char* failed = blockName(checks[0].readCode);
        for (int writes = 1; writes <= 1 + kRewrites; ++writes) {
            if (b.cancelled()) return Step::Cancelled;
            if (writes > 1)
                uslog::line(std::string(failed) + " did not read back as written; writing it again", s.devicePath_);
            write();
            written = true;
            if (const Step st = readBack(checks, same, failed); st != Step::Done || same) return st;
        }
        const std::string why = s.devicePath_ + ": the chip did not take its " + failed + " (written " +
                                std::to_string(1 + kRewrites) + " times)";
        uslog::line("[ERROR] " + why, s.devicePath_);
        return b.fail(ultrasound::ErrorCode::SettingsRejected, why);
    }

    // Every check after a write; `failed` names the first that differs.
    Step readBack(std::span<const Expected> checks, bool& same, const char*& failed) {
        same = true;
        for (const Expected& e : checks) {
            if (const Step st = holds(e, false, same); st != Step::Done) return st;
            if (!same) {
                failed = blockName(e.readCode);
                break;
            }
        }
        return Step::Done;
    }

    Sensor& s;
    BringUp& b;
    std::array<std::uint8_t, usproto::kImageLength> image{};
    std::array<std::uint8_t, usproto::kTvgBlockLength> tvg{};
    std::array<std::uint8_t, usproto::kThresholdBlockLength> threshold{};
    std::array<std::uint8_t, usproto::kMaxReplyLength> got{}, before{};
};

Sensor::Step Sensor::configure(BringUp& b) {
    Verification v(*this, b);
    bool imageWritten = false, thresholdWritten = false;
    const Expected imageChecks[] = {{usproto::kEepromBulkRead, v.image}, {usproto::kTvgBulkRead, v.tvg}};
    const Expected thresholdChecks[] = {{usproto::kThresholdBulkRead, v.threshold}};
    if (const Step s = v.settle(imageChecks, true, [this] { uploadImage(); }, imageWritten); s != Step::Done) return s;
    // The EEPROM does not keep the thresholds: a false difference costs one write.
    if (const Step s = v.settle(thresholdChecks, false, [this] { uploadThreshold(); }, thresholdWritten);
        s != Step::Done)
        return s;

    if (!imageWritten) {
        // Found there: the image registers are what the chip loaded from its EEPROM.
        regAddr_ = usproto::kBurnRegister;
        regData_ = usproto::kBurnGo;  // as a burn leaves them
        burnOk_ = true;
        learnHeldResult();
        return Step::Done;
    }
    const Step burned = burnChecked(b);
    // The registers hold what the EEPROM does not: put back what they held, or the next
    // bring-up would find the image there and take it for burned.
    if (burned == Step::Failed && link_->isOpen()) restoreImage(v.before.data());
    if (burned == Step::Done) learnHeldResult();
    return burned;
}

// Writes `image` (kImageLength bytes, as the EEPROM bulk read gives it) into the image registers.
void Sensor::restoreImage(const unsigned char* image) {
    std::array<std::uint8_t, usproto::kSettingsLength> settings{};
    std::copy_n(image + usproto::kUserDataLength, usproto::kImageLength - usproto::kUserDataLength, settings.begin());
    const usproto::Frame restore = usproto::buildFrame(usproto::kEepromBulkWrite, deviceAddress_,
                                                       usproto::Fields{.userData = image, .settings = settings.data()});
    sendBytes(restore.bytes.data(), static_cast<int>(restore.size));
    // Its read-back also keeps the port until the chip has the frame.
    unsigned char reply[usproto::kMaxReplyLength];
    if (ask(usproto::kEepromBulkRead, reply, usproto::bulkReplyLength(usproto::kEepromBulkRead)) &&
        !std::equal(image, image + usproto::kImageLength, reply + 1))
        uslog::line("[ERROR] " + devicePath_ + ": the chip's registers could not be put back", devicePath_);
}

// What a result request returns before the first burst, so that a first reading
// whose trigger was lost shows as a repeat.
void Sensor::learnHeldResult() {
    std::memset(measResult_, 0, sizeof measResult_);
    noteHeldResult(ask(usproto::kMeasResult, measResult_, usproto::kMeasReplyLength), nullptr);
}

}  // namespace uscore
