// Several sensors measured in one staggered cycle.
#include "UltraSound.h"
#include "clock.h"

namespace {
using usclock::kMs;
constexpr usclock::Nanos kTriggerSpacing = 1 * kMs;  // keeps the bursts of neighbours apart
constexpr usclock::Nanos kPreset1Settle = 6 * kMs;
constexpr usclock::Nanos kPreset2Settle = 15 * kMs;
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

UltraSoundGroup::~UltraSoundGroup() = default;

std::vector<double> UltraSoundGroup::getDistance() {
    const usclock::FineTimers fine;
    const std::size_t n = sensors.size();
    for (std::size_t i = 0; i < n; ++i) {
        sensors[i]->ultrasonicCmd(0);
        usclock::pause(kTriggerSpacing);
    }
    usclock::pause(kPreset1Settle);
    for (std::size_t i = 0; i < n; ++i) valid[i] = sensors[i]->pullUltrasonicMeasResult(distances[i]);

    for (std::size_t i = 0; i < n; ++i) {
        if (valid[i]) continue;
        sensors[i]->ultrasonicCmd(1);
        usclock::pause(kTriggerSpacing);
    }
    usclock::pause(kPreset2Settle);
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) valid[i] = sensors[i]->pullUltrasonicMeasResult(distances[i]);
    }
    return distances;
}

std::vector<bool> UltraSoundGroup::getValid() const { return valid; }
