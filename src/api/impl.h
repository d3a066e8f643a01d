// What the library's own classes hold behind their pointers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "group.h"
#include "sensor.h"
#include "ultrasound/ultrasound.h"

struct ultrasound::Sensor::Impl {
    std::unique_ptr<uscore::Sensor> owned;  // null for a group's member, which its group owns
    uscore::Sensor* core = nullptr;
};

struct ultrasound::Group::Impl {
    std::vector<std::unique_ptr<uscore::Sensor>> cores;
    std::vector<std::unique_ptr<ultrasound::Sensor>> members;  // views of `cores`
    std::unique_ptr<uscore::Group> group;                       // declared last: it goes first
};

namespace usapi {

// Why `position` cannot be brought up, if it cannot: out of 0-255, or with no settings.
std::optional<ultrasound::Error> refusedPosition(int position, const std::string& device);

}  // namespace usapi
