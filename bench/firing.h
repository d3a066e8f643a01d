// A ring of sensors that hear each other, measured with each firing schedule: the ghosts
// each leaves (good readings of a neighbour's echo) and how often each member is updated.
#pragma once

#include <cstdio>

namespace usbench {

// `cycles` cycles per schedule, for rings of 4, 8 and 12. Writes the table to `out` and,
// with `data`, one line per ring and schedule for the plot. False if a good reading was
// neither its chip's own object nor a neighbour's echo: that would be a fault of the
// library, not of the air.
bool benchFiring(std::FILE* out, int cycles, std::FILE* data = nullptr);

}  // namespace usbench
