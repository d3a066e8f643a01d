// Where the tool's sensors are: the positions the library has settings for, the
// devices some have of their own, and a group's P[:DEVICE].
#pragma once

#include <string>
#include <vector>

namespace ustool {

struct SensorSpec {
    int position = 0;
    std::string device;  // empty: the position's own device
};

// "0, 1, 2, 3 or 10".
std::string positionWords();
// "0 and 10", or with `paths` "0 (/dev/ttyTHS1) and 10 (/dev/ttyUSB0)".
std::string ownDeviceWords(bool paths);
// Whether the library has settings for `position`.
bool isPosition(int position);
// A whole number a position could be; the library says whether it is one.
bool isPositionNumber(const std::string& text);

// Whether `text` is P or P:DEVICE, with P as isPositionNumber takes it.
bool isSensor(const std::string& text);
SensorSpec parseSensor(const std::string& text);  // of a text isSensor took

}  // namespace ustool
