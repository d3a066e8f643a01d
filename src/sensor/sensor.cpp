// A sensor's record as it starts, and the state callers read and set.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "SerialLink.h"
#include "log.h"
#include "positions.h"
#include "sensor.h"

namespace uscore {

namespace {
// A position without settings says so at its bring-up, not here.
Sensor::SettingBytes profileOf(int position) {
    const uslog::Muted mute;
    return HardwareSetting(uspos::profileFor(static_cast<unsigned char>(position)), static_cast<unsigned>(position)).bytes;
}
}  // namespace

Sensor::Sensor(int position)
    : link_(std::make_unique<SerialLink>()), position_(position), profile_(profileOf(position)) {}

Sensor::~Sensor() = default;

bool Sensor::setSpeedOfSound(double metresPerSecond) {
    if (!ultrasound::validSpeedOfSound(metresPerSecond)) {
        uslog::line("[ERROR] The speed of sound must be a positive number of metres per second", devicePath_);
        return false;
    }
    soundSpeed_ = metresPerSecond;
    return true;
}

bool acceptAirTemperature(double celsius, std::string_view device) {
    if (ultrasound::validAirTemperature(celsius)) return true;
    char bounds[64];
    std::snprintf(bounds, sizeof bounds, "%g to %g", ultrasound::kMinAirTemperature, ultrasound::kMaxAirTemperature);
    uslog::line(std::string("[ERROR] An air temperature must be ") + bounds + " degrees Celsius", device);
    return false;
}

bool Sensor::setAirTemperature(double celsius) {
    return acceptAirTemperature(celsius, devicePath_) && setSpeedOfSound(ultrasound::speedOfSoundAt(celsius));
}

// Never from the record, which a bring-up on another thread (a group's reconnection)
// makes anew: these are what every bring-up uploads and verifies.
const Sensor::SettingBytes& Sensor::settingBytes() const { return ownSettings_ ? *ownSettings_ : profile_; }

usclock::Nanos Sensor::listening(int preset) const {
    return usproto::listeningTimeNs(settingBytes()[usproto::kListeningByte], preset);
}

// The echo of an object counts if the chip still listened when it came back and the
// result was asked after that.
ultrasound::Reach Sensor::reach() const {
    const auto within = [this](int preset) {
        return ultrasound::reachWithin(std::chrono::nanoseconds(std::min(listening(preset), echoPause(preset))),
                                       soundSpeed_);
    };
    return {within(1), within(2)};
}

}  // namespace uscore
