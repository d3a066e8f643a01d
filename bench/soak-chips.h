// The soak's simulated chips: one ultrasound-sim process each, behind a link of its
// own as a udev rule would give it, with its scene, its seed and the faults.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SimProcess.h"
#include "soak-scene.h"
#include "ultrasound/ultrasound.h"

namespace ussoak {

// The faults every chip gets unless told otherwise: complete ultrasound-sim fault texts.
std::vector<std::string> faultMix();

// A directory of its own for the chips' links, gone with this object.
struct LinkDir {
    std::string path;
    LinkDir();
    ~LinkDir();
    LinkDir(const LinkDir&) = delete;
    LinkDir& operator=(const LinkDir&) = delete;
    std::string link(std::size_t i) const { return path + "/chip" + std::to_string(i); }
    std::string log(std::size_t i) const { return link(i) + ".log"; }  // the simulator's standard error
};

struct Chips {
    std::vector<std::unique_ptr<ussim::SimProcess>> sims;
    std::vector<ultrasound::Member> devices;  // for Group::connect
};

// Starts the kSensors chips with the simulator `sim`; chip i gets seed + i. Throws
// when one does not start.
Chips startChips(const LinkDir& dir, const std::string& sim, unsigned seed, const std::vector<std::string>& faults);

// The simulator's lines about a chip: how often it came back, and anything else it said.
struct SimLog {
    long returns = 0;
    std::vector<std::string> other;
};
SimLog readSimLog(const std::string& path);

}  // namespace ussoak
