// One bring-up of connect() or reconnect(): its bounds, and the reason it failed.
#pragma once

#include <chrono>
#include <string>

#include "clock.h"
#include "log.h"
#include "sensor.h"

namespace uscore {

struct Sensor::BringUp {
    // `options` nullptr: the constructor's bring-up, unbounded and not cancellable.
    BringUp(const ultrasound::Options* options, const std::string& device)
        : options(options),
          limited(options && options->timeout != std::chrono::milliseconds::max()),
          deadline(limited ? std::chrono::nanoseconds(std::min(options->timeout, kLongestLimit)).count() : 0),
          cancel(options ? options->cancel : nullptr) {
        error.device = device;
    }

    bool verified() const { return options && options->burn == ultrasound::Burn::IfChanged; }
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    bool expired() const { return limited && deadline.expired(); }
    // What is left of the time-out; a day for an unbounded one.
    usclock::Nanos remaining() const { return limited ? deadline.remaining() : 86'400'000 * usclock::kMs; }

    Step fail(ultrasound::ErrorCode code, std::string message, int systemError = 0) {
        error.code = code;
        error.message = uslog::oneLine(message);
        error.systemError = systemError;
        return Step::Failed;
    }

    // 34 years: the nanoseconds still fit.
    static constexpr std::chrono::milliseconds kLongestLimit{1LL << 40};

    const ultrasound::Options* options;
    bool limited;
    usclock::Deadline deadline;
    const std::atomic<bool>* cancel;
    ultrasound::Error error;
};

}  // namespace uscore
