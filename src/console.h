// The library's console lines: each ended and flushed at once, so that they
// interleave correctly with the caller's own output and survive a crash.
#pragma once

#include <cstdio>
#include <string_view>

namespace uslog {

inline void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace uslog
