// Several sensors measured in one staggered cycle.
#include <cstdio>
#include <thread>

#include "UltraSound.h"
#include "clock.h"
#include "log.h"
#include "measurement.h"
#include "reach.h"
#include "reconnection.h"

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

namespace {
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", s);
    return text;
}
std::string aboutSensor(const UltraSound& s) { return "sensor " + std::to_string(s.position()) + " on " + s.device(); }
}  // namespace

UltraSoundGroup::UltraSoundGroup() = default;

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

UltraSoundGroup::~UltraSoundGroup() = default;  // the reconnection, declared last, ends first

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
    std::vector<std::unique_ptr<UltraSound>> members(n);
    std::vector<char> up(n);  // not vector<bool>: each thread writes its own element
    std::vector<UltraSoundError> why(n);
    for (std::size_t i = 0; i < n; ++i) members[i].reset(new UltraSound(list[i].first, UltraSound::Unopened{}));
    {
        std::vector<std::jthread> threads;
        threads.reserve(n);
        const bool quiet = uslog::Quiet::active();
        for (std::size_t i = 0; i < n; ++i)
            threads.emplace_back([&, i, quiet] {
                const uslog::Quiet voice(quiet);
                up[i] = members[i]->bringUpOn(list[i].second, options, &why[i]);
            });
    }
    for (std::size_t i = 0; i < n && options.requireAll; ++i) {
        if (up[i]) continue;
        if (error) {
            *error = why[i];
            // The sensor's own message names its device.
            error->message = "sensor " + std::to_string(i) + " (position " + std::to_string(list[i].first) + "): " +
                             why[i].message;
        }
        return nullptr;  // and the sensors that did come up are released
    }
    std::unique_ptr<UltraSoundGroup> group(new UltraSoundGroup());
    group->sensors = std::move(members);
    group->distances.assign(n, 0.0);
    group->valid.assign(n, false);
    if (options.autoReconnect) group->reconnection = std::make_unique<Reconnection>(group->sensors, options);
    for (std::size_t i = 0; i < n; ++i) {
        if (up[i]) continue;
        // Away from the start, as if its line had been lost: told once, tried every retryEvery.
        const UltraSound& s = *group->sensors[i];
        const bool named = !s.device().empty() && why[i].message.find(s.device()) != std::string::npos;
        uslog::line("[ERROR] sensor " + std::to_string(s.position()) + (named ? "" : " on " + s.device()) + ": " +
                        why[i].message +
                        (options.autoReconnect ? "; trying again every " + seconds(options.retryEvery.count() / 1e3) + " s"
                                               : std::string()),
                    s.device());
        if (group->reconnection) group->reconnection->start(i, *group->sensors[i], why[i], false);
    }
    return group;
}

void UltraSoundGroup::setAutoReconnect(bool on, std::chrono::milliseconds retryEvery) {
    UltraSoundConnectOptions o;
    o.autoReconnect = on;
    o.retryEvery = retryEvery;
    setAutoReconnect(o);
}

void UltraSoundGroup::setAutoReconnect(const UltraSoundConnectOptions& options) {
    if (reconnection) {
        // Its attempts end here (the threads read their options unlocked, so they are
        // never changed under them). A member that was away is closed: the next cycle
        // finds it lost and sends it away again; one that is back rejoins now.
        std::vector<std::optional<double>> temperatures;
        for (auto& m : reconnection->members) temperatures.push_back(m->airTemperature);
        reconnection.reset();
        for (std::size_t i = 0; i < sensors.size(); ++i)
            if (temperatures[i]) sensors[i]->setAirTemperature(*temperatures[i]);
    }
    if (options.autoReconnect) reconnection = std::make_unique<Reconnection>(sensors, options);
}

bool UltraSoundGroup::away(std::size_t i) const {
    return reconnection && reconnection->state(i) == Reconnection::State::Away;
}

UltraSoundError UltraSoundGroup::awayReason(std::size_t i) const {
    if (!away(i)) return UltraSoundError{};
    return reconnection->reason(i);  // the worker may have just ended: then it is back
}

// Between cycles: a member that is back rejoins, with its speed of sound (or the air
// temperature the group was given meanwhile).
void UltraSoundGroup::takeBack() {
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        if (reconnection->state(i) != Reconnection::State::Back) continue;
        Reconnection::Member& m = *reconnection->members[i];
        reconnection->finish(i);
        if (m.airTemperature) sensors[i]->setAirTemperature(*m.airTemperature);
        m.airTemperature.reset();
        const double awayFor = std::chrono::duration<double>(Reconnection::Clock::now() - m.lostAt).count();
        uslog::line(aboutSensor(*sensors[i]) + ": back after " + seconds(awayFor) + " s", sensors[i]->device());
    }
}

void UltraSoundGroup::sendAway(std::size_t i, const UltraSoundError& why) {
    const UltraSound& s = *sensors[i];
    uslog::line(aboutSensor(s) + ": line lost, reconnecting every " +
                    seconds(reconnection->options.retryEvery.count() / 1e3) + " s",
                s.device());
    reconnection->start(i, *sensors[i], why, true);
}

std::vector<UltraSoundReading> UltraSoundGroup::cycle() {
    const usclock::FineTimers fine;
    if (reconnection) takeBack();
    const std::size_t n = sensors.size();
    std::vector<UltraSound::Measurement> m;
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m.emplace_back(*sensors[i], &distances[i]);
    // A member away, or one whose port is closed (never up, or lost with nobody to bring
    // it back), is no part of the cycle: it costs the others nothing, and it is never
    // sent a frame.
    std::size_t atHome = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool away = reconnection && reconnection->state(i) != Reconnection::State::Home;
        if (!away && sensors[i]->connected()) {
            ++atHome;
            continue;
        }
        m[i].reading.status = UltraSoundStatus::LineLost;
        m[i].reading.time = std::chrono::steady_clock::now();
        m[i].pass();
    }

    // Preset 1 for all, then for those not yet final their next burst: preset 2, or
    // the same preset to confirm a repeat. The second round's pause is kept even when
    // nobody fires in it; a third and fourth come only for confirmations. With every
    // member out there is nothing to wait for.
    for (int round = 0; n == 0 || atHome > 0; ++round) {
        std::vector<bool> firing(n);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!m[i].next()) continue;
            firing[i] = any = true;
            m[i].trigger();
            usclock::pause(kTriggerSpacing);
        }
        if (round >= 2 && !any) break;
        usclock::pause(round == 0 ? kPreset1Settle : kPreset2Settle);
        for (std::size_t i = 0; i < n; ++i)
            if (firing[i]) m[i].collect();
    }
    for (std::size_t i = 0; i < n; ++i) valid[i] = m[i].reading.valid();
    for (std::size_t i = 0; i < n && reconnection; ++i)
        if (reconnection->state(i) == Reconnection::State::Home && m[i].reading.status == UltraSoundStatus::LineLost)
            sendAway(i, UltraSoundError{UltraSoundErrorCode::LineLost, 0, sensors[i]->device(),
                                        uslog::oneLine("line lost: " + sensors[i]->device())});
    std::vector<UltraSoundReading> out;
    out.reserve(n);
    for (const auto& x : m) out.push_back(x.reading);
    return out;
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
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        if (!away(i)) {
            sensors[i]->setAirTemperature(celsius);
            continue;
        }
        reconnection->members[i]->airTemperature = celsius;  // its bring-up owns it now
    }
}
