// ultraSound SDK: driver for ultrasonic distance sensors on serial ports.
//
// A sensor is brought up by constructing an UltraSound for its position; it then
// measures with measureDistance(). An UltraSoundGroup brings up several sensors and
// measures them in one staggered cycle with getDistance().
//
// For a robot's main program there is a second way in that never ends the process:
// UltraSound::connect() and UltraSoundGroup::connect() give up after a time-out, and
// measure() returns an UltraSoundReading with a status. After an unplug, reconnect().
//
// Calls block on the caller's thread; a sensor or a group must not be used from two
// threads at once. Progress and error lines go to standard output, or to the sink
// or handler set with UltraSoundLog.
#pragma once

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

class SerialLink;  // the port under a sensor; internal

#define ULTRASOUND_API __attribute__((visibility("default")))
#define ULTRASOUND_LOCAL __attribute__((visibility("hidden")))

// The SDK's version. The build takes its version from these lines.
#define ULTRASOUND_VERSION_MAJOR 1
#define ULTRASOUND_VERSION_MINOR 0
#define ULTRASOUND_VERSION_PATCH 0

// The version of the library loaded, "MAJOR.MINOR.PATCH": a program built against one
// header can see which library it runs with.
ULTRASOUND_API const char* UltraSoundVersion();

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
    double echoWidth = 0.0;    // as printUltrasonicMeasResult(1)
    unsigned char amplitude = 0;  // as printUltrasonicMeasResult(2)
    std::chrono::steady_clock::time_point time{};  // when the reply was read
    bool valid() const { return status == UltraSoundStatus::Good; }
    // Whether a reply came with a distance, valid or not (Good or OutOfRange).
    bool measured() const { return status == UltraSoundStatus::Good || status == UltraSoundStatus::OutOfRange; }
};

// The name of a status, for logs and other programs: "good", "out_of_range",
// "no_reply", "bad_reply", "line_lost".
ULTRASOUND_API const char* UltraSoundStatusName(UltraSoundStatus status);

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
    static void setSink(Sink sink);
    static void setHandler(Handler handler);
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
    static constexpr double kValidLimit = 10.0;
    // Sound in air: this fast at 0 C, and this much faster per degree.
    static constexpr double kSpeedOfSoundAt0C = 331.3;       // m/s
    static constexpr double kSpeedOfSoundPerDegree = 0.606;  // m/s per degree C
    // The device of a position that has one of its own ("/dev/ttyTHS1" for 0,
    // "/dev/ttyUSB0" for 10); nullptr for any other.
    static const char* deviceOf(unsigned char positionID);

    // Brings the sensor up on the device of its position: 0 "/dev/ttyTHS1", 10 "/dev/ttyUSB0".
    // Any other position has no device of its own and ends the process.
    explicit UltraSound(unsigned char positionID);
    // The same bring-up, with the profile of positionID, on the device devName.
    UltraSound(unsigned char positionID, const std::string& devName);
    ~UltraSound();

    UltraSound(const UltraSound&) = delete;
    UltraSound& operator=(const UltraSound&) = delete;

    // A bring-up that never ends the process: a device that cannot be opened, is busy or
    // is not a serial port, a chip that has not answered within the time-out, or one
    // that does not take its settings, gives nullptr and the reason. By default the
    // settings are read back and the EEPROM burned only when it would change (see
    // UltraSoundBurn). A line lost meanwhile is opened again from its path when it is back.
    static std::unique_ptr<UltraSound> connect(unsigned char positionID, const std::string& devName,
                                               const UltraSoundConnectOptions& options,
                                               UltraSoundError* error = nullptr);
    // The same with the default options but `timeout`, and the reason as its message.
    static std::unique_ptr<UltraSound> connect(unsigned char positionID, const std::string& devName,
                                               std::chrono::milliseconds timeout, std::string* error = nullptr);
    static std::unique_ptr<UltraSound> connect(unsigned char positionID, const std::string& devName,
                                               const UltraSoundConnectOptions& options, std::string* error);
    // measureDistance's wire traffic, with the outcome as a status. The chip keeps its
    // last result, so a trigger lost on the wire shows as a repeat of it: a reading that
    // would be good but repeats it is confirmed by a second burst of the same preset, and
    // is BadReply if that burst does not change it (measureDistance does the same).
    UltraSoundReading measure();
    // Reopens the device path (a symlink is resolved anew) and reruns the bring-up.
    bool reconnect(const UltraSoundConnectOptions& options, UltraSoundError* error = nullptr);
    bool reconnect(std::chrono::milliseconds timeout, std::string* error = nullptr);
    bool reconnect(const UltraSoundConnectOptions& options, std::string* error);
    // Whether a chip answers on `device`: the connection test alone (the 4-byte register
    // read a bring-up starts with; nothing uploaded, nothing burned), its reply awaited
    // up to `timeout` (at least 30 ms). A port another program holds is not written to.
    // The port is left as found. On false, `error->code` is InUse, NotASerialPort,
    // OpenFailed, NoAnswer, LineLost or NoDevice (an empty name). Prints nothing.
    static bool probe(const std::string& device, std::chrono::milliseconds timeout, UltraSoundError* error = nullptr);
    // Applies to every distance this sensor reports; default 343 m/s.
    void setSpeedOfSound(double metresPerSecond);
    void setAirTemperature(double celsius);  // kSpeedOfSoundAt0C + kSpeedOfSoundPerDegree x C
    double speedOfSound() const;
    // Whether the chip's EEPROM holds this sensor's settings: burned by the last
    // bring-up, or found there.
    bool burned() const;
    // Whether the port is open; false once the line was lost, until reconnect().
    bool connected() const;
    unsigned char position() const;
    const std::string& device() const;

    // Serial link.
    void open_set(const char* dev_name);
    int setPort();
    int serialSend(const unsigned char* sendBuf, int sendLen);
    bool serialRead(unsigned char* readBuf, int readLen);

    unsigned char calcChecksum(unsigned char code);
    bool burnEEPROM();

    // Measurement: preSet 0 is preset 1, 1 is preset 2; any other value ends the process.
    void ultrasonicCmd(int preSet);
    // Only the collection: a result whose trigger was lost is the one before, which it
    // cannot tell; measureDistance and measure() confirm a repeat.
    bool pullUltrasonicMeasResult(double& distance);
    bool measureDistance(double& distance);
    // Field 0: distance in metres; 1: echo width x 16; 2: echo amplitude.
    double printUltrasonicMeasResult(unsigned char field);
    double printUltrasonicMeasResultExt(unsigned char field, int soundSpeed);

private:
    friend class UltraSoundGroup;

    struct Unopened {};
    // What a step of the bring-up came to.
    enum class Step : unsigned char { Done, Cancelled, Failed };
    struct BringUp;      // one bring-up's bounds, and why it failed
    struct Measurement;  // one reading's bursts: preset 1, preset 2, and the confirmation of a repeat
    // What we know of the result the chip holds, which a result request returns until
    // the next burst: a lost trigger shows only as a repeat of it.
    enum class Held : unsigned char {
        Nothing,  // nothing read since the bring-up
        Known,    // heldResult
        Unknown,  // a result request went wrong: the chip may hold one we never saw
    };
    ULTRASOUND_LOCAL UltraSound(unsigned char positionID, Unopened);
    // The bring-up; with options it gives up at their time-out or cancel and returns
    // false with the reason instead of ending the process.
    ULTRASOUND_LOCAL bool bringUp(const char* devName, const UltraSoundConnectOptions* options, UltraSoundError* error);
    // connect()'s bring-up on this record; the path is kept for reconnect() even when it fails.
    ULTRASOUND_LOCAL bool bringUpOn(const std::string& devName, const UltraSoundConnectOptions& options,
                                    UltraSoundError* error);
    ULTRASOUND_LOCAL void prepareRecord(const char* device);
    ULTRASOUND_LOCAL Step testConnection(BringUp& b);
    ULTRASOUND_LOCAL void upload();
    ULTRASOUND_LOCAL void uploadThreshold();
    ULTRASOUND_LOCAL void uploadImage();
    ULTRASOUND_LOCAL Step configure(BringUp& b);
    ULTRASOUND_LOCAL Step readBlock(BringUp& b, unsigned char code, unsigned char* block);
    ULTRASOUND_LOCAL bool reopenLostLine();
    ULTRASOUND_LOCAL bool burn(const std::atomic<bool>* cancel, bool& stopped);
    ULTRASOUND_LOCAL Step burnChecked(BringUp& b);
    ULTRASOUND_LOCAL void sendCommand(unsigned char entry);
    // `fresh`: whether the reply proves a burst since the last result read.
    ULTRASOUND_LOCAL UltraSoundReading collect(double* distance, bool* fresh = nullptr);
    ULTRASOUND_LOCAL void noteHeldResult(bool read, bool* fresh);
    ULTRASOUND_LOCAL void learnHeldResult();
    ULTRASOUND_LOCAL void restoreImage(const unsigned char* image);
    ULTRASOUND_LOCAL bool ask(unsigned char code, unsigned char* reply, std::size_t len);
    ULTRASOUND_LOCAL UltraSoundReading measureInto(double* distance);
    ULTRASOUND_LOCAL double decodeDistance(double metresPerSecond) const;

    std::unique_ptr<SerialLink> link;  // the port; never null
    unsigned char positionID;
    std::unique_ptr<HardwareSetting> hardwareSetting;
    unsigned char measResult[37]{};
    unsigned char syncByte = 0x55;
    unsigned char deviceAddress = 0;
    unsigned char checksumScratch[44]{};
    unsigned char objectCount = 1;
    unsigned char auxParam = 0;
    unsigned char regAddr = 0;
    unsigned char regData = 0;
    unsigned char commandCodes[17]{};
    unsigned char userData[20]{};

    std::string devicePath;        // as given: a symlink is resolved anew at each open
    double soundSpeed;             // m/s; 343 unless the caller sets it
    bool burnOk = false;
    unsigned char lastPreset = 0;  // 1 or 2: the last trigger's preset
    bool inDoubt = false;          // an exchange went wrong: an old reply may still come
    // In what was padding, so the class keeps its size: time of flight, echo width and
    // amplitude of the last result read.
    unsigned char heldResult[4]{};
    Held held = Held::Nothing;
};

class ULTRASOUND_API UltraSoundGroup {
public:
    // Takes sensors already brought up (by UltraSound::connect, say); see setAutoReconnect.
    explicit UltraSoundGroup(std::vector<std::unique_ptr<UltraSound>> sensors);
    // Brings the sensors up concurrently, one thread per line, so a group is up in
    // about the time of one sensor. If any fails (and options.requireAll), the others
    // are released and nullptr is returned with the failing sensor's error, its message
    // naming the sensor's position. With options.autoReconnect (the default) the group
    // brings lost members back in the background: see away().
    static std::unique_ptr<UltraSoundGroup> connect(std::vector<std::pair<unsigned char, std::string>> sensors,
                                                    const UltraSoundConnectOptions& options,
                                                    UltraSoundError* error = nullptr);
    static std::unique_ptr<UltraSoundGroup> connect(std::vector<std::pair<unsigned char, std::string>> sensors,
                                                    std::chrono::milliseconds timeout, std::string* error = nullptr);
    static std::unique_ptr<UltraSoundGroup> connect(std::vector<std::pair<unsigned char, std::string>> sensors,
                                                    const UltraSoundConnectOptions& options, std::string* error);
    // One sensor per position, each on its position's device, brought up in order.
    UltraSoundGroup(std::vector<unsigned char> positionIDs);
    // Keeps brace lists such as UltraSoundGroup({0}) or ({0, 10}) unambiguous.
    UltraSoundGroup(std::initializer_list<unsigned char> positionIDs);
    // One sensor per (position, device) pair, brought up in order.
    UltraSoundGroup(std::vector<std::pair<unsigned char, std::string>> sensors);
    ~UltraSoundGroup();

    UltraSoundGroup(const UltraSoundGroup&) = delete;
    UltraSoundGroup& operator=(const UltraSoundGroup&) = delete;

    // One measurement cycle; a distance per sensor, in the order given. A sensor whose
    // replies were lost keeps its earlier value: see getValid().
    std::vector<double> getDistance();
    // Whether each sensor's last collection succeeded (a reading below 10 m).
    std::vector<bool> getValid() const;
    // getDistance's wire traffic, with a reading per sensor: preset 2's outcome where
    // preset 1 was not Good.
    std::vector<UltraSoundReading> measure();
    std::size_t size() const;
    // A member; while it is away() it belongs to its reconnection and must not be used.
    UltraSound& sensor(std::size_t i);
    void setAirTemperature(double celsius);  // an away member's applies when it is back

    // With `on`, a member whose line is lost (a LineLost reading) is taken out of the
    // cycle and brought up again on a thread of its own, every `retryEvery`, with the
    // verified bring-up; its readings are LineLost meanwhile and measure() never waits
    // for it. It rejoins at the start of the cycle after it is back, with its speed of
    // sound. Off (the default for groups made by the constructors, which start no
    // thread) ends any reconnection under way.
    void setAutoReconnect(bool on, std::chrono::milliseconds retryEvery = std::chrono::milliseconds(1000));
    // The same from options: autoReconnect, retryEvery, and the timeout and burn of each
    // attempt. A change ends the attempts under way; their members are tried anew.
    void setAutoReconnect(const UltraSoundConnectOptions& options);
    // Whether member i is away: lost, or never up, and being brought up in the background.
    // It is false again as soon as the member is back, before it rejoins the cycle.
    bool away(std::size_t i) const;
    // Why member i is away: the last attempt's error ("line lost: DEV" before the
    // first); code OpenFailed with an empty message when it is not away.
    UltraSoundError awayReason(std::size_t i) const;

private:
    struct Reconnection;  // the members' background bring-ups
    ULTRASOUND_LOCAL UltraSoundGroup();
    ULTRASOUND_LOCAL std::vector<UltraSoundReading> cycle();
    ULTRASOUND_LOCAL void takeBack();
    ULTRASOUND_LOCAL void sendAway(std::size_t i, const UltraSoundError& why);

    std::vector<std::unique_ptr<UltraSound>> sensors;
    std::vector<double> distances;
    std::vector<bool> valid;
    std::unique_ptr<Reconnection> reconnection;  // null: no member is ever taken out
};
