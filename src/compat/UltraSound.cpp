// UltraSound: the first interface's sensor, a thin layer over the core's.
#include <cstdlib>

#include "convert.h"
#include "log.h"
#include "positions.h"
#include "sensor.h"

// Programs built against 1.0 allocate the class: its size stays.
static_assert(sizeof(void*) != 8 || sizeof(UltraSound) == 200);

// The constructor the others delegate to. It makes the core but opens nothing; Unopened is a tag
// that only selects this overload. connect() starts from it so that a failed bring-up can be
// returned to the caller.
UltraSound::UltraSound(unsigned char positionID, Unopened) : core(std::make_unique<uscore::Sensor>(positionID)) {}

// Delegating first means core exists when the body runs. The result of bringUp() is not passed on,
// as a constructor has no return value; connected() can be asked afterwards.
UltraSound::UltraSound(unsigned char positionID) : UltraSound(positionID, Unopened{}) {
    core->bringUp(nullptr, nullptr, nullptr);
}

UltraSound::UltraSound(unsigned char positionID, const std::string& devName) : UltraSound(positionID, Unopened{}) {
    core->bringUp(devName.c_str(), nullptr, nullptr);
}

// Defined here, where sensor.h makes uscore::Sensor complete, as the unique_ptr needs to delete
// it.
UltraSound::~UltraSound() = default;

// The core reports in the library's own error type, which is translated only on failure; after a
// success *error is as the caller left it.
bool UltraSound::bringUpOn(const std::string& devName, const UltraSoundConnectOptions& options, UltraSoundError* error) {
    ultrasound::Error e;
    if (core->bringUpOn(devName, uscompat::toCore(options), &e)) return true;
    if (error) *error = uscompat::toOld(e);
    return false;
}

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                const UltraSoundConnectOptions& options, UltraSoundError* error) {
    std::unique_ptr<UltraSound> s(new UltraSound(positionID, Unopened{}));
    // On failure s is destroyed on the way out, and its core with it, so the caller never gets a
    // sensor that is not up.
    if (!s->bringUpOn(devName, options, error)) return nullptr;
    return s;
}

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                std::chrono::milliseconds timeout, std::string* error) {
    UltraSoundConnectOptions options;
    options.timeout = timeout;
    // The type of error picks the overload: a std::string* goes to the one below, which in turn
    // calls the UltraSoundError one above.
    return connect(positionID, devName, options, error);
}

std::unique_ptr<UltraSound> UltraSound::connect(unsigned char positionID, const std::string& devName,
                                                const UltraSoundConnectOptions& options, std::string* error) {
    // withMessage() lends the lambda an UltraSoundError of its own and copies the message out only
    // if the result is null. Since e is an UltraSoundError*, this does not call itself.
    return uscompat::withMessage(error, [&](UltraSoundError* e) { return connect(positionID, devName, options, e); });
}

bool UltraSound::reconnect(const UltraSoundConnectOptions& options, UltraSoundError* error) {
    ultrasound::Error e;
    if (core->reconnect(uscompat::toCore(options), &e)) return true;
    if (error) *error = uscompat::toOld(e);
    return false;
}

bool UltraSound::reconnect(std::chrono::milliseconds timeout, std::string* error) {
    UltraSoundConnectOptions options;
    options.timeout = timeout;
    // Takes the same path as connect(): first the string overload, then the UltraSoundError one.
    return reconnect(options, error);
}

bool UltraSound::reconnect(const UltraSoundConnectOptions& options, std::string* error) {
    return uscompat::withMessage(error, [&](UltraSoundError* e) { return reconnect(options, e); });
}

bool UltraSound::probe(const std::string& device, std::chrono::milliseconds timeout, UltraSoundError* error) {
    ultrasound::Error e;
    if (uscore::probe(device, timeout, &e)) return true;
    if (error) *error = uscompat::toOld(e);
    return false;
}

UltraSoundReading UltraSound::measure() {
    // Filled by the core beside the Reading. toOld() uses it as the distance only when there was
    // no echo, which the older status gives as OutOfRange.
    double kept = 0.0;
    const ultrasound::Reading r = core->measure(&kept);
    return uscompat::toOld(r, kept);
}

// The core's yes or no is dropped, as this signature returns nothing; speedOfSound() tells which
// value is in force.
void UltraSound::setSpeedOfSound(double metresPerSecond) { core->setSpeedOfSound(metresPerSecond); }
void UltraSound::setAirTemperature(double celsius) { core->setAirTemperature(celsius); }
double UltraSound::speedOfSound() const { return core->speedOfSound(); }
bool UltraSound::burned() const { return core->burned(); }
bool UltraSound::connected() const { return core->connected(); }
// The core keeps an int, but the constructor gave it an unsigned char, so the cast loses nothing.
unsigned char UltraSound::position() const { return static_cast<unsigned char>(core->position()); }
const std::string& UltraSound::device() const { return core->device(); }
const char* UltraSound::deviceOf(unsigned char positionID) { return uspos::devicePath(positionID); }

// The first interface's own calls.

void UltraSound::open_set(const char* dev_name) { core->openOrExit(dev_name); }

int UltraSound::setPort() { return 0; }

int UltraSound::serialSend(const unsigned char* sendBuf, int sendLen) {
    setPort();
    return core->sendBytes(sendBuf, sendLen);
}

bool UltraSound::serialRead(unsigned char* readBuf, int readLen) { return core->readBytes(readBuf, readLen); }

unsigned char UltraSound::calcChecksum(unsigned char code) { return core->checksumOf(code); }

bool UltraSound::burnEEPROM() { return core->burnEEPROM(); }

// Presets count from 0 here and from 1 in the core: ultrasonicCmd(0) fires preset 1 and
// ultrasonicCmd(1) preset 2. Any other value ends the whole program, not just the call.
void UltraSound::ultrasonicCmd(int preSet) {
    if (preSet != 0 && preSet != 1) {
        uslog::line("[ERROR] The preSet of ultrasonicCmd can only be 0 or 1", core->device());
        std::exit(-1);
    }
    core->trigger(preSet + 1);
}

// Fires nothing itself: it collects the result of a burst that ultrasonicCmd() has triggered
// before. measureDistance() does both in one call.
bool UltraSound::pullUltrasonicMeasResult(double& distance) { return core->collect(&distance).valid(); }

bool UltraSound::measureDistance(double& distance) { return core->measure(&distance).valid(); }

double UltraSound::printUltrasonicMeasResult(unsigned char field) {
    // The sensor's own speed of sound, which need not be whole metres a second; the
    // other fields do not depend on it.
    if (field == 0) return core->decodeDistance(core->speedOfSound());
    // Field 0 has already returned above, so the speed of 0 given here is not used by any
    // decoding.
    return printUltrasonicMeasResultExt(field, 0);
}

// soundSpeed matters to field 0 alone. An unknown field is logged and gives 0.0, which the caller
// cannot tell from a value by itself.
double UltraSound::printUltrasonicMeasResultExt(unsigned char field, int soundSpeed) {
    switch (field) {
        case 0: return core->decodeDistance(soundSpeed);
        case 1: return core->echoWidthUs();
        case 2: return static_cast<double>(core->amplitude());
        default: uslog::line("[ERROR] The umr error of printUltrasonicMeasResultExt", core->device()); return 0.0;
    }
}
