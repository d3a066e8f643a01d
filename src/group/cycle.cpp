// A group's staggered cycle: every member triggered 1 ms apart, collected, and those
// not yet good triggered again.
#include "clock.h"
#include "group.h"
#include "log.h"
#include "measurement.h"
#include "reach.h"
#include "reconnection.h"

namespace uscore {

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

// A member away, or one whose port is closed (never up, or lost with nobody to bring
// it back), is no part of the cycle: it costs the others nothing, and it is never
// sent a frame. Returns how many take part.
std::size_t Group::leaveOut(std::vector<Sensor::Measurement>& m) {
    std::size_t atHome = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const bool out = reconnection_ && reconnection_->state(i) != Reconnection::State::Home;
        if (!out && sensors_[i]->connected()) {
            ++atHome;
            continue;
        }
        m[i].reading.status = ultrasound::Status::LineLost;
        m[i].reading.time = std::chrono::steady_clock::now();
        m[i].pass();
    }
    return atHome;
}

// Preset 1 for all, then for those not yet final their next burst: preset 2, or the
// same preset to confirm a repeat. The second round's pause is kept even when nobody
// fires in it; a third and fourth come only for confirmations.
void Group::runRounds(std::vector<Sensor::Measurement>& m) {
    const std::size_t n = m.size();
    for (int round = 0;; ++round) {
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
}

std::vector<ultrasound::Reading> Group::cycle() {
    const usclock::FineTimers fine;
    if (reconnection_) takeBack();
    const std::size_t n = sensors_.size();
    std::vector<Sensor::Measurement> m;
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m.emplace_back(*sensors_[i], &distances_[i]);
    // With every member out there is nothing to wait for.
    if (leaveOut(m) > 0 || n == 0) runRounds(m);
    for (std::size_t i = 0; i < n; ++i) valid_[i] = m[i].reading.valid();
    for (std::size_t i = 0; i < n && reconnection_; ++i)
        if (reconnection_->state(i) == Reconnection::State::Home && m[i].reading.status == ultrasound::Status::LineLost)
            sendAway(i, ultrasound::Error{ultrasound::ErrorCode::LineLost, 0, sensors_[i]->device(),
                                          uslog::oneLine("line lost: " + sensors_[i]->device())});
    std::vector<ultrasound::Reading> out;
    out.reserve(n);
    for (const auto& x : m) out.push_back(x.reading);
    return out;
}

}  // namespace uscore
