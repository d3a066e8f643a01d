// Monotonic time and pauses. Pauses sleep to an absolute CLOCK_MONOTONIC deadline,
// so a signal never shortens one and a retry after EINTR does not start it over.
#pragma once

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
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

// How often a cancellable pause looks at its flag: well inside the 50 ms a cancel
// may take, and rare enough to cost nothing.
inline constexpr Nanos kCancelPoll = 10 * kMs;

// Sleeps `duration` unless `*cancel` is set first; returns whether it was.
inline bool pauseUnless(Nanos duration, const std::atomic<bool>* cancel) {
    if (!cancel) {
        pause(duration);
        return false;
    }
    const Nanos end = now() + duration;
    for (;;) {
        if (cancel->load(std::memory_order_relaxed)) return true;
        const Nanos t = now();
        if (t >= end) return false;
        sleepUntil(std::min(end, t + kCancelPoll));
    }
}

// A point on CLOCK_MONOTONIC to wait until; what is left is recomputed on each pass,
// so retries after EINTR or a short read never stretch the wait.
class Deadline {
public:
    explicit Deadline(Nanos fromNow) : end_(now() + fromNow) {}
    Nanos remaining() const {
        const Nanos left = end_ - now();
        return left > 0 ? left : 0;
    }
    bool expired() const { return remaining() == 0; }
    // For epoll_wait and poll: whole milliseconds, rounded up so a wait never ends early.
    int milliseconds() const { return static_cast<int>((remaining() + kMs - 1) / kMs); }

private:
    Nanos end_;
};

// For the length of a blocking call, the calling thread's timers fire when due
// instead of up to 50 us late (the default slack): a group's n short pauses would
// otherwise add n overshoots. The caller's setting is put back afterwards.
class FineTimers {
public:
    FineTimers() : outer_(depth_++ == 0) {
        if (!outer_) return;
        saved_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (saved_ > kSlackNs) prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0);
    }
    ~FineTimers() {
        --depth_;
        if (outer_ && saved_ > kSlackNs) prctl(PR_SET_TIMERSLACK, saved_, 0, 0, 0);
    }
    FineTimers(const FineTimers&) = delete;
    FineTimers& operator=(const FineTimers&) = delete;

private:
    static constexpr long kSlackNs = 1;
    static inline thread_local int depth_ = 0;  // nested calls leave it to the outermost
    bool outer_;
    long saved_ = 0;
};

}  // namespace usclock
