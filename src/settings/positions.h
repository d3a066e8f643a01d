// Which device and settings profile each sensor position uses.
#pragma once

#include "UltraSound.h"

namespace uspos {

struct Position {
    unsigned char id;
    const char* device;  // nullptr: no device of its own
    UltraSoundHardware profile;
};

inline constexpr Position kPositions[] = {
    {0, "/dev/ttyTHS1", UltraSoundHardware::Profile0},  // a serial port of the board
    {1, nullptr, UltraSoundHardware::Profile0},
    {2, nullptr, UltraSoundHardware::Profile0},
    {3, nullptr, UltraSoundHardware::Profile1},
    {10, "/dev/ttyUSB0", UltraSoundHardware::Profile0},  // a USB serial adapter
};

constexpr const Position* find(unsigned char id) {
    for (const Position& p : kPositions)
        if (p.id == id) return &p;
    return nullptr;
}

constexpr bool accepted(unsigned char id) { return find(id) != nullptr; }

constexpr const char* devicePath(unsigned char id) {
    const Position* p = find(id);
    return p ? p->device : nullptr;
}

// Positions outside the table use profile 0.
constexpr UltraSoundHardware profileFor(unsigned char id) {
    const Position* p = find(id);
    return p ? p->profile : UltraSoundHardware::Profile0;
}

}  // namespace uspos
