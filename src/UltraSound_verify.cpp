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
#include "UltraSound.h"
#include "bringup.h"
#include "log.h"
#include "protocol.h"

namespace {

// A block that does not read back as written is written this many times more.
constexpr int kRewrites = 3;
// A read-back that fails its own checks says nothing of the chip: it is asked again,
// up to this many times in all (each at most 30 ms and the 2 ms quiet after it).
constexpr int kReadAttempts = 4;
// Reads of the image until two agree (or one matches): a blind flip that lands on the
// same byte of two reads in a row is rare, on a byte that is 0x00 or 0xFF.
constexpr int kAgreeingReads = 6;
// After an exchange that went wrong, the line is let settle before the next request: a
// reply's tail still arriving would land ahead of the next reply. A few replies' worth.
constexpr long long kSettleBudget = 50'000'000;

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

// One request and its reply of `len` bytes, whole, intact and with the line quiet after it.
bool UltraSound::ask(unsigned char code, unsigned char* reply, std::size_t len) {
    // A late reply to an earlier request answers nothing now.
    if (inDoubt) link->settle(kSettleBudget);
    else link->flushInput();
    sendCommand(code);
    LinkResult r = link->readReply(reply, static_cast<int>(len));
    if (r.status == LinkStatus::Ok && !usproto::replyIntact({reply, len})) r.status = LinkStatus::BadReply;
    // A stale byte read ahead shifts the reply; then its last byte still follows.
    if (r.status == LinkStatus::Ok && link->moreBytesFollow()) r.status = LinkStatus::BadReply;
    link->tell(Direction::Receive, r, static_cast<int>(len), reply);
    inDoubt = r.status != LinkStatus::Ok;
    return r.status == LinkStatus::Ok;
}

UltraSound::Step UltraSound::readBlock(BringUp& b, unsigned char code, unsigned char* block) {
    const std::size_t len = usproto::bulkReplyLength(code);
    unsigned char reply[usproto::kMaxReplyLength];
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (b.cancelled()) return Step::Cancelled;
        if (ask(code, reply, len)) {
            std::memcpy(block, reply + 1, len - 2);
            return Step::Done;
        }
        if (!link->isOpen()) return b.fail(UltraSoundErrorCode::LineLost, "line lost: " + devicePath);
    }
    return b.fail(UltraSoundErrorCode::NoAnswer, devicePath + ": no good reply to the " + blockName(code) +
                                                     " read in " + std::to_string(kReadAttempts) + " tries");
}

UltraSound::Step UltraSound::configure(BringUp& b) {
    using usproto::writeData;
    const usproto::Fields f{objectCount, auxParam, regAddr, regData, userData, hardwareSetting->data()};
    // What the constructor's upload leaves in the chip.
    std::array<std::uint8_t, usproto::kImageLength> image{};
    writeData(usproto::kEepromBulkWrite, f, image.data());
    image[usproto::kSetupRegister - usproto::kImageFirstRegister] = usproto::kSetupValue;
    std::array<std::uint8_t, usproto::kTvgBlockLength> tvg{};
    writeData(usproto::kTvgBulkWrite, f, tvg.data());
    std::array<std::uint8_t, usproto::kThresholdBlockLength> threshold{};
    writeData(usproto::kThresholdBulkWrite, f, threshold.data());

    std::array<std::uint8_t, usproto::kMaxReplyLength> got{}, before{};
    // Whether the chip holds `e`. With `confirm` a difference counts only once two reads
    // agree on it: a corruption the checksum cannot see (0x00 turned 0xFF) must not
    // start a write and a burn on a chip that needs neither. `before` keeps what it held.
    auto holds = [&](const Expected& e, bool confirm, bool& same) {
        const std::size_t len = e.bytes.size();
        for (int reads = 1;; ++reads) {
            if (const Step s = readBlock(b, e.readCode, got.data()); s != Step::Done) return s;
            same = std::equal(e.bytes.begin(), e.bytes.end(), got.begin());
            if (same || !confirm || (reads > 1 && std::equal(got.begin(), got.begin() + len, before.begin())))
                return Step::Done;
            if (reads == kAgreeingReads)
                return b.fail(UltraSoundErrorCode::NoAnswer, devicePath + ": the " + blockName(e.readCode) +
                                                                 " read back differently each time (" +
                                                                 std::to_string(reads) + " reads)");
            before = got;
        }
    };
    // Reads checks[0]; if it differs, writes and reads back every check, a few times.
    // `burns`: a write would be burned, so a difference is confirmed first.
    auto settle = [&](std::span<const Expected> checks, bool burns, auto write, bool& written) {
        bool same = false;
        if (const Step s = holds(checks[0], burns, same); s != Step::Done || same) return s;
        const char* failed = blockName(checks[0].readCode);
        for (int writes = 1; writes <= 1 + kRewrites; ++writes) {
            if (b.cancelled()) return Step::Cancelled;
            if (writes > 1) uslog::line(std::string(failed) + " did not read back as written; writing it again", devicePath);
            write();
            written = true;
            same = true;
            for (const Expected& e : checks) {
                if (const Step s = holds(e, false, same); s != Step::Done) return s;
                if (!same) {
                    failed = blockName(e.readCode);
                    break;
                }
            }
            if (same) return Step::Done;
        }
        const std::string why = devicePath + ": the chip did not take its " + failed + " (written " +
                                std::to_string(1 + kRewrites) + " times)";
        uslog::line("[ERROR] " + why, devicePath);
        return b.fail(UltraSoundErrorCode::SettingsRejected, why);
    };

    bool imageWritten = false, thresholdWritten = false;
    const Expected imageChecks[] = {{usproto::kEepromBulkRead, image}, {usproto::kTvgBulkRead, tvg}};
    const Expected thresholdChecks[] = {{usproto::kThresholdBulkRead, threshold}};
    if (const Step s = settle(imageChecks, true, [this] { uploadImage(); }, imageWritten); s != Step::Done) return s;
    // The EEPROM does not keep the thresholds: a false difference costs one write.
    if (const Step s = settle(thresholdChecks, false, [this] { uploadThreshold(); }, thresholdWritten); s != Step::Done)
        return s;

    if (!imageWritten) {
        // Found there: the image registers are what the chip loaded from its EEPROM.
        regAddr = usproto::kBurnRegister;
        regData = usproto::kBurnGo;  // as a burn leaves them
        burnOk = true;
        learnHeldResult();
        return Step::Done;
    }
    const Step burned = burnChecked(b);
    // The registers hold what the EEPROM does not: put back what they held, or the next
    // bring-up would find the image there and take it for burned.
    if (burned == Step::Failed && link->isOpen()) restoreImage(before.data());
    if (burned == Step::Done) learnHeldResult();
    return burned;
}

// Writes `image` (kImageLength bytes, as the EEPROM bulk read gives it) into the image registers.
void UltraSound::restoreImage(const unsigned char* image) {
    std::array<std::uint8_t, usproto::kSettingsLength> settings{};
    std::copy_n(image + usproto::kUserDataLength, usproto::kImageLength - usproto::kUserDataLength, settings.begin());
    const usproto::Frame restore = usproto::buildFrame(usproto::kEepromBulkWrite, deviceAddress,
                                                       usproto::Fields{.userData = image, .settings = settings.data()});
    serialSend(restore.bytes.data(), static_cast<int>(restore.size));
    // Its read-back also keeps the port until the chip has the frame.
    unsigned char reply[usproto::kMaxReplyLength];
    if (ask(usproto::kEepromBulkRead, reply, usproto::bulkReplyLength(usproto::kEepromBulkRead)) &&
        !std::equal(image, image + usproto::kImageLength, reply + 1))
        uslog::line("[ERROR] " + devicePath + ": the chip's registers could not be put back", devicePath);
}

// What a result request returns before the first burst, so that a first reading
// whose trigger was lost shows as a repeat.
void UltraSound::learnHeldResult() {
    std::memset(measResult, 0, sizeof measResult);
    noteHeldResult(ask(usproto::kMeasResult, measResult, usproto::kMeasReplyLength), nullptr);
}
