// A group's members brought back in the background: one thread per member that is
// away, owning that member alone until it is back; the cycle hands it over between
// cycles. Nothing else of the group is touched from those threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "group.h"

namespace uscore {

inline ultrasound::Options withCancel(ultrasound::Options o, const std::atomic<bool>* cancel) {
    o.cancel = cancel;
    return o;
}

struct Group::Reconnection {
    using Clock = std::chrono::steady_clock;
    enum class State : unsigned char { Home, Away, Back };

    struct Member {
        std::atomic<State> state{State::Home};
        std::thread worker;
        Clock::time_point lostAt{};   // the cycle's thread only
        std::optional<double> airTemperature;  // given while away, applied when back; the cycle's thread only
        ultrasound::Error reason;       // guarded by mu
        // Its device is a kernel name, not a link that follows the adapter; told once
        // when it is first reconnected. The cycle's thread only.
        bool kernelName = false, toldName = false;
    };

    // `options`: the bring-up of every attempt; its cancel is replaced by this object's stop.
    Reconnection(const std::vector<Sensor*>& sensors, const ultrasound::Options& options);
    ~Reconnection();  // ends every attempt (within the bring-up's 50 ms cancel) and joins
    Reconnection(const Reconnection&) = delete;
    Reconnection& operator=(const Reconnection&) = delete;

    State state(std::size_t i) const { return members[i]->state.load(std::memory_order_acquire); }
    // Takes member i out of the cycle and starts bringing it up on a thread of its own,
    // at once or after one `retryEvery`.
    void start(std::size_t i, Sensor& sensor, const ultrasound::Error& why, bool tryNow);
    // A member that is back: its thread has ended; it is the cycle's again.
    void finish(std::size_t i);
    ultrasound::Error reason(std::size_t i) const;

    const ultrasound::Options options;  // read by the threads: never changed
    std::vector<std::unique_ptr<Member>> members;

private:
    void run(std::size_t i, Sensor& sensor, bool tryNow);

    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::condition_variable wake_;
};

}  // namespace uscore
