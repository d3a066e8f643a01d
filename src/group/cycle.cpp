// A group's staggered cycle: every member triggered 1 ms apart, collected, and those
// not yet good triggered again.
#include <algorithm>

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

// After the last trigger's spacing, or the longest listening time of the bursts just
// fired if that is longer. In a group of n the first sensor's result is asked n + 6 ms
// after its trigger, the last's 7 ms after plus the collections ahead of it (about
// 1 ms each: 9 bytes on the wire). The compiled-in settings listen 4.1 ms with preset 1
// and at most 12.3 ms with preset 2, so their waits are these: every echo the chip can
// hear is back before its result is asked.
constexpr usclock::Nanos kPreset1Settle = 6 * kMs;
constexpr usclock::Nanos kPreset2Settle = 15 * kMs;
static_assert(about(reachOf(kPreset1Settle), 1.03));
static_assert(about(reachOf(kTriggerSpacing + kPreset1Settle), 1.20));
static_assert(about(reachOf(kPreset2Settle), 2.57));
static_assert(usproto::listeningTimeNs(0x02, 1) < kPreset1Settle && usproto::listeningTimeNs(0x02, 2) < kPreset2Settle);

// The pause after the triggers of `round`, for bursts that listen up to `listening`.
usclock::Nanos settleOf(int round, usclock::Nanos listening) {
    return std::max(round == 0 ? kPreset1Settle : kPreset2Settle, listening);
}

// The same for a burst of `preset` in a schedule of sets, which waits for each burst what
// its preset needs: a confirming preset-1 burst is not kept waiting as long as a preset-2 one.
usclock::Nanos settleOfPreset(int preset, usclock::Nanos listening) {
    return std::max(preset == 1 ? kPreset1Settle : kPreset2Settle, listening);
}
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

// Preset 1 for the set, then for those not yet final their next burst: preset 2, or the
// same preset to confirm a repeat. `staggered`: the cycle as it has always been, whose
// second round's pause is kept even when nobody fires in it and lasts 15 ms whatever
// it fires; a third and fourth come only for confirmations. Otherwise each round waits
// what its bursts' presets need.
void Group::runRounds(std::vector<Sensor::Measurement>& m, const std::vector<std::size_t>& set, bool staggered) {
    for (int round = 0;; ++round) {
        std::vector<std::size_t> fired;
        usclock::Nanos listening = 0, settle = 0;
        for (const std::size_t i : set) {
            if (!m[i].next()) continue;
            const int preset = *m[i].next();
            fired.push_back(i);
            listening = std::max(listening, m[i].sensor.listening(preset));
            settle = std::max(settle, settleOfPreset(preset, m[i].sensor.listening(preset)));
            m[i].trigger();
            usclock::pause(kTriggerSpacing);
        }
        if (fired.empty() && (round >= 2 || (round == 1 && !staggered))) break;
        usclock::pause(staggered ? settleOf(round, listening) : settle);
        for (const std::size_t i : fired) m[i].collect();
    }
}

ultrasound::FiringSets Group::firingSets() const {
    const std::size_t n = sensors_.size();
    ultrasound::FiringSets out;
    switch (firing_) {
        case ultrasound::Firing::Staggered:
            out.emplace_back();
            for (std::size_t i = 0; i < n; ++i) out.back().push_back(i);
            break;
        case ultrasound::Firing::OneAtATime:
            for (std::size_t i = 0; i < n; ++i) out.push_back({i});
            break;
        case ultrasound::Firing::Sets: out = sets_; break;
    }
    return out;
}

std::optional<std::string> firingFault(ultrasound::Firing firing, const ultrasound::FiringSets& sets, std::size_t n) {
    if (firing != ultrasound::Firing::Sets) {
        if (!sets.empty()) return std::string("firing sets are for the sets schedule, not ") + ultrasound::firingName(firing);
        return std::nullopt;
    }
    if (sets.empty()) return std::string("the sets schedule needs sets");
    std::vector<int> seen(n, -1);
    for (std::size_t k = 0; k < sets.size(); ++k) {
        if (sets[k].empty()) return "firing set " + std::to_string(k) + " is empty";
        for (const std::size_t i : sets[k]) {
            if (i >= n)
                return "firing set " + std::to_string(k) + " names sensor " + std::to_string(i) + ", and the group has " +
                       std::to_string(n) + (n > 0 ? " (0-" + std::to_string(n - 1) + ")" : "");
            if (seen[i] >= 0)
                return "sensor " + std::to_string(i) + " is in firing set " + std::to_string(seen[i]) +
                       (seen[i] == static_cast<int>(k) ? " twice" : " and in set " + std::to_string(k));
            seen[i] = static_cast<int>(k);
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (seen[i] < 0) return "sensor " + std::to_string(i) + " is in no firing set";
    return std::nullopt;
}

std::optional<std::string> Group::setFiring(ultrasound::Firing firing, const ultrasound::FiringSets& sets) {
    if (auto why = firingFault(firing, sets, sensors_.size())) return why;
    firing_ = firing;
    sets_ = firing == ultrasound::Firing::Sets ? sets : ultrasound::FiringSets{};
    return std::nullopt;
}

// A member's echo counts if its chip still listened when it came back and the result
// was asked after that: at the soonest, the spacing and the settle after its trigger,
// which last at least its own listening time.
std::vector<ultrasound::Reach> Group::reach() const {
    std::vector<ultrasound::Reach> out;
    for (const Sensor* s : sensors_) {
        const auto within = [s](int preset) {
            const usclock::Nanos listening = s->listening(preset);
            const usclock::Nanos asked = kTriggerSpacing + settleOf(preset - 1, listening);
            return ultrasound::reachWithin(std::chrono::nanoseconds(std::min(listening, asked)), s->speedOfSound());
        };
        out.push_back({within(1), within(2)});
    }
    return out;
}

std::vector<ultrasound::Reading> Group::cycle() {
    const usclock::FineTimers fine;
    if (reconnection_) takeBack();
    const std::size_t n = sensors_.size();
    std::vector<Sensor::Measurement> m;
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m.emplace_back(*sensors_[i], &distances_[i]);
    // With every member out there is nothing to wait for.
    const bool anyHome = leaveOut(m) > 0;
    if (firing_ == ultrasound::Firing::Staggered) {
        if (anyHome || n == 0) runRounds(m, firingSets().front(), true);
    } else {
        // A set whose members are all out is skipped: nothing of it listens.
        for (const auto& set : firingSets())
            if (std::any_of(set.begin(), set.end(), [&](std::size_t i) { return m[i].next().has_value(); }))
                runRounds(m, set, false);
    }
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
