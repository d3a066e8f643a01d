// Reconnecting a lost sensor beside the soak's cycles.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "UltraSound.h"

namespace ussoak {

// One worker per sensor, started before the run, so that a reconnect neither stops the
// other sensors' cycles nor creates threads (and their memory) while the run is measured.
// While `busy` is set the worker owns its sensor and the main thread leaves it alone.
class Reconnector {
public:
    static constexpr std::chrono::milliseconds kTimeout{1000};
    static constexpr auto kInterval = std::chrono::seconds(1);

    explicit Reconnector(UltraSound& sensor) : sensor_(sensor), thread_([this] { run(); }) {}
    ~Reconnector() { stop(); }
    // Ends the worker; one in the middle of a reconnect finishes it first.
    void stop();
    bool busy() const { return busy_.load(std::memory_order_acquire); }
    void start();
    // Read while the worker is idle or once it has stopped.
    long attempts() const { return attempts_; }
    long successes() const { return successes_; }
    const std::string& lastError() const { return lastError_; }

private:
    void run();

    UltraSound& sensor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> busy_{false};
    bool stop_ = false;
    long attempts_ = 0, successes_ = 0;
    std::string lastError_;
    std::thread thread_;
};

}  // namespace ussoak
