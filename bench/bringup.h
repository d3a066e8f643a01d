// The bring-up table: Sensor::connect, reconnect and Group::connect against chips in
// each state a robot meets (configured, lost power, fresh, unplugged), with where each
// one's milliseconds go.
#pragma once

#include <cstdio>
#include <vector>

namespace usbench {

struct BringUpCounts {
    int reps = 20;                // rows that take well under a second
    int burningReps = 5;          // rows that burn the EEPROM (1.1-1.6 s each)
    std::vector<int> groupSizes;  // Group::connect of this many configured chips
};

void benchBringUp(std::FILE* out, const BringUpCounts& counts);

}  // namespace usbench
