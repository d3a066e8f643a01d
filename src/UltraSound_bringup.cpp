// A sensor's bring-up: the record, the port, the connection test, the upload of its
// settings and the EEPROM burn; and the ways in that run it (constructors, connect,
// reconnect).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SerialLink.h"
#include "UltraSound.h"
#include "bringup.h"
#include "clock.h"
#include "frames.h"
#include "log.h"
#include "positions.h"
#include "protocol.h"

namespace {

using usclock::kMs;
using usframes::kConnectionTest;

constexpr std::uint8_t kConnectionTestFirstByte = 0x44;  // anything but "ready"
constexpr usclock::Nanos kConnectionRetry = 500 * kMs;

// EEPROM burn (registers in the protocol core).
using usproto::kBurnArm;
using usproto::kBurnDoneBit;
using usproto::kBurnGo;
using usproto::kBurnRegister;
using usproto::kSetupRegister;
using usproto::kSetupValue;
constexpr usclock::Nanos kBurnArmPause = 1 * kMs;
constexpr usclock::Nanos kBurnProgramPause = 1000 * kMs;  // the chip programs within a second
constexpr usclock::Nanos kBurnCheckPause = 100 * kMs;
constexpr int kBurnAttempts = 3;  // then the chip's EEPROM is taken to be worn out or locked


std::string seconds(std::chrono::milliseconds t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(t.count()) / 1000.0);
    return buf;
}

}  // namespace

UltraSound::UltraSound(unsigned char positionID, Unopened)
    : link(std::make_unique<SerialLink>()), positionID(positionID), soundSpeed(usproto::kSpeedOfSound) {}

UltraSound::UltraSound(unsigned char positionID) : UltraSound(positionID, Unopened{}) {
    bringUp(nullptr, nullptr, nullptr);
}

UltraSound::UltraSound(unsigned char positionID, const std::string& devName) : UltraSound(positionID, Unopened{}) {
    bringUp(devName.c_str(), nullptr, nullptr);
}

UltraSound::~UltraSound() = default;  // the link puts the port back

namespace {
// The reason of a bring-up given as a sentence.
template <class Call>
auto withMessage(std::string* error, Call call) {
    UltraSoundError e;
    auto result = call(&e);
    if (!result && error) *error = e.message;
    return result;
}
}  // namespace

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                std::chrono::milliseconds timeout, std::string* error) {
    UltraSoundConnectOptions options;
    options.timeout = timeout;
    return connect(positionID, devName, options, error);
}

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                const UltraSoundConnectOptions& options, std::string* error) {
    return withMessage(error, [&](UltraSoundError* e) { return connect(positionID, devName, options, e); });
}

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                const UltraSoundConnectOptions& options, UltraSoundError* error) {
    std::unique_ptr<UltraSound> s(new UltraSound(positionID, Unopened{}));
    if (!s->bringUpOn(devName, options, error)) return nullptr;
    return s;
}

bool UltraSound::bringUpOn(const std::string& devName, const UltraSoundConnectOptions& options, UltraSoundError* error) {
    devicePath = devName;
    if (devName.empty()) {
        // A caller that meant "the position's own device" names it; an empty name is a mistake.
        const std::string why = "No serial device given for positionID " + std::to_string(positionID);
        uslog::line("[ERROR] " + why);
        if (error) *error = UltraSoundError{UltraSoundErrorCode::NoDevice, 0, devName, why};
        return false;
    }
    return bringUp(devName.c_str(), &options, error);
}

bool UltraSound::reconnect(std::chrono::milliseconds timeout, std::string* error) {
    UltraSoundConnectOptions options;
    options.timeout = timeout;
    return reconnect(options, error);
}

bool UltraSound::reconnect(const UltraSoundConnectOptions& options, std::string* error) {
    return withMessage(error, [&](UltraSoundError* e) { return reconnect(options, e); });
}

bool UltraSound::reconnect(const UltraSoundConnectOptions& options, UltraSoundError* error) {
    link->close();
    const std::string path = devicePath;  // bringUp sets devicePath again
    return bringUpOn(path, options, error);
}

// Without options this is the constructor's bring-up, which ends the process on a
// port it cannot open and waits for the chip as long as it takes. With options, a
// failed bring-up releases the port.
bool UltraSound::bringUp(const char* devName, const UltraSoundConnectOptions* options, UltraSoundError* error) {
    const char* device = devName != nullptr ? devName : uspos::devicePath(positionID);
    BringUp b(options, device != nullptr ? device : "");
    auto fail = [&] {
        link->close();
        if (error) *error = b.error;
        return false;
    };
    prepareRecord(device);
    if (device == nullptr) {
        // Nothing to talk to: the connection test would wait for ever.
        const std::string why = "No serial device for positionID " + std::to_string(positionID);
        uslog::line("[ERROR] " + why);
        if (!options) std::exit(-1);
        b.fail(UltraSoundErrorCode::NoDevice, why);
        return fail();
    }
    devicePath = device;
    link->setName(devicePath);
    OpenFailure why;
    if (!link->open(device, &why)) {
        if (!options) std::exit(-1);
        b.fail(why.code, why.message(devicePath), why.systemError);
        return fail();
    }
    {
        const uslog::AboutDevice about(devicePath);  // the record's own check names no device
        hardwareSetting = std::make_unique<HardwareSetting>(uspos::profileFor(positionID), positionID);
    }

    const usclock::FineTimers fine;
    for (;;) {
        Step step = testConnection(b);
        if (step == Step::Done && b.verified()) {
            step = configure(b);
        } else if (step == Step::Done) {
            upload();
            if (options) step = burnChecked(b);
            else burnEEPROM();  // the constructor's: its result is not examined
        }
        if (step == Step::Cancelled) b.fail(UltraSoundErrorCode::Cancelled, "bring-up of " + devicePath + " cancelled");
        if (step == Step::Cancelled || !options || link->isOpen()) {
            if (step != Step::Done) return fail();
            return true;
        }
        // The line went after the chip answered: what was written may not have reached
        // it. The bring-up starts over once the line is back, within the time-out.
        if (b.expired()) {
            b.fail(UltraSoundErrorCode::LineLost, "line lost: " + devicePath);
            return fail();
        }
    }
}

// The record as a fresh bring-up starts it, and the lines that come before the port's.
void UltraSound::prepareRecord(const char* device) {
    const std::string_view about = device != nullptr ? device : "";
    syncByte = usproto::kSyncByte;
    deviceAddress = 0;
    objectCount = 1;
    auxParam = regAddr = regData = 0;
    std::fill(std::begin(userData), std::end(userData), 0);
    burnOk = false;
    inDoubt = false;  // a fresh port, flushed; the burn check says if its reply came short

    if (!uspos::accepted(positionID)) uslog::line("[ERROR] The positionID of UltraSound should be 0 to 3", about);

    static_assert(sizeof(commandCodes) == usproto::kNumCommandCodes);
    for (unsigned char k = 0; k < usproto::kNumCommandCodes; ++k) commandCodes[k] = k;

    if (positionID == 10) uslog::line("ID = 10", about);
}

// Waits for the chip. Nothing empties the port between attempts, so a late reply is
// what the next attempt reads. The constructor's bring-up (and Always) pauses after
// every attempt; a verified one goes on as soon as the chip answers.
UltraSound::Step UltraSound::testConnection(BringUp& b) {
    const bool pauseAfterAnswer = !b.verified();
    unsigned char reply[usproto::kRegisterReplyLength] = {kConnectionTestFirstByte, 0, 0};
    for (int attempt = 1;; ++attempt) {
        serialSend(kConnectionTest.bytes.data(), static_cast<int>(kConnectionTest.size));
        serialRead(reply, sizeof reply);
        uslog::line("Test Connection", devicePath);
        const bool ready = reply[0] == usproto::kDiagReady;
        if (ready && !pauseAfterAnswer) {
            // The answer read may be an earlier attempt's, late: this attempt's may still come.
            inDoubt = attempt > 1;
            return Step::Done;
        }
        if (!ready && b.expired()) {
            if (!link->isOpen()) return b.fail(UltraSoundErrorCode::LineLost, "line lost: " + devicePath);
            return b.fail(UltraSoundErrorCode::NoAnswer, "no chip answered on " + devicePath + " within " +
                                                             seconds(b.options->timeout) + " s");
        }
        // The last pause ends at the time-out, for one more attempt.
        const usclock::Nanos pause = ready ? kConnectionRetry : std::min(kConnectionRetry, b.remaining());
        if (usclock::pauseUnless(pause, b.cancel)) return Step::Cancelled;
        if (ready) return Step::Done;
        // An adapter unplugged while we wait for its chip is found again when it comes
        // back: a closed port would never answer.
        reopenLostLine();
    }
}

// The settings record and the setup register, in the order the chip takes them.
void UltraSound::upload() {
    uploadThreshold();
    uploadImage();
}

void UltraSound::uploadThreshold() { sendCommand(usproto::kThresholdBulkWrite); }

// Everything the EEPROM keeps: the bulk write, the setup register within it, and the
// time-varying gain (the image's first settings bytes again).
void UltraSound::uploadImage() {
    sendCommand(usproto::kEepromBulkWrite);
    regAddr = kSetupRegister;
    regData = kSetupValue;
    sendCommand(usproto::kRegisterWrite);
    sendCommand(usproto::kTvgBulkWrite);
}

// A lost line's path, opened again once it is back; quiet while it is missing.
bool UltraSound::reopenLostLine() {
    if (link->isOpen()) return true;
    struct stat st{};
    if (devicePath.empty() || stat(devicePath.c_str(), &st) != 0) return false;
    return link->open(devicePath.c_str(), nullptr);
}

// A burn that does not take is tried again: the arm or go frame may have been spoilt.
UltraSound::Step UltraSound::burnChecked(BringUp& b) {
    for (int attempt = 1;; ++attempt) {
        bool stopped = false;
        if (burn(b.cancel, stopped)) return Step::Done;
        if (stopped) return Step::Cancelled;
        if (!link->isOpen()) return b.fail(UltraSoundErrorCode::LineLost, "line lost: " + devicePath);
        if (attempt == kBurnAttempts)
            return b.fail(UltraSoundErrorCode::BurnFailed,
                          devicePath + ": the chip did not store its settings; power it off and on");
        uslog::line("EEPROM burn not confirmed; burning again", devicePath);
    }
}

bool UltraSound::burnEEPROM() {
    bool stopped = false;
    return burn(nullptr, stopped);
}

bool UltraSound::burn(const std::atomic<bool>* cancel, bool& stopped) {
    if (!link->isOpen()) return burnOk = false;
    const usclock::FineTimers fine;
    regAddr = kBurnRegister;
    regData = kBurnArm;
    sendCommand(usproto::kRegisterWrite);
    // The pauses count on the chip's side of the wire: let the queued bytes (the
    // bring-up's bulk writes are 9 ms of them) leave first.
    link->drain();
    usclock::pause(kBurnArmPause);
    regData = kBurnGo;
    sendCommand(usproto::kRegisterWrite);
    link->drain();
    if (usclock::pauseUnless(kBurnProgramPause, cancel)) {
        stopped = true;
        return burnOk = false;
    }

    link->flush();
    regAddr = kBurnRegister;
    sendCommand(usproto::kRegisterRead);
    if (usclock::pauseUnless(kBurnCheckPause, cancel)) {
        stopped = true;
        return burnOk = false;
    }

    // Read a byte at a time; the register value counts only if the whole reply passes
    // its checks.
    unsigned char reply[usproto::kRegisterReplyLength] = {};
    bool complete = true;
    for (unsigned char& b : reply) complete = serialRead(&b, 1) && complete;
    if (!link->isOpen()) return burnOk = false;  // the line went: told once already
    // A reply that did not come whole may still be on its way.
    if (!complete) inDoubt = true;
    const unsigned char status = complete && usproto::replyIntact(reply) ? reply[1] : 0;
    burnOk = (status & kBurnDoneBit) != 0;
    if (!burnOk) uslog::line("[ERROR] burnEEPROM failed", devicePath);
    return burnOk;
}
