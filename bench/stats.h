// The figures every table takes of its times.
#pragma once

#include <algorithm>
#include <vector>

#include "clock.h"

namespace usbench {

// The middle one (of an even count, the upper); 0 of none.
inline usclock::Nanos median(std::vector<usclock::Nanos> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace usbench
