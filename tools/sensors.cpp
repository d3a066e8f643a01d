/*
 * Words the library's position table for messages and splits P or P:DEVICE at the first colon;
 * parseSensor checks nothing, so isSensor must accept a text first.
 */
#include "sensors.h"

#include <algorithm>
#include <climits>

#include "args.h"
#include "ultrasound/ultrasound.h"

namespace ustool {

std::string positionWords() {
    std::vector<std::string> words;
    for (const auto& p : ultrasound::positions()) words.push_back(std::to_string(p.position));
    return uscli::joined(words, " or ");
}

std::string ownDeviceWords(bool paths) {
    std::vector<std::string> words;
    // A position whose device is null is left out.
    for (const auto& p : ultrasound::positions())
        if (p.device) words.push_back(std::to_string(p.position) + (paths ? std::string(" (") + p.device + ")" : ""));
    return uscli::joined(words, " and ");
}

bool isPosition(int position) {
    const auto all = ultrasound::positions();
    return std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.position == position; });
}

bool isPositionNumber(const std::string& text) {
    // The bounds are int's because parseSensor passes the same digits to std::stoi, which throws
    // beyond them.
    return uscli::wholeNumberIn(text, INT_MIN, INT_MAX);
}

bool isSensor(const std::string& text) {
    const auto colon = text.find(':');
    if (!isPositionNumber(text.substr(0, colon))) return false;
    // "10:" is refused: colon is 2, and 3 < 3 fails.
    return colon == std::string::npos || colon + 1 < text.size();
}

SensorSpec parseSensor(const std::string& text) {
    const auto colon = text.find(':');
    SensorSpec s;
    s.position = std::stoi(text.substr(0, colon));
    // Later colons stay in the device.
    if (colon != std::string::npos) s.device = text.substr(colon + 1);
    return s;
}

}  // namespace ustool
