// What the library's own classes hold behind their pointers.
#pragma once

#include <memory>

#include "UltraSound.h"
#include "ultrasound/ultrasound.h"

struct ultrasound::Sensor::Impl {
    std::unique_ptr<UltraSound> owned;  // null for a group's member
    UltraSound* s = nullptr;
};
