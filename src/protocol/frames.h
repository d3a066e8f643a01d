// The one fixed frame the sensor sends: the bring-up's connection test, and the
// register read that proves a line in doubt back in step.
#pragma once

#include <cstdint>

#include "protocol.h"

namespace usframes {

// Register read of 0x4C at device address 0, fixed bytes 55 09 4C AA.
inline constexpr usproto::Frame kConnectionTest =
    usproto::buildFrame(usproto::kRegisterRead, 0, usproto::Fields{.regAddr = usproto::kStatusRegister});
static_assert(kConnectionTest.size == 4 && kConnectionTest.bytes[2] == 0x4C && kConnectionTest.bytes[3] == 0xAA);

}  // namespace usframes
