// A sensor's bring-up: the record, the port, the connection test, the upload of its
// settings and the EEPROM burn; and reconnect, which runs it again.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SerialLink.h"
#include "bringup.h"
#include "clock.h"
#include "frames.h"
#include "log.h"
#include "positions.h"
#include "protocol.h"

namespace uscore {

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

}  // namespace

bool Sensor::bringUpOn(const std::string& devName, const ultrasound::Options& options, ultrasound::Error* error) {
    devicePath_ = devName;
    if (devName.empty()) {
        // A caller that meant "the position's own device" names it; an empty name is a mistake.
        const std::string why = "No serial device given for positionID " + std::to_string(position_);
        uslog::line("[ERROR] " + why);
        if (error) *error = ultrasound::Error{ultrasound::ErrorCode::NoDevice, 0, devName, why};
        return false;
    }
    return bringUp(devName.c_str(), &options, error);
}

bool Sensor::reconnect(const ultrasound::Options& options, ultrasound::Error* error) {
    link_->close();
    const std::string path = devicePath_;  // bringUp sets devicePath_ again
    return bringUpOn(path, options, error);
}

// Without options this is the constructor's bring-up, which ends the process on a
// port it cannot open and waits for the chip as long as it takes. With options, a
// failed bring-up releases the port.
bool Sensor::bringUp(const char* devName, const ultrasound::Options* options, ultrasound::Error* error) {
    const char* device = devName != nullptr ? devName : uspos::devicePath(static_cast<unsigned char>(position_));
    BringUp b(options, device != nullptr ? device : "");
    prepareRecord(device);
    const bool up = openPort(device, b) && bringUpLoop(b);
    if (up) return true;
    link_->close();
    if (error) *error = b.error;
    return false;
}

// The port and the settings record; false with the reason when there is no port.
bool Sensor::openPort(const char* device, BringUp& b) {
    if (device == nullptr) {
        // Nothing to talk to: the connection test would wait for ever.
        const std::string why = "No serial device for positionID " + std::to_string(position_);
        uslog::line("[ERROR] " + why);
        if (!b.options) std::exit(-1);
        b.fail(ultrasound::ErrorCode::NoDevice, why);
        return false;
    }
    devicePath_ = device;
    link_->setName(devicePath_);
    OpenFailure why;
    if (!link_->open(device, &why)) {
        if (!b.options) std::exit(-1);
        b.fail(why.code, why.message(devicePath_), why.systemError);
        return false;
    }
    const uslog::AboutDevice about(devicePath_);  // the record's own check names no device
    settings_ = std::make_unique<HardwareSetting>(uspos::profileFor(static_cast<unsigned char>(position_)),
                                                  static_cast<unsigned>(position_));
    if (ownSettings_) settings_->bytes = *ownSettings_;
    return true;
}

// The chip's answer, its settings and the burn; once more from the start when the line
// went after the chip answered, within the time-out.
bool Sensor::bringUpLoop(BringUp& b) {
    const usclock::FineTimers fine;
    for (;;) {
        Step step = testConnection(b);
        if (step == Step::Done && b.verified()) {
            step = configure(b);
        } else if (step == Step::Done) {
            upload();
            if (b.options) step = burnChecked(b);
            else burnEEPROM();  // the constructor's: its result is not examined
        }
        if (step == Step::Cancelled) b.fail(ultrasound::ErrorCode::Cancelled, "bring-up of " + devicePath_ + " cancelled");
        if (step == Step::Cancelled || !b.options || link_->isOpen()) return step == Step::Done;
        // What was written may not have reached the chip: start over once the line is back.
        if (b.expired()) {
            b.fail(ultrasound::ErrorCode::LineLost, "line lost: " + devicePath_);
            return false;
        }
    }
}

// The record as a fresh bring-up starts it, and the lines that come before the port's.
void Sensor::prepareRecord(const char* device) {
    const std::string_view about = device != nullptr ? device : "";
    deviceAddress_ = 0;
    objectCount_ = 1;
    auxParam_ = regAddr_ = regData_ = 0;
    std::fill(std::begin(userData_), std::end(userData_), 0);
    burnOk_ = false;
    inDoubt_ = false;  // a fresh port, flushed; the burn check says if its reply came short

    if (!uspos::accepted(static_cast<unsigned char>(position_))) uslog::line("[ERROR] The positionID of UltraSound should be 0 to 3", about);

    static_assert(sizeof(commandCodes_) == usproto::kNumCommandCodes);
    for (unsigned char k = 0; k < usproto::kNumCommandCodes; ++k) commandCodes_[k] = k;

    if (position_ == 10) uslog::line("ID = 10", about);
}

// Waits for the chip. Nothing empties the port between attempts, so a late reply is
// what the next attempt reads. The constructor's bring-up (and Always) pauses after
// every attempt; a verified one goes on as soon as the chip answers.
Sensor::Step Sensor::testConnection(BringUp& b) {
    const bool pauseAfterAnswer = !b.verified();
    unsigned char reply[usproto::kRegisterReplyLength] = {kConnectionTestFirstByte, 0, 0};
    for (int attempt = 1;; ++attempt) {
        sendBytes(kConnectionTest.bytes.data(), static_cast<int>(kConnectionTest.size));
        readBytes(reply, sizeof reply);
        uslog::line("Test Connection", devicePath_);
        const bool ready = reply[0] == usproto::kDiagReady;
        if (ready && !pauseAfterAnswer) {
            // The answer read may be an earlier attempt's, late: this attempt's may still come.
            inDoubt_ = attempt > 1;
            return Step::Done;
        }
        if (!ready && b.expired()) {
            if (!link_->isOpen()) return b.fail(ultrasound::ErrorCode::LineLost, "line lost: " + devicePath_);
            return b.fail(ultrasound::ErrorCode::NoAnswer, "no chip answered on " + devicePath_ + " within " +
                                                             uslog::seconds(b.options->timeout) + " s");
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
void Sensor::upload() {
    uploadThreshold();
    uploadImage();
}

void Sensor::uploadThreshold() { send(usproto::kThresholdBulkWrite); }

// Everything the EEPROM keeps: the bulk write, the setup register within it, and the
// time-varying gain (the image's first settings bytes again).
void Sensor::uploadImage() {
    send(usproto::kEepromBulkWrite);
    regAddr_ = kSetupRegister;
    regData_ = kSetupValue;
    send(usproto::kRegisterWrite);
    send(usproto::kTvgBulkWrite);
}

// A lost line's path, opened again once it is back; quiet while it is missing.
bool Sensor::reopenLostLine() {
    if (link_->isOpen()) return true;
    struct stat st{};
    if (devicePath_.empty() || stat(devicePath_.c_str(), &st) != 0) return false;
    return link_->open(devicePath_.c_str(), nullptr);
}

// A burn that does not take is tried again: the arm or go frame may have been spoilt.
Sensor::Step Sensor::burnChecked(BringUp& b) {
    for (int attempt = 1;; ++attempt) {
        bool stopped = false;
        if (burn(b.cancel, stopped)) return Step::Done;
        if (stopped) return Step::Cancelled;
        if (!link_->isOpen()) return b.fail(ultrasound::ErrorCode::LineLost, "line lost: " + devicePath_);
        if (attempt == kBurnAttempts)
            return b.fail(ultrasound::ErrorCode::BurnFailed,
                          devicePath_ + ": the chip did not store its settings; power it off and on");
        uslog::line("EEPROM burn not confirmed; burning again", devicePath_);
    }
}

bool Sensor::burnEEPROM() {
    bool stopped = false;
    return burn(nullptr, stopped);
}

bool Sensor::burn(const std::atomic<bool>* cancel, bool& stopped) {
    if (!link_->isOpen()) return burnOk_ = false;
    const usclock::FineTimers fine;
    regAddr_ = kBurnRegister;
    regData_ = kBurnArm;
    send(usproto::kRegisterWrite);
    // The pauses count on the chip's side of the wire: let the queued bytes (the
    // bring-up's bulk writes are 9 ms of them) leave first.
    link_->drain();
    usclock::pause(kBurnArmPause);
    regData_ = kBurnGo;
    send(usproto::kRegisterWrite);
    link_->drain();
    if (usclock::pauseUnless(kBurnProgramPause, cancel)) {
        stopped = true;
        return burnOk_ = false;
    }

    link_->flush();
    regAddr_ = kBurnRegister;
    send(usproto::kRegisterRead);
    if (usclock::pauseUnless(kBurnCheckPause, cancel)) {
        stopped = true;
        return burnOk_ = false;
    }

    // Read a byte at a time; the register value counts only if the whole reply passes
    // its checks.
    unsigned char reply[usproto::kRegisterReplyLength] = {};
    bool complete = true;
    for (unsigned char& b : reply) complete = readBytes(&b, 1) && complete;
    if (!link_->isOpen()) return burnOk_ = false;  // the line went: told once already
    // A reply that did not come whole may still be on its way.
    if (!complete) inDoubt_ = true;
    const unsigned char status = complete && usproto::replyIntact(reply) ? reply[1] : 0;
    burnOk_ = (status & kBurnDoneBit) != 0;
    if (!burnOk_) uslog::line("[ERROR] burnEEPROM failed", devicePath_);
    return burnOk_;
}

}  // namespace uscore
