// ultraSound SDK: ultrasonic distance sensors on serial ports.
//
// ultrasound::Sensor::connect() brings one sensor up (opens its port, waits for its chip,
// uploads its settings, stores them in the chip's EEPROM when they changed) and
// Sensor::measure() takes one reading. ultrasound::Group brings several up at once and
// measures them in one staggered cycle, riding out a member whose adapter is unplugged.
//
// Nothing in this API ends the process, throws, or writes to standard output or error:
// failures come back as an Error or a Reading's Status, and the library's progress and
// error lines go to the handler set with Log::setHandler, or nowhere.
//
// Threads: every call blocks on the caller's thread until its frames are written, its
// pauses slept and its replies read or timed out. A Sensor or a Group must not be used
// from two threads at once; different sensors and groups may be. The free functions and
// Log::setHandler may be called from any thread.
#pragma once

#if __cplusplus < 201703L
#error "ultrasound.h needs C++17 or later"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ultrasound/version.h"

namespace ultrasound {

// The version of the library loaded, "MAJOR.MINOR.PATCH".
ULTRASOUND_API const char* version();

// ---- Physics and fixed facts -------------------------------------------------------

// A distance is valid strictly below this many metres; one at or beyond is OutOfRange.
inline constexpr double kValidLimit = 10.0;
// The speed of sound every sensor starts with: dry air at about 20 C.
inline constexpr double kDefaultSpeedOfSound = 343.0;  // m/s
// Sound in air: this fast at 0 C, and this much faster per degree.
inline constexpr double kSpeedOfSoundAt0C = 331.3;       // m/s
inline constexpr double kSpeedOfSoundPerDegree = 0.606;  // m/s per degree C
// The air temperatures a robot's sensor is taken to work in (the industrial range of
// electronics). Outside it a temperature is refused: it is a bad input, not weather.
inline constexpr double kMinAirTemperature = -40.0;  // C
inline constexpr double kMaxAirTemperature = 85.0;   // C
// Whether `celsius` is an air temperature this library accepts (false for NaN).
constexpr bool validAirTemperature(double celsius) {
    return celsius >= kMinAirTemperature && celsius <= kMaxAirTemperature;
}
// Whether `metresPerSecond` can be a speed of sound: finite and positive.
constexpr bool validSpeedOfSound(double metresPerSecond) {
    return metresPerSecond > 0 && metresPerSecond < std::numeric_limits<double>::infinity();  // NaN: false
}
// The speed of sound in air at `celsius`, in m/s.
constexpr double speedOfSoundAt(double celsius) { return kSpeedOfSoundAt0C + kSpeedOfSoundPerDegree * celsius; }
// The air temperature at which sound has `metresPerSecond`: the inverse of speedOfSoundAt.
constexpr double airTemperatureFor(double metresPerSecond) {
    return (metresPerSecond - kSpeedOfSoundAt0C) / kSpeedOfSoundPerDegree;
}
// How long the library waits for each reply of a chip.
inline constexpr std::chrono::milliseconds kReplyWait{30};

// The sensor positions the library has settings for, and the device each one uses when
// it has one of its own: 0 "/dev/ttyTHS1" (a serial port of the board) and 10
// "/dev/ttyUSB0" (a USB serial adapter); 1, 2 and 3 have none.
struct Position {
    int position = 0;
    const char* device = nullptr;  // nullptr: no device of its own
};
ULTRASOUND_API std::vector<Position> positions();
// The device of `position`; empty when it has none, or is not a position.
ULTRASOUND_API std::string defaultDevice(int position);

// ---- Settings and reach ------------------------------------------------------------

// The 57 settings bytes a bring-up uploads to a sensor's chip: bytes 0-22 its transducer
// and receiver settings (0-6 the time-varying gain, 14 the listening times), 23-24 not
// sent, 25-56 the echo thresholds. Every position has its own compiled-in settings
// (settingsFor); settings of one's own are for another transducer or a longer listening
// time, and are uploaded with Sensor::connectWith or Group::connectWith.
struct Settings {
    static constexpr std::size_t kSize = 57;
    // How long the chip listens after a burst: bits 7-4 for preset 1, bits 3-0 for preset 2.
    static constexpr std::size_t kListeningByte = 14;
    std::array<std::uint8_t, kSize> bytes{};
};
// The compiled-in settings of `position`; nothing if it has none.
ULTRASOUND_API std::optional<Settings> settingsFor(int position);
// Settings from text: 57 bytes in hexadecimal ("42" or "0x42"), apart by spaces, commas or
// line ends; "#" starts a comment to the end of its line. Nothing if the text is not that,
// and in *error one line naming what is wrong (a byte's number and its text, or the count).
ULTRASOUND_API std::optional<Settings> parseSettings(std::string_view text, std::string* error = nullptr);
// How long the chip listens for an echo after a burst of `preset` (1 or 2) with `settings`:
// 4.096 ms * (n + 1), n from the listening byte; zero for any other preset. An echo back
// later is not heard: the chip then answers "no echo".
ULTRASOUND_API std::chrono::microseconds listeningTime(const Settings& settings, int preset);
// The farthest object whose echo is back `time` after the burst, in metres: sound goes
// there and back.
constexpr double reachWithin(std::chrono::nanoseconds time, double metresPerSecond = kDefaultSpeedOfSound) {
    return metresPerSecond * static_cast<double>(time.count()) * 1e-9 / 2.0;
}

// How far a sensor hears, in metres, with each preset: the farthest object whose echo the
// chip still listens for and the call still waits for. It informs: a reading from farther
// (a chip that hears more than its settings say) still gives its distance.
struct Reach {
    double preset1 = 0.0;
    double preset2 = 0.0;
    // The farther of the two: beyond it a reading of "no echo" says nothing.
    double farthest() const { return preset1 > preset2 ? preset1 : preset2; }
};

// ---- Readings ------------------------------------------------------------------------

// What became of one reading.
enum class Status : unsigned char {
    Good,        // a reply with a distance below kValidLimit
    OutOfRange,  // an echo heard at kValidLimit or beyond
    NoReply,     // nothing, or too little, within kReplyWait
    // A reply that failed its checks (checksum, diagnostic byte), or a repeat of the
    // chip's last result that a second burst did not change: its trigger was lost.
    BadReply,
    LineLost,    // the line is gone (an unplugged adapter): see Sensor::reconnect()
    // The chip answered and heard no echo within its listening time: nothing within the
    // sensor's reach() (and nothing known beyond it).
    NoEcho,
};
// Every status, in order: for tables and counters.
inline constexpr Status kStatuses[] = {Status::Good,     Status::OutOfRange, Status::NoReply,
                                       Status::BadReply, Status::LineLost,   Status::NoEcho};
// "good", "out_of_range", "no_reply", "bad_reply", "line_lost", "no_echo"; "unknown" for others.
ULTRASOUND_API const char* statusName(Status status);

struct Reading {
    // Metres, one way, at the sensor's speed of sound; set for Good and OutOfRange, 0 else
    // (NoEcho too: nothing was heard).
    double distance = 0.0;
    Status status = Status::NoReply;
    int preset = 0;            // 1 or 2: the preset whose reply this is; 0 if none came
    double echoWidthUs = 0.0;  // how long the echo stayed above its threshold, in microseconds
    int amplitude = 0;         // the echo's peak, 0-255, in the chip's own units
    // When the burst of `preset` was sent (steady clock); zero if no reply came. For a
    // reading confirmed by a second burst, the second's.
    std::chrono::steady_clock::time_point triggered{};
    // When the sound met the object: `triggered` plus half the time of flight; zero unless
    // Good. The moment the distance is true of, for stamping it.
    std::chrono::steady_clock::time_point heard{};
    std::chrono::steady_clock::time_point time{};  // when the reply was read
    bool valid() const { return status == Status::Good; }
    // Whether a reply came with a distance, valid or not (Good or OutOfRange).
    bool measured() const { return status == Status::Good || status == Status::OutOfRange; }
};

// ---- Errors and options --------------------------------------------------------------

// Why a call failed, for a program to act on.
enum class ErrorCode : unsigned char {
    OpenFailed,        // the device could not be opened (systemError: ENOENT for a missing path)
    InUse,             // another program holds the port
    NotASerialPort,    // /dev/null, a regular file, a pipe
    NoDevice,          // an empty device
    NoAnswer,          // no chip answered within the time-out
    SettingsRejected,  // the chip did not hold a settings block after four writes
    LineLost,          // the line went away and had not come back at the time-out
    Cancelled,         // the options' cancel flag was set
    BurnFailed,        // the EEPROM burn did not take after three tries
    BadArgument,       // a value the call cannot take: a position with no settings, say
};
// Every error code, in order: for tables and bindings.
inline constexpr ErrorCode kErrorCodes[] = {ErrorCode::OpenFailed,     ErrorCode::InUse,    ErrorCode::NotASerialPort,
                                            ErrorCode::NoDevice,       ErrorCode::NoAnswer, ErrorCode::SettingsRejected,
                                            ErrorCode::LineLost,       ErrorCode::Cancelled, ErrorCode::BurnFailed,
                                            ErrorCode::BadArgument};
// "open_failed", "in_use", "not_a_serial_port", "no_device", "no_answer",
// "settings_rejected", "line_lost", "cancelled", "burn_failed", "bad_argument".
ULTRASOUND_API const char* errorCodeName(ErrorCode code);

struct Error {
    ErrorCode code = ErrorCode::OpenFailed;
    int systemError = 0;  // the errno, where there is one
    std::string device;   // the path exactly as given
    std::string message;  // one line, naming the device (or the argument)
};

// What a bring-up does with the chip's EEPROM.
enum class Burn : unsigned char {
    // Read what the chip holds; write only the blocks that differ, read each one back,
    // and burn the EEPROM only when its image changed. A chip that already holds this
    // sensor's settings comes up in a few milliseconds, with no EEPROM write.
    IfChanged,
    // Every block written, nothing read back, the EEPROM burned each time (1.1 s).
    Always,
};

// How Sensor::connect(), Sensor::reconnect() and Group::connect() bring sensors up.
struct Options {
    // Bounds the bring-up (the wait for the chip and the settings' reads and writes;
    // a burn adds 1.1 s). std::chrono::milliseconds::max() waits as long as it takes.
    std::chrono::milliseconds timeout{5000};
    Burn burn = Burn::IfChanged;
    // Set from any thread or a signal handler: the bring-up ends within 50 ms with the
    // port released, and the error is Cancelled. Must outlive the call.
    const std::atomic<bool>* cancel = nullptr;
    // Groups only: a member whose line is lost is brought up again in the background,
    // every `retryEvery`, while the others keep their cycle.
    bool autoReconnect = true;
    std::chrono::milliseconds retryEvery{1000};
    // Groups only: with false, members that fail their first bring-up start away (as if
    // their line had been lost) instead of failing the connect.
    bool requireAll = true;
};

// ---- Log -----------------------------------------------------------------------------

enum class LogLevel : unsigned char {
    Progress,  // "dev_name: ...", "Test Connection" and the like
    Error,     // the lines that begin "[ERROR] "
};

// One line of the library's, as a handler receives it. The views live for the call.
struct LogLine {
    LogLevel level = LogLevel::Progress;
    // The sensor's device path as given, for every line about one; empty if about none.
    std::string_view device;
    std::string_view text;  // the line, without its newline; control characters escaped
};

class ULTRASOUND_API Log {
public:
    using Handler = std::function<void(const LogLine& line)>;
    // Every line of the library's from then on, one call per line; calls never overlap.
    // The handler runs on the thread that made the line (a group's bring-up and
    // reconnection threads too) and must not call back into the library. Empty: lines
    // of this API go nowhere. The same handler takes the lines of UltraSound.h's classes,
    // which otherwise go to standard output.
    static void setHandler(Handler handler);
};

// ---- One sensor ----------------------------------------------------------------------

// Whether a chip answers on `device`: the connection test alone (a 4-byte register read;
// nothing uploaded, nothing burned), its reply awaited up to `timeout` (at least
// kReplyWait). A port another program holds is not written to, and the port is left as
// found. On false, `error->code` is InUse, NotASerialPort, OpenFailed, NoAnswer,
// LineLost or NoDevice (an empty name).
ULTRASOUND_API bool probe(const std::string& device, std::chrono::milliseconds timeout = kReplyWait,
                          Error* error = nullptr);

class ULTRASOUND_API Sensor {
public:
    // Brings up the sensor at `position` (0, 1, 2, 3 or 10: its settings profile) on
    // `device`, within options.timeout. Gives nullptr and, in *error, the reason when the
    // device cannot be opened, is busy or is not a serial port, when no chip answered in
    // time, when the chip does not take its settings, or when `position` has no settings
    // (BadArgument; checked first, before the device is touched). A line lost meanwhile is
    // opened again from its path when it is back.
    static std::unique_ptr<Sensor> connect(int position, const std::string& device, const Options& options = {},
                                           Error* error = nullptr);
    // The same with `settings` uploaded and verified instead of the position's own; the
    // position still names the sensor. measure() then waits for each preset at least its
    // listening time, so a longer one reaches farther.
    static std::unique_ptr<Sensor> connectWith(int position, const std::string& device, const Settings& settings,
                                               const Options& options = {}, Error* error = nullptr);
    ~Sensor();  // releases the port, putting its settings back as they were found
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // One reading: a preset-1 burst, the result asked 15 ms later (or once the preset's
    // listening time is over, if that is longer), and a preset-2 burst if that was not
    // Good. The chip keeps its last result, so a trigger lost on the wire shows as a
    // repeat of it: a reading that would be Good but repeats it is confirmed by a second
    // burst of the same preset, and is BadReply if that does not change it. Takes 16-48 ms
    // with the compiled-in settings; at once LineLost once the line is gone.
    Reading measure();
    // How far measure() hears with each preset, at the sensor's speed of sound: from the
    // listening times of the settings the chip holds and measure()'s waits. With the
    // compiled-in settings at 343 m/s: 0.702 m and 2.107 m (positions 0, 3, 10) or
    // 1.405 m (1, 2).
    Reach reach() const;
    // The settings this sensor uploads and verifies at each bring-up.
    Settings settings() const;
    // Reopens the device path (a symlink is resolved anew) and reruns the bring-up, as
    // connect() does. False and the reason when it fails; the sensor then stays
    // unconnected until a later reconnect() succeeds.
    bool reconnect(const Options& options = {}, Error* error = nullptr);

    // The speed of sound for every distance this sensor reports from now on. False (and
    // nothing changed, nothing said) unless validSpeedOfSound(metresPerSecond).
    bool setSpeedOfSound(double metresPerSecond);
    // setSpeedOfSound(speedOfSoundAt(celsius)); false (nothing said) unless
    // validAirTemperature(celsius).
    bool setAirTemperature(double celsius);
    double speedOfSound() const;  // m/s; kDefaultSpeedOfSound until set

    // Whether the chip's EEPROM holds this sensor's settings: burned by the last
    // bring-up, or found there.
    bool burned() const;
    // Whether the port is open; false once the line was lost, until reconnect().
    bool connected() const;
    int position() const;
    const std::string& device() const;  // as given to connect()

    struct Impl;  // internal

private:
    friend class Group;
    ULTRASOUND_LOCAL explicit Sensor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---- A group -------------------------------------------------------------------------

struct Member {
    int position = 0;
    std::string device;
};

// Which members of a group fire together. Sensors that share the air hear each other:
// one that listens while its neighbour's burst comes back from a wall takes that echo for
// its own, a nearer distance than anything in front of it. Members apart enough (facing
// away from each other) may fire together; neighbours must not.
enum class Firing : unsigned char {
    // Every member in one round, triggers 1 ms apart: the quickest cycle, and the default.
    // For sensors that cannot hear each other.
    Staggered,
    // One member at a time: none is listening while another fires. The slowest.
    OneAtATime,
    // The given sets one after another, each set's members staggered within it.
    Sets,
};
// "staggered", "one_at_a_time", "sets"; "unknown" for others.
ULTRASOUND_API const char* firingName(Firing firing);
// Member indices that fire together; each member in exactly one set.
using FiringSets = std::vector<std::vector<std::size_t>>;
// Whether a group of `members` can take `firing` with `sets`, as Group::setFiring judges
// it: for a caller that checks its arguments before any group exists. False and in *error
// the BadArgument naming the fault.
ULTRASOUND_API bool checkFiring(Firing firing, const FiringSets& sets, std::size_t members, Error* error = nullptr);
// Sets for `members` sensors facing outward around a robot at 360/members degree steps,
// member i at i steps: each set holds members at least 90 degrees apart, in as few sets as
// that greedy rule gives (2 for 8 sensors: the even and the odd ones; 3 for 12; 1 for 4).
ULTRASOUND_API FiringSets ringSets(std::size_t members);

class ULTRASOUND_API Group {
public:
    // Brings the members up concurrently, one thread per line, so a group is up in about
    // the time of one sensor. If any fails (and options.requireAll), the others are
    // released and nullptr is returned with the failing member's error (its `device` the
    // member's as given, its message naming the member's position). An empty list, or a
    // position with no settings, is BadArgument, before any device is touched. With
    // options.autoReconnect (the default) the group brings lost members back in the
    // background: see away().
    static std::unique_ptr<Group> connect(std::vector<Member> members, const Options& options = {},
                                          Error* error = nullptr);
    // The same with settings of one's own: one per member, in order, or one for all (none:
    // each position's own, as connect()). Any other count is BadArgument. The cycle's waits then last at least each preset's
    // longest listening time.
    static std::unique_ptr<Group> connectWith(std::vector<Member> members, const std::vector<Settings>& settings,
                                              const Options& options = {}, Error* error = nullptr);
    ~Group();  // ends any reconnection (within 50 ms) and releases every port
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // One cycle: every member triggered with preset 1, 1 ms apart; 6 ms (or the longest
    // preset-1 listening time, if longer); each result asked; those not Good triggered
    // with preset 2, and asked 15 ms later (or after the longest preset-2 listening time,
    // if longer). A reading
    // per member, in the order given: preset 2's outcome where preset 1 was not Good.
    // A member that is away gives LineLost at once and is never waited for.
    std::vector<Reading> measure();
    // The schedule of the cycles from the next one on: Staggered (the default), OneAtATime,
    // or Sets with `sets` (member indices, each member in exactly one set; any set order).
    // Within a set the cycle runs as measure() says, for the set's members; the next set
    // fires once every member of the one before has been collected, so none is still
    // listening, and a set with no member to fire costs nothing. Unlike Staggered, a set
    // none of whose members needs preset 2 does not wait for it, and a round waits what its
    // bursts' presets need (a burst confirming a preset-1 repeat 6 ms, not 15). Members away are left
    // out of their set. False, nothing changed and in *error a BadArgument naming the
    // fault, for sets that leave a member out, name one twice or beyond size(), hold an
    // empty set, or are given with another schedule.
    bool setFiring(Firing firing, const FiringSets& sets = {}, Error* error = nullptr);
    Firing firing() const;
    // The sets the cycle fires, in order: one of every member for Staggered, one per
    // member for OneAtATime.
    FiringSets firingSets() const;
    // How far each member hears in the cycle, with each preset, at its speed of sound:
    // from its settings' listening times and the cycle's waits. One per member, in order.
    std::vector<Reach> reach() const;
    std::size_t size() const;
    // Member i. While away(i) it belongs to its reconnection and must not be used.
    Sensor& sensor(std::size_t i);

    // Whether member i is away: lost, or never up, and being brought up in the
    // background. False again as soon as it is back, before it rejoins the cycle.
    bool away(std::size_t i) const;
    // Why member i is away: the last attempt's error ("line lost: DEV" before the first
    // attempt ends); nothing when it is not away.
    std::optional<Error> awayReason(std::size_t i) const;
    // With `on`, a member whose line is lost (a LineLost reading) is taken out of the
    // cycle and brought up again on a thread of its own, every `retryEvery`; it rejoins
    // at the start of the cycle after it is back, with the group's air temperature. Off
    // ends any reconnection under way.
    void setAutoReconnect(bool on, std::chrono::milliseconds retryEvery = std::chrono::milliseconds(1000));
    // The same from options: autoReconnect, retryEvery, and the timeout and burn of each
    // attempt. A change ends the attempts under way; their members are tried anew.
    void setReconnection(const Options& options);
    // Every member's, an away member's when it is back; false (and nothing changed,
    // nothing said) unless validAirTemperature(celsius).
    bool setAirTemperature(double celsius);

    struct Impl;  // internal

private:
    ULTRASOUND_LOCAL explicit Group(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ultrasound
