// The group's cycle while members are away (their lines lost, reconnecting in the
// background): it must cost the others nothing.
#pragma once

#include <cstdio>

namespace usbench {

void benchAway(std::FILE* out, int reps);

}  // namespace usbench
