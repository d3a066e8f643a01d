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

Sensor::Sensor(int position) : link_(std::make_unique<SerialLink>()), position_(position) {}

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

Sensor::SettingBytes Sensor::settingBytes() const {
    if (settings_) return settings_->bytes;  // what the last bring-up uploaded
    if (ownSettings_) return *ownSettings_;
    const uslog::Muted mute;  // a position without settings says so at its bring-up
    return HardwareSetting(uspos::profileFor(static_cast<unsigned char>(position_)), static_cast<unsigned>(position_))
        .bytes;
}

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
