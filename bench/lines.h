// Where the library's lines go while a table runs: standard output holds the tables,
// and the older classes would print there when no handler is set.
#pragma once

#include <utility>

#include "ultrasound/ultrasound.h"

namespace usbench {

inline void dropLines() {
    ultrasound::Log::setHandler([](const ultrasound::LogLine&) {});
}

// The library's lines go to `handler` while this lives, and nowhere after.
class LinesTo {
public:
    explicit LinesTo(ultrasound::Log::Handler handler) { ultrasound::Log::setHandler(std::move(handler)); }
    ~LinesTo() { dropLines(); }
    LinesTo(const LinesTo&) = delete;
    LinesTo& operator=(const LinesTo&) = delete;
};

}  // namespace usbench
