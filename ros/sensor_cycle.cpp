#include "sensor_cycle.h"

namespace usros {

SensorCycle::SensorCycle(std::unique_ptr<UltraSoundGroup> group, std::chrono::milliseconds reconnectTimeout,
                         std::chrono::milliseconds retryPause, const std::atomic<bool>* cancel)
    : group_(std::move(group)), timeout_(reconnectTimeout), retryPause_(retryPause), cancel_(cancel) {
    for (std::size_t i = 0; i < group_->size(); ++i) slots_.push_back(std::make_unique<Slot>());
}

SensorCycle::~SensorCycle() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    returnCv_.notify_all();
    for (auto& slot : slots_)
        if (slot->worker.joinable()) slot->worker.join();
}

bool SensorCycle::away(std::size_t i) const { return slots_.at(i)->state.load() != Home; }

bool SensorCycle::allAway() const {
    for (const auto& slot : slots_)
        if (slot->state.load() != Away) return false;
    return true;
}

bool SensorCycle::awaitReturn(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    returnCv_.wait_until(lock, deadline, [this] { return stopping_ || !allAway(); });
    return !allAway();
}

std::string SensorCycle::lastError(std::size_t i) const {
    const Slot& slot = *slots_.at(i);
    std::lock_guard<std::mutex> lock(slot.errorMutex);
    return slot.lastError;
}

std::vector<UltraSoundReading> SensorCycle::measure() {
    // Who is home is decided once, here: a sensor that returns during the cycle waits for the next.
    std::vector<bool> home(slots_.size());
    bool allHome = true;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = *slots_[i];
        if (slot.state.load() == Returned) {
            slot.worker.join();
            slot.state.store(Home);
            ++slot.reconnects;
        }
        home[i] = slot.state.load() == Home;
        allHome = allHome && home[i];
    }

    std::vector<UltraSoundReading> readings;
    if (allHome) {
        readings = group_->measure();
    } else {
        // Without the group's staggered cycle, the sensors at home are measured side by
        // side, one thread each (every line is its own), so that their cycle lasts about
        // one sensor's measure() however many there are.
        readings.resize(slots_.size());
        struct Joined {
            std::vector<std::thread> threads;
            ~Joined() {
                for (auto& t : threads) t.join();
            }
        } measuring;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (home[i]) {
                measuring.threads.emplace_back([this, i, &readings] { readings[i] = group_->sensor(i).measure(); });
            } else {
                readings[i].status = UltraSoundStatus::LineLost;
                readings[i].time = std::chrono::steady_clock::now();
            }
        }
    }

    // The cycle still owns every sensor that is home, so it may ask it.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (home[i] && (readings[i].status == UltraSoundStatus::LineLost || !group_->sensor(i).connected()))
            sendAway(i);
    return readings;
}

void SensorCycle::sendAway(std::size_t i) {
    slots_[i]->state.store(Away);
    slots_[i]->worker = std::thread([this, i] { reconnectLoop(i); });
}

void SensorCycle::reconnectLoop(std::size_t i) {
    UltraSound& sensor = group_->sensor(i);  // the reconnection keeps its speed of sound
    Slot& slot = *slots_[i];
    UltraSoundConnectOptions options;
    options.timeout = timeout_;
    options.cancel = cancel_;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            if (stopping_) return;
        }
        UltraSoundError error;
        const bool ok = sensor.reconnect(options, &error);
        {
            std::lock_guard<std::mutex> lock(slot.errorMutex);
            slot.lastError = ok ? std::string() : error.message;
        }
        if (ok) {
            {
                // Under the lock, so that awaitReturn() cannot miss it between its check and its wait.
                std::lock_guard<std::mutex> lock(stopMutex_);
                slot.state.store(Returned);
            }
            returnCv_.notify_all();
            return;
        }
        std::unique_lock<std::mutex> lock(stopMutex_);
        if (stopCv_.wait_for(lock, retryPause_, [this] { return stopping_; })) return;
    }
}

}  // namespace usros
