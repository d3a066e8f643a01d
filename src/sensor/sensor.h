// One sensor: its record, its port, and everything done with them. Both public
// interfaces (ultrasound::Sensor and the older UltraSound) are thin layers over it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UltraSound.h"
#include "clock.h"
#include "protocol.h"
#include "ultrasound/ultrasound.h"

class SerialLink;
struct LinkResult;

namespace uscore {

class Sensor {
public:
    // Unopened: a bring-up opens it.
    explicit Sensor(int position);
    ~Sensor();  // the link puts the port back
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // ---- Bring-up (bringup.cpp, verify.cpp)
    // Without options this is the constructor's bring-up, which ends the process on a
    // port it cannot open and waits for the chip as long as it takes; `device` nullptr
    // is the position's own. With options it gives up at their time-out or cancel.
    bool bringUp(const char* device, const ultrasound::Options* options, ultrasound::Error* error);
    // connect()'s bring-up; the path is kept for reconnect() even when it fails.
    bool bringUpOn(const std::string& device, const ultrasound::Options& options, ultrasound::Error* error);
    // Reopens the device path (a symlink is resolved anew) and reruns the bring-up.
    bool reconnect(const ultrasound::Options& options, ultrasound::Error* error);
    // The EEPROM burn alone, as the constructor runs it; its result is not examined there.
    bool burnEEPROM();

    // ---- Settings (sensor.cpp)
    using SettingBytes = std::array<unsigned char, usproto::kSettingsLength>;
    // Settings of the caller's own, uploaded by every bring-up from now on in place of
    // the position's profile.
    void useSettings(const SettingBytes& bytes) { ownSettings_ = bytes; }
    // What a bring-up uploads: the caller's settings, or the position's profile.
    const SettingBytes& settingBytes() const;
    // How long the chip listens after a burst of `preset` (1 or 2), and how long
    // measure() waits before it asks for the result.
    usclock::Nanos listening(int preset) const;
    usclock::Nanos echoPause(int preset) const;
    // How far measure() hears, at the sensor's speed of sound.
    ultrasound::Reach reach() const;

    // ---- Measuring (measure.cpp)
    // Preset 1, preset 2 if that was not good, and the confirmation of a repeat.
    // `distance`: where a reply's distance is kept (Good or OutOfRange), or nullptr.
    ultrasound::Reading measure(double* distance);
    // The result of the last trigger, alone. `fresh`: whether the reply proves a burst
    // since the last result read.
    ultrasound::Reading collect(double* distance, bool* fresh = nullptr);
    void trigger(int preset);  // 1 or 2
    // The fields of the last reply: metres at `metresPerSecond`, echo width in us, amplitude.
    double decodeDistance(double metresPerSecond) const;
    double echoWidthUs() const;
    int amplitude() const;

    // ---- The line (exchange.cpp)
    // The console line and the count written, or -1.
    int sendBytes(const unsigned char* bytes, int len);
    bool readBytes(unsigned char* buf, int len);
    // Opens `device` as the port; ends the process if it cannot.
    void openOrExit(const char* device);
    // The checksum of `code`'s frame from the record's fields, its input left in the
    // record's checksum scratch.
    unsigned char checksumOf(unsigned char code);

    // ---- State (sensor.cpp)
    bool setSpeedOfSound(double metresPerSecond);  // false, and a line, unless finite and positive
    bool setAirTemperature(double celsius);        // false, and a line, unless a valid air temperature
    double speedOfSound() const { return soundSpeed_; }
    bool burned() const { return burnOk_; }
    bool connected() const;
    int position() const { return position_; }
    const std::string& device() const { return devicePath_; }

    struct Measurement;  // one reading's bursts; shared with the group's cycle

private:
    struct BringUp;       // one bring-up's bounds, and why it failed
    struct Verification;  // a verified bring-up's reads and writes
    enum class Step : unsigned char { Done, Cancelled, Failed };
    // What we know of the result the chip holds, which a result request returns until
    // the next burst: a lost trigger shows only as a repeat of it.
    enum class Held : unsigned char {
        Nothing,  // nothing read since the bring-up
        Known,    // heldResult_
        Unknown,  // a result request went wrong: the chip may hold one we never saw
    };

    // bringup.cpp
    bool openPort(const char* device, BringUp& b);
    bool bringUpLoop(BringUp& b);
    void prepareRecord(const char* device);
    Step testConnection(BringUp& b);
    void upload();
    void uploadThreshold();
    void uploadImage();
    bool reopenLostLine();
    bool burn(const std::atomic<bool>* cancel, bool& stopped);
    Step burnChecked(BringUp& b);
    // verify.cpp
    Step configure(BringUp& b);
    Step readBlock(BringUp& b, unsigned char code, unsigned char* block);
    void restoreImage(const unsigned char* image);
    void learnHeldResult();
    // exchange.cpp
    usproto::Fields fields() const;
    void send(unsigned char entry);  // the frame of commandCodes_[entry], built by the protocol core
    bool ask(unsigned char code, unsigned char* reply, std::size_t len);
    bool resynchronise(LinkResult& failure);
    LinkResult requestResult();
    // measure.cpp
    void noteHeldResult(bool read, bool* fresh);

    // The record: position, settings, reply buffer and the values frames carry.
    std::unique_ptr<SerialLink> link_;  // the port; never null
    int position_;
    std::unique_ptr<HardwareSetting> settings_;
    unsigned char measResult_[37]{};
    std::uint8_t deviceAddress_ = 0;
    unsigned char checksumScratch_[usproto::kScratchLength]{};
    std::uint8_t objectCount_ = 1;
    std::uint8_t auxParam_ = 0;
    std::uint8_t regAddr_ = 0;
    std::uint8_t regData_ = 0;
    unsigned char commandCodes_[usproto::kNumCommandCodes]{};
    unsigned char userData_[usproto::kUserDataLength]{};

    SettingBytes profile_;  // the position's
    std::optional<SettingBytes> ownSettings_;
    std::string devicePath_;  // as given: a symlink is resolved anew at each open
    double soundSpeed_ = ultrasound::kDefaultSpeedOfSound;
    bool burnOk_ = false;
    int lastPreset_ = 0;    // 1 or 2: the last trigger's preset
    std::chrono::steady_clock::time_point triggeredAt_{};  // and when it was sent
    bool inDoubt_ = false;  // an exchange went wrong: an old reply may still come
    // Time of flight, echo width and amplitude of the last result read.
    unsigned char heldResult_[4]{};
    Held held_ = Held::Nothing;
};

// Whether `celsius` is an air temperature to take; if not, an error line about `device`.
bool acceptAirTemperature(double celsius, std::string_view device);

// Whether a chip answers on `device`: the connection test alone (probe.cpp).
bool probe(const std::string& device, std::chrono::milliseconds timeout, ultrasound::Error* error);

}  // namespace uscore
