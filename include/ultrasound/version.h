// The SDK's version and the mark of what the shared library exports; shared by
// ultrasound/ultrasound.h and UltraSound.h.
#pragma once

// The build takes its version from these lines.
#define ULTRASOUND_VERSION_MAJOR 1
#define ULTRASOUND_VERSION_MINOR 3
#define ULTRASOUND_VERSION_PATCH 0

#ifndef ULTRASOUND_API
#define ULTRASOUND_API __attribute__((visibility("default")))
#endif
#ifndef ULTRASOUND_LOCAL
#define ULTRASOUND_LOCAL __attribute__((visibility("hidden")))
#endif
