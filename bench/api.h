// The library's own API beside the older calls it stands on: the same readings, the
// same wire traffic, times within noise.
#pragma once

#include <cstdio>

namespace usbench {

// `reps` readings of a lone sensor, `groupReps` cycles of each group; false if a way did
// not come up or reported a distance as good that its chip's object was not at.
bool benchApi(std::FILE* out, int reps, int groupReps);

}  // namespace usbench
