#include "sensor_cycle.h"

namespace usros {

SensorCycle::SensorCycle(std::unique_ptr<UltraSoundGroup> group, std::chrono::milliseconds reconnectTimeout,
                         std::chrono::milliseconds retryPause)
    : group_(std::move(group)), timeout_(reconnectTimeout), retryPause_(retryPause) {
    for (std::size_t i = 0; i < group_->size(); ++i) slots_.push_back(std::make_unique<Slot>());
}

SensorCycle::~SensorCycle() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    for (auto& slot : slots_)
        if (slot->worker.joinable()) slot->worker.join();
}

bool SensorCycle::away(std::size_t i) const { return slots_.at(i)->state.load() != Home; }

std::string SensorCycle::lastError(std::size_t i) const {
    const Slot& slot = *slots_.at(i);
    std::lock_guard<std::mutex> lock(slot.errorMutex);
    return slot.lastError;
}

std::vector<UltraSoundReading> SensorCycle::measure() {
    bool allHome = true;
    for (auto& slot : slots_) {
        if (slot->state.load() == Returned) {
            slot->worker.join();
            slot->state.store(Home);
            ++slot->reconnects;
        }
        allHome = allHome && slot->state.load() == Home;
    }

    std::vector<UltraSoundReading> readings;
    if (allHome) {
        readings = group_->measure();
    } else {
        readings.resize(slots_.size());
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i]->state.load() == Home) {
                readings[i] = group_->sensor(i).measure();
            } else {
                readings[i].status = UltraSoundStatus::LineLost;
                readings[i].time = std::chrono::steady_clock::now();
            }
        }
    }

    // The cycle still owns every sensor that is home, so it may ask it.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->state.load() == Home &&
            (readings[i].status == UltraSoundStatus::LineLost || !group_->sensor(i).connected()))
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
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            if (stopping_) return;
        }
        std::string error;
        const bool ok = sensor.reconnect(timeout_, &error);
        {
            std::lock_guard<std::mutex> lock(slot.errorMutex);
            slot.lastError = ok ? std::string() : error;
        }
        if (ok) {
            slot.state.store(Returned);
            return;
        }
        std::unique_lock<std::mutex> lock(stopMutex_);
        if (stopCv_.wait_for(lock, retryPause_, [this] { return stopping_; })) return;
    }
}

}  // namespace usros
