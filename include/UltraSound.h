// ultraSound SDK: the first interface of the library, kept for the programs written
// against it. New programs use ultrasound/ultrasound.h (ultrasound::Sensor and
// ultrasound::Group): quiet, never ending the process, and free to change inside.
//
// A sensor is brought up by constructing an UltraSound for its position; it then
// measures with measureDistance(). An UltraSoundGroup brings up several sensors and
// measures them in one staggered cycle with getDistance(). These classes print their
// progress and error lines to standard output (or to the handler set with
// ultrasound::Log::setHandler) and end the process (exit status 255) on a serial
// device that cannot be opened and on an invalid preset.
//
// The calls marked deprecated are the extensions 1.0 added to these classes; they
// keep working for every 1.x release, as thin layers over the same core as the
// library's own API.
//
// Calls block on the caller's thread; a sensor or a group must not be used from two
// threads at once.
#pragma once

#if __cplusplus < 201703L
#error "UltraSound.h needs C++17 or later"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ultrasound/ultrasound.h"
#include "ultrasound/version.h"

namespace uscore {  // the library's core; internal
class Sensor;
class Group;
}  // namespace uscore

#define ULTRASOUND_DEPRECATED(use) [[deprecated("use " use " from ultrasound/ultrasound.h")]]

// The version of the library loaded, "MAJOR.MINOR.PATCH": a program built against one
// header can see which library it runs with.
ULTRASOUND_DEPRECATED("ultrasound::version()") ULTRASOUND_API const char* UltraSoundVersion();

// The two compiled-in settings profiles. Position 3 uses Profile1, every other Profile0.
enum class UltraSoundHardware : unsigned char {
    Profile0 = 0,
    Profile1 = 1,
};

// The 57 settings bytes of one sensor, addressed by index:
// 0-22 transducer block (0-6 also the time-varying gain), 23-24 unused, 25-56 threshold block.
struct ULTRASOUND_API HardwareSetting {
    static constexpr std::size_t kSize = 57;
    static constexpr std::size_t kTransducerBlock = 0;  // 23 bytes
    static constexpr std::size_t kFreqByte = 14;        // set from freqPosID, not the profile
    static constexpr std::size_t kThresholdBlock = 25;  // 32 bytes

    // Bytes the profile or freqPosID leaves unset stay 0.
    HardwareSetting(UltraSoundHardware hardwareKind, unsigned int freqPosID);

    unsigned char& operator[](std::size_t i) { return bytes[i]; }
    const unsigned char& operator[](std::size_t i) const { return bytes[i]; }
    const unsigned char* data() const { return bytes.data(); }

    std::array<unsigned char, kSize> bytes{};
};

// Deprecated with the calls that use them, with the same fields and values as their
// ultrasound:: namesakes: UltraSoundStatus, UltraSoundReading, UltraSoundLogLevel,
// UltraSoundLogLine, UltraSoundLog, UltraSoundBurn, UltraSoundErrorCode, UltraSoundError,
// UltraSoundConnectOptions.

// What became of one measurement.
enum class UltraSoundStatus : unsigned char {
    Good,        // a reply below the validity limit (10 m)
    OutOfRange,  // a good reply at or beyond the limit: no object within reach
    NoReply,     // nothing, or too little, within 30 ms
    // A reply that failed its checks (checksum, diagnostic byte), or a repeat of the
    // chip's last result that a second burst did not change: its trigger was lost.
    BadReply,
    LineLost,    // the line is gone (unplugged adapter): reconnect()
};

struct UltraSoundReading {
    double distance = 0.0;  // metres, at the sensor's speed of sound
    UltraSoundStatus status = UltraSoundStatus::NoReply;
    unsigned char preset = 0;  // 1 or 2: the preset whose reply this is; 0 if none
    double echoWidth = 0.0;       // microseconds the echo stayed above its threshold
    unsigned char amplitude = 0;  // the echo's peak, in the chip's own units
    std::chrono::steady_clock::time_point time{};  // when the reply was read
    bool valid() const { return status == UltraSoundStatus::Good; }
    // Whether a reply came with a distance, valid or not (Good or OutOfRange).
    bool measured() const { return status == UltraSoundStatus::Good || status == UltraSoundStatus::OutOfRange; }
};

// The name of a status, for logs and other programs: "good", "out_of_range",
// "no_reply", "bad_reply", "line_lost".
ULTRASOUND_DEPRECATED("ultrasound::statusName()") ULTRASOUND_API const char* UltraSoundStatusName(UltraSoundStatus status);

enum class UltraSoundLogLevel : unsigned char {
    Progress,  // "dev_name: ...", "Test Connection" and the like
    Error,     // the lines that begin "[ERROR] "
};

// One line of the library's, as a handler receives it. The views live for the call.
struct UltraSoundLogLine {
    UltraSoundLogLevel level = UltraSoundLogLevel::Progress;
    // The sensor's device path as given, for every line about one, its bring-up's
    // first lines included; empty if the line is about none.
    std::string_view device;
    std::string_view text;  // the line as printed, without its newline
};

// Where the library's lines go: one call per line, without its newline. Lines from
// several threads never interleave.
class ULTRASOUND_API UltraSoundLog {
public:
    using Sink = std::function<void(std::string_view line)>;
    using Handler = std::function<void(const UltraSoundLogLine& line)>;
    // Either one takes the lines from then on, in place of the other; empty restores
    // standard output.
    ULTRASOUND_DEPRECATED("ultrasound::Log::setHandler") static void setSink(Sink sink);
    ULTRASOUND_DEPRECATED("ultrasound::Log::setHandler") static void setHandler(Handler handler);
};

// What connect() and reconnect() do with the chip's EEPROM.
enum class UltraSoundBurn : unsigned char {
    // Read what the chip holds; write only the blocks that differ, read each one back,
    // and burn the EEPROM only when its image changed. A chip that already holds this
    // sensor's settings comes up in a few milliseconds, with no EEPROM write.
    IfChanged,
    // Exactly the constructor's frames and pauses: every block written, nothing read
    // back, the EEPROM burned each time.
    Always,
};

// Why a bring-up failed, for a program to act on.
enum class UltraSoundErrorCode : unsigned char {
    OpenFailed,        // the device could not be opened (systemError: ENOENT for a missing path)
    InUse,             // another program holds the port
    NotASerialPort,    // /dev/null, a regular file, a pipe
    NoDevice,          // an empty device, or a position with no device of its own
    NoAnswer,          // no chip answered within the time-out
    SettingsRejected,  // the chip did not hold a settings block after four writes
    LineLost,          // the line went away and had not come back at the time-out
    Cancelled,         // the options' cancel flag was set
    BurnFailed,        // the EEPROM burn did not take after three tries
};

// The name of an error code, for logs and other programs: "open_failed", "in_use",
// "not_a_serial_port", "no_device", "no_answer", "settings_rejected", "line_lost",
// "cancelled", "burn_failed".
ULTRASOUND_DEPRECATED("ultrasound::errorCodeName()")
ULTRASOUND_API const char* UltraSoundErrorCodeName(UltraSoundErrorCode code);

struct UltraSoundError {
    UltraSoundErrorCode code = UltraSoundErrorCode::OpenFailed;
    int systemError = 0;  // the errno, where there is one
    std::string device;   // the path exactly as given
    std::string message;  // one line, naming the device
};

// How connect() and reconnect() bring a sensor up.
struct UltraSoundConnectOptions {
    // Bounds the bring-up (the wait for the chip and the settings' reads and writes;
    // a burn adds 1.1 s). std::chrono::milliseconds::max() waits as long as it takes.
    std::chrono::milliseconds timeout{5000};
    UltraSoundBurn burn = UltraSoundBurn::IfChanged;
    // Set from any thread or a signal handler: the bring-up ends within 50 ms with the
    // port released, and the error is Cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // For UltraSoundGroup::connect: a member whose line is lost is brought up again in
    // the background, every `retryEvery`, while the others keep their cycle.
    bool autoReconnect = true;
    std::chrono::milliseconds retryEvery{1000};
    // For UltraSoundGroup::connect: with false, members that fail their first bring-up
    // start away (as if their line had been lost) instead of failing the connect.
    bool requireAll = true;
};

class ULTRASOUND_API UltraSound {
public:
    // A distance is valid strictly below this many metres.
    static constexpr double kValidLimit = ultrasound::kValidLimit;
    // Sound in air: this fast at 0 C, and this much faster per degree.
    static constexpr double kSpeedOfSoundAt0C = ultrasound::kSpeedOfSoundAt0C;            // m/s
    static constexpr double kSpeedOfSoundPerDegree = ultrasound::kSpeedOfSoundPerDegree;  // m/s per degree C
    // The device of a position that has one of its own ("/dev/ttyTHS1" for 0,
    // "/dev/ttyUSB0" for 10); nullptr for any other.
    ULTRASOUND_DEPRECATED("ultrasound::defaultDevice()") static const char* deviceOf(unsigned char positionID);

    // Brings the sensor up on the device of its position: 0 "/dev/ttyTHS1", 10
    // "/dev/ttyUSB0". It prints "dev_name: DEVICE", opens the port (ending the process
    // if it cannot), sends the connection test every 500 ms until the chip answers (for
    // ever if it never does), uploads the position's settings profile and burns the
    // chip's EEPROM (about 1.1 s). Any other position has no device of its own and ends
    // the process.
    explicit UltraSound(unsigned char positionID);
    // The same bring-up, with the profile of positionID, on the device devName.
    UltraSound(unsigned char positionID, const std::string& devName);
    ~UltraSound();  // releases the port, putting its settings back as they were found

    UltraSound(const UltraSound&) = delete;
    UltraSound& operator=(const UltraSound&) = delete;

    // A bring-up that never ends the process: nullptr and the reason on a device that
    // cannot be opened, is busy or is not a serial port, a chip that has not answered
    // within the time-out, or one that does not take its settings.
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::connect")
    static std::unique_ptr<UltraSound> connect(unsigned char positionID, const std::string& devName,
                                               const UltraSoundConnectOptions& options,
                                               UltraSoundError* error = nullptr);
    // The same with the default options but `timeout`, and the reason as its message.
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::connect")
    static std::unique_ptr<UltraSound> connect(unsigned char positionID, const std::string& devName,
                                               std::chrono::milliseconds timeout, std::string* error = nullptr);
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::connect")
    static std::unique_ptr<UltraSound> connect(unsigned char positionID, const std::string& devName,
                                               const UltraSoundConnectOptions& options, std::string* error);
    // measureDistance's wire traffic, with the outcome as a status (ultrasound::Sensor::measure).
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::measure") UltraSoundReading measure();
    // Reopens the device path (a symlink is resolved anew) and reruns the bring-up.
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::reconnect")
    bool reconnect(const UltraSoundConnectOptions& options, UltraSoundError* error = nullptr);
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::reconnect")
    bool reconnect(std::chrono::milliseconds timeout, std::string* error = nullptr);
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::reconnect")
    bool reconnect(const UltraSoundConnectOptions& options, std::string* error);
    // Whether a chip answers on `device` (ultrasound::probe). Prints nothing.
    ULTRASOUND_DEPRECATED("ultrasound::probe")
    static bool probe(const std::string& device, std::chrono::milliseconds timeout, UltraSoundError* error = nullptr);
    // Applies to every distance this sensor reports; default 343 m/s.
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::setSpeedOfSound") void setSpeedOfSound(double metresPerSecond);
    // An air temperature from ultrasound::kMinAirTemperature to kMaxAirTemperature.
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::setAirTemperature") void setAirTemperature(double celsius);
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::speedOfSound") double speedOfSound() const;
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::burned") bool burned() const;
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::connected") bool connected() const;
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::position") unsigned char position() const;
    ULTRASOUND_DEPRECATED("ultrasound::Sensor::device") const std::string& device() const;

    // Opens dev_name as the sensor's port ("dev_name: ..." first); prints the reason and
    // ends the process if it cannot.
    void open_set(const char* dev_name);
    // Kept for the calls that invoke it before each write; the port is set up when it
    // is opened, so this does nothing and returns 0.
    int setPort();
    // Writes sendLen bytes; the count written, or -1 (with an error line) on failure.
    int serialSend(const unsigned char* sendBuf, int sendLen);
    // Reads exactly readLen bytes, waiting up to 30 ms; false (with an error line) on
    // nothing, too little or a lost line.
    bool serialRead(unsigned char* readBuf, int readLen);

    // The checksum (ones' complement of the end-around-carry sum) of the frame of
    // command code `code` (masked to 0-31), computed from the sensor's own fields and
    // settings, as the frame carries them; 0xFF for codes 26-31.
    unsigned char calcChecksum(unsigned char code);
    // Arms and programs the chip's EEPROM with what was uploaded (about 1.1 s) and reads
    // back whether it took.
    bool burnEEPROM();

    // Sends a trigger: preSet 0 is preset 1, 1 is preset 2; any other value prints an
    // error line and ends the process.
    void ultrasonicCmd(int preSet);
    // Only the collection: requests the last trigger's result and stores its distance
    // (metres) in `distance` when a reply came; true if it is below 10 m. A result
    // whose trigger was lost is the one before, which this call cannot tell;
    // measureDistance confirms a repeat.
    bool pullUltrasonicMeasResult(double& distance);
    // Preset 1, then preset 2 if that was not valid, 15 ms from trigger to request;
    // true with the distance (metres) below 10 m.
    bool measureDistance(double& distance);
    // A field of the last reply: 0 the distance in metres, at this sensor's speed of
    // sound; 1 the echo width in microseconds; 2 the echo's peak amplitude.
    double printUltrasonicMeasResult(unsigned char field);
    // The same, with the distance at soundSpeed whole metres a second; any other field
    // prints an error line and gives 0.
    double printUltrasonicMeasResultExt(unsigned char field, int soundSpeed);

private:
    friend class UltraSoundGroup;
    struct Unopened {};
    ULTRASOUND_LOCAL UltraSound(unsigned char positionID, Unopened);
    ULTRASOUND_LOCAL bool bringUpOn(const std::string& devName, const UltraSoundConnectOptions& options,
                                    UltraSoundError* error);

    // The sensor itself, in the library; the bytes after it keep the class the size
    // that programs built against 1.0 allocate.
    std::unique_ptr<uscore::Sensor> core;
    unsigned char reserved[192]{};
};

class ULTRASOUND_API UltraSoundGroup {
public:
    // Takes sensors already brought up; groups made by the constructors start no thread.
    explicit UltraSoundGroup(std::vector<std::unique_ptr<UltraSound>> sensors);
    // Brings the sensors up concurrently, one thread per line (ultrasound::Group::connect).
    ULTRASOUND_DEPRECATED("ultrasound::Group::connect")
    static std::unique_ptr<UltraSoundGroup> connect(std::vector<std::pair<unsigned char, std::string>> sensors,
                                                    const UltraSoundConnectOptions& options,
                                                    UltraSoundError* error = nullptr);
    ULTRASOUND_DEPRECATED("ultrasound::Group::connect")
    static std::unique_ptr<UltraSoundGroup> connect(std::vector<std::pair<unsigned char, std::string>> sensors,
                                                    std::chrono::milliseconds timeout, std::string* error = nullptr);
    ULTRASOUND_DEPRECATED("ultrasound::Group::connect")
    static std::unique_ptr<UltraSoundGroup> connect(std::vector<std::pair<unsigned char, std::string>> sensors,
                                                    const UltraSoundConnectOptions& options, std::string* error);
    // One sensor per position, each brought up by UltraSound(positionID), in order:
    // the bring-ups' times add up. The positions are not checked.
    UltraSoundGroup(std::vector<unsigned char> positionIDs);
    // Keeps brace lists such as UltraSoundGroup({0}) or ({0, 10}) unambiguous.
    UltraSoundGroup(std::initializer_list<unsigned char> positionIDs);
    // One sensor per (position, device) pair, brought up in order.
    UltraSoundGroup(std::vector<std::pair<unsigned char, std::string>> sensors);
    ~UltraSoundGroup();

    UltraSoundGroup(const UltraSoundGroup&) = delete;
    UltraSoundGroup& operator=(const UltraSoundGroup&) = delete;

    // One measurement cycle: every sensor triggered with preset 1, 1 ms apart; 6 ms;
    // each result collected; those not valid triggered with preset 2, 1 ms apart; 15
    // ms; collected again. A distance per sensor (metres), in the order given; a sensor
    // whose replies were lost keeps its earlier value: see getValid().
    std::vector<double> getDistance();
    // Whether each sensor's last collection succeeded (a reading below 10 m).
    std::vector<bool> getValid() const;
    // getDistance's wire traffic, with a reading per sensor (ultrasound::Group::measure).
    ULTRASOUND_DEPRECATED("ultrasound::Group::measure") std::vector<UltraSoundReading> measure();
    ULTRASOUND_DEPRECATED("ultrasound::Group::size") std::size_t size() const;
    // A member; while it is away() it belongs to its reconnection and must not be used.
    ULTRASOUND_DEPRECATED("ultrasound::Group::sensor") UltraSound& sensor(std::size_t i);
    // Every member's; an away member's applies when it is back.
    ULTRASOUND_DEPRECATED("ultrasound::Group::setAirTemperature") void setAirTemperature(double celsius);
    ULTRASOUND_DEPRECATED("ultrasound::Group::setAutoReconnect")
    void setAutoReconnect(bool on, std::chrono::milliseconds retryEvery = std::chrono::milliseconds(1000));
    ULTRASOUND_DEPRECATED("ultrasound::Group::setReconnection")
    void setAutoReconnect(const UltraSoundConnectOptions& options);
    ULTRASOUND_DEPRECATED("ultrasound::Group::away") bool away(std::size_t i) const;
    // Code OpenFailed with an empty message when the member is not away.
    ULTRASOUND_DEPRECATED("ultrasound::Group::awayReason") UltraSoundError awayReason(std::size_t i) const;

private:
    ULTRASOUND_LOCAL UltraSoundGroup();
    ULTRASOUND_LOCAL void adopt(std::vector<std::unique_ptr<UltraSound>> members);
    ULTRASOUND_LOCAL std::vector<uscore::Sensor*> memberCores() const;

    std::vector<std::unique_ptr<UltraSound>> sensors;
    // The group itself, in the library, over the sensors' cores; the bytes after it
    // keep the class the size that programs built against 1.0 allocate.
    std::unique_ptr<uscore::Group> core;
    unsigned char reserved[64]{};
};
