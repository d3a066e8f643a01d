// How often a reading repeats the chip's last result, so that a second burst must
// confirm it, and what that costs: on a still object, a moving one, and a chip that
// repeats every result (no jitter), for a lone sensor and a group.
#pragma once

#include <cstdio>

namespace usbench {

void benchRepeats(std::FILE* out, int readings);

}  // namespace usbench
