// --firing: which sensors of a group fire together, as the group and demo commands take it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

#include "args.h"
#include "ultrasound/ultrasound.h"

namespace ustool {

struct FiringChoice {
    ultrasound::Firing firing = ultrasound::Firing::Staggered;
    ultrasound::FiringSets sets;
};

// Adds --firing to `cmd`, its text to `text` (left as it is when not given), checked as
// a schedule's words.
void addFiringOption(CLI::App* cmd, std::string& text, uscli::Arguments& args, const char* command);
// The schedule `text` (as the option checked it) names for `sensors` sensors; throws
// uscli::BadArgument for sets the library would refuse, before any device is touched.
FiringChoice firingFor(const std::string& text, std::size_t sensors);
// "0,2/1,3", as sets: takes them.
std::string setsText(const ultrasound::FiringSets& sets);

}  // namespace ustool
