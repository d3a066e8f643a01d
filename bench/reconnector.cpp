/*
 * Runs a worker that sleeps until start() marks it busy, then retries its sensor's reconnect until
 * one succeeds or stop() is called.
 */
#include "reconnector.h"

namespace ussoak {

void Reconnector::stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Reconnector::start() {
    busy_.store(true, std::memory_order_release);
    cv_.notify_all();
}

void Reconnector::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || busy(); });
        if (stop_) return;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += kInterval;
            // Unlocked during the attempt, so stop() can set its flag without waiting for the
            // reconnect.
            lock.unlock();
            std::string why;
            const bool ok = sensor_.reconnect(kTimeout, &why);
            lock.lock();
            ++attempts_;
            if (ok) {
                ++successes_;
                // Cleared after the counters are written, so a thread that sees busy() false also
                // sees their new values.
                busy_.store(false, std::memory_order_release);
                break;
            }
            lastError_ = why;
            cv_.wait_until(lock, next, [this] { return stop_; });  // once a second at most
        }
    }
}

}  // namespace ussoak
