// The node's measurement cycle over a group, with lost lines reconnected in the
// background.
//
// A sensor must not be used from two threads at once, so each sensor is either
// home (the cycle measures it) or away (a reconnecting thread of its own owns it
// and the cycle does not touch it). The hand-over is one atomic per sensor: the
// cycle sends a sensor away when it reads LineLost, the thread marks it returned
// when reconnect() succeeds, and the cycle takes it home and joins the thread at
// the start of its next run. While every sensor is home the cycle is the group's
// own staggered measure(); while one is away the others are measured side by
// side, a thread each, so they keep publishing at their rate.
#pragma once

#include <UltraSound.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usros {

class SensorCycle {
public:
    static constexpr std::chrono::milliseconds kRetryPause{500};

    // `reconnectTimeout` bounds each reconnection attempt; failed attempts are
    // retried after `retryPause` until one succeeds or the cycle is destroyed.
    // `cancel`, once set (from any thread or a signal handler), ends an attempt
    // under way within 50 ms; it must outlive the cycle.
    SensorCycle(std::unique_ptr<UltraSoundGroup> group, std::chrono::milliseconds reconnectTimeout,
                std::chrono::milliseconds retryPause = kRetryPause, const std::atomic<bool>* cancel = nullptr);
    // Stops the reconnecting threads; waits for an attempt under way: some 50 ms
    // with `cancel` set, else up to about reconnectTimeout plus the upload and burn.
    ~SensorCycle();

    SensorCycle(const SensorCycle&) = delete;
    SensorCycle& operator=(const SensorCycle&) = delete;

    // One cycle: a reading per sensor, in the group's order. A sensor away on
    // reconnection gives LineLost, stamped now, without being touched.
    std::vector<UltraSoundReading> measure();

    std::size_t size() const { return slots_.size(); }
    bool away(std::size_t i) const;
    // Every sensor is away and none has returned: a cycle now would touch no line.
    bool allAway() const;
    // Waits until allAway() no longer holds (a sensor has returned), at most until
    // `deadline` or the cycle's destruction; whether it no longer holds. For a
    // caller with nothing to measure, so that it does not spin through empty cycles.
    bool awaitReturn(std::chrono::steady_clock::time_point deadline);
    std::chrono::milliseconds retryPause() const { return retryPause_; }
    // Successful reconnections of sensor i, counted when the cycle takes it home.
    unsigned reconnects(std::size_t i) const { return slots_.at(i)->reconnects; }
    // Why the last reconnection attempt of sensor i failed; empty if none did.
    std::string lastError(std::size_t i) const;

private:
    enum State : int { Home, Away, Returned };
    struct Slot {
        std::atomic<int> state{Home};
        std::thread worker;
        unsigned reconnects = 0;
        mutable std::mutex errorMutex;
        std::string lastError;
    };

    void sendAway(std::size_t i);
    void reconnectLoop(std::size_t i);

    std::unique_ptr<UltraSoundGroup> group_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds retryPause_;
    const std::atomic<bool>* cancel_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex stopMutex_;            // guards stopping_ and every change to Returned
    std::condition_variable stopCv_;  // the reconnecting threads wait on it
    std::condition_variable returnCv_;
    bool stopping_ = false;
};

}  // namespace usros
