// One reading of one sensor as a sequence of bursts, for measure() and the group's
// cycle alike: preset 1, then preset 2 if that was not good. The chip keeps its last
// result, so a trigger lost on the wire shows only as a repeat of the result read
// before; a good reading that repeats it (or that follows an unseen one) is confirmed
// by a second burst of the same preset, and is good only if that one changes it.
#pragma once

#include <optional>

#include "sensor.h"

namespace uscore {

struct Sensor::Measurement {
    // `distance`: where the reading's distance is stored when it has one (Good or
    // OutOfRange), as measureDistance and getDistance keep it; nullptr for none.
    Measurement(Sensor& sensor, double* distance) : sensor(sensor), distance(distance) {}

    // The preset (1 or 2) of the next burst; nothing once the reading is final.
    std::optional<int> next() const { return next_; }
    void trigger() { sensor.trigger(*next_); }
    // Collects the burst's result and decides what follows.
    void collect();
    void pass() { next_.reset(); }  // no burst: `reading` stands as it is

    Sensor& sensor;
    double* distance;
    ultrasound::Reading reading;  // final once next() is empty

private:
    std::optional<int> next_ = 1;
    bool confirming_ = false;
};

}  // namespace uscore
