// The host's side of a chip's line, set up by hand (tests, benchmarks): raw,
// 115200 baud, 8 data bits, no parity, two stop bits.
#pragma once

#include <string>

namespace ussim {

// Opens `path` close-on-exec and sets the line; reads return once `vmin` bytes are
// queued (0: at once). Returns the descriptor, or -1.
int openHostLine(const std::string& path, int vmin);

}  // namespace ussim
