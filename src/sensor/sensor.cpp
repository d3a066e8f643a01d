// A sensor's record as it starts, and the state callers read and set.
#include <cmath>
#include <cstdio>
#include <string>

#include "SerialLink.h"
#include "log.h"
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

}  // namespace uscore
