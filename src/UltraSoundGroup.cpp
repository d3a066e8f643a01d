// Several sensors measured in one staggered cycle.
#include <thread>

#include "UltraSound.h"
#include "clock.h"
#include "reach.h"

namespace {
using usclock::kMs;
using usreach::about;
using usreach::reachOf;

// Keeps the bursts of neighbours apart: a burst's echo from up to 0.17 m is back
// before the next sensor fires.
constexpr usclock::Nanos kTriggerSpacing = 1 * kMs;
static_assert(about(reachOf(kTriggerSpacing), 0.17));

// After the last trigger. In a group of n the first sensor's result is asked n + 6 ms
// after its trigger, the last's 7 ms after plus the collections ahead of it (about
// 1 ms each: 9 bytes on the wire). A one-sensor group asks at 7 ms, which reaches
// 1.2 m, where a lone sensor asks at 15 ms (2.57 m): an object at 1.5-2.4 m, whose
// echo is back 8.7-14 ms after the burst, is preset 1's from a lone sensor and only
// preset 2's (asked at 16 ms, 2.74 m) from a one-sensor group. What the chip hears
// within its own listening window bounds both.
constexpr usclock::Nanos kPreset1Settle = 6 * kMs;
constexpr usclock::Nanos kPreset2Settle = 15 * kMs;
static_assert(about(reachOf(kPreset1Settle), 1.03));
static_assert(about(reachOf(kTriggerSpacing + kPreset1Settle), 1.20));
static_assert(about(reachOf(kPreset2Settle), 2.57));
static_assert(about(reachOf(kTriggerSpacing + kPreset2Settle), 2.74));
}  // namespace

UltraSoundGroup::UltraSoundGroup(std::vector<unsigned char> positionIDs) {
    for (unsigned char id : positionIDs) sensors.push_back(std::make_unique<UltraSound>(id));
    distances.assign(sensors.size(), 0.0);
    valid.assign(sensors.size(), false);
}

UltraSoundGroup::UltraSoundGroup(std::initializer_list<unsigned char> positionIDs)
    : UltraSoundGroup(std::vector<unsigned char>(positionIDs)) {}

UltraSoundGroup::UltraSoundGroup(std::vector<std::pair<unsigned char, std::string>> sensorList) {
    for (const auto& [id, device] : sensorList) sensors.push_back(std::make_unique<UltraSound>(id, device));
    distances.assign(sensors.size(), 0.0);
    valid.assign(sensors.size(), false);
}

UltraSoundGroup::UltraSoundGroup(std::vector<std::unique_ptr<UltraSound>> sensorList) {
    for (auto& s : sensorList)
        if (s) sensors.push_back(std::move(s));  // an empty pointer is no sensor
    distances.assign(sensors.size(), 0.0);
    valid.assign(sensors.size(), false);
}

UltraSoundGroup::~UltraSoundGroup() = default;

std::unique_ptr<UltraSoundGroup> UltraSoundGroup::connect(std::vector<std::pair<unsigned char, std::string>> list,
                                                          std::chrono::milliseconds timeout, std::string* error) {
    UltraSoundConnectOptions options;
    options.timeout = timeout;
    return connect(std::move(list), options, error);
}

std::unique_ptr<UltraSoundGroup> UltraSoundGroup::connect(std::vector<std::pair<unsigned char, std::string>> list,
                                                          const UltraSoundConnectOptions& options, std::string* error) {
    UltraSoundError e;
    auto group = connect(std::move(list), options, &e);
    if (!group && error) *error = e.message;
    return group;
}

std::unique_ptr<UltraSoundGroup> UltraSoundGroup::connect(std::vector<std::pair<unsigned char, std::string>> list,
                                                          const UltraSoundConnectOptions& options, UltraSoundError* error) {
    // Each sensor has its own line, so bringing them up side by side changes nothing
    // on any wire; it only saves the sum of their bring-ups.
    const std::size_t n = list.size();
    std::vector<std::unique_ptr<UltraSound>> up(n);
    std::vector<UltraSoundError> why(n);
    {
        std::vector<std::jthread> threads;
        threads.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            threads.emplace_back([&, i] { up[i] = UltraSound::connect(list[i].first, list[i].second, options, &why[i]); });
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (up[i]) continue;
        if (error) {
            *error = why[i];
            // The sensor's own message names its device.
            error->message = "sensor " + std::to_string(i) + " (position " + std::to_string(list[i].first) + "): " +
                             why[i].message;
        }
        return nullptr;  // and the sensors that did come up are released
    }
    return std::make_unique<UltraSoundGroup>(std::move(up));
}

std::vector<UltraSoundReading> UltraSoundGroup::cycle() {
    const usclock::FineTimers fine;
    const std::size_t n = sensors.size();
    std::vector<UltraSoundReading> readings(n);
    for (std::size_t i = 0; i < n; ++i) {
        sensors[i]->ultrasonicCmd(0);
        usclock::pause(kTriggerSpacing);
    }
    usclock::pause(kPreset1Settle);
    for (std::size_t i = 0; i < n; ++i) {
        readings[i] = sensors[i]->collect(&distances[i]);
        valid[i] = readings[i].valid();
    }

    auto retry = [&](std::size_t i) { return !valid[i] && readings[i].status != UltraSoundStatus::LineLost; };
    for (std::size_t i = 0; i < n; ++i) {
        if (!retry(i)) continue;
        sensors[i]->ultrasonicCmd(1);
        usclock::pause(kTriggerSpacing);
    }
    usclock::pause(kPreset2Settle);
    for (std::size_t i = 0; i < n; ++i) {
        if (!retry(i)) continue;
        readings[i] = sensors[i]->collect(&distances[i]);
        valid[i] = readings[i].valid();
    }
    return readings;
}

std::vector<double> UltraSoundGroup::getDistance() {
    cycle();
    return distances;
}

std::vector<UltraSoundReading> UltraSoundGroup::measure() { return cycle(); }

std::vector<bool> UltraSoundGroup::getValid() const { return valid; }

std::size_t UltraSoundGroup::size() const { return sensors.size(); }

UltraSound& UltraSoundGroup::sensor(std::size_t i) { return *sensors.at(i); }

void UltraSoundGroup::setAirTemperature(double celsius) {
    for (auto& s : sensors) s->setAirTemperature(celsius);
}
