// Monotonic time and pauses. Pauses sleep to an absolute CLOCK_MONOTONIC deadline,
// so a signal never shortens one and a retry after EINTR does not start it over.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace usclock {

using Nanos = std::int64_t;

inline constexpr Nanos kUs = 1'000;
inline constexpr Nanos kMs = 1'000'000;

inline Nanos now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline timespec toTimespec(Nanos t) {
    return timespec{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
}

inline void sleepUntil(Nanos deadline) {
    const timespec ts = toTimespec(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

inline void pause(Nanos duration) { sleepUntil(now() + duration); }

}  // namespace usclock
