// ultrasound::Group: the library's own API over the core's group. Every call is
// quiet unless a handler is set.
#include <algorithm>

#include "impl.h"
#include "log.h"

namespace ultrasound {

// Puts the public group API over the core's group. Connecting checks the arguments, makes one core
// sensor per member, gives the cores any settings, and passes plain pointers to the core group.
// Once that has connected, each core gets a public Sensor view. Index i means the same sensor in
// members, cores, devices and views, so the loops must keep that order. Later calls mostly forward
// to the core group.
Group::Group(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Group::~Group() = default;

namespace {
// The members' sensors, unopened, or the argument that refuses them.
std::optional<Error> prepare(const std::vector<Member>& members, Group::Impl& impl) {
    if (members.empty()) return Error{ErrorCode::BadArgument, 0, {}, "a group needs at least one sensor"};
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Checked before the core sensor is made, so a position outside 0-255 never reaches its
        // constructor. Cores already made for earlier members go when the caller drops impl.
        if (auto bad = usapi::refusedPosition(members[i].position, members[i].device)) {
            bad->message = "sensor " + std::to_string(i) + ": " + bad->message;
            return bad;
        }
        impl.cores.push_back(std::make_unique<uscore::Sensor>(members[i].position));
    }
    return std::nullopt;
}
}  // namespace

std::unique_ptr<Group> Group::connect(std::vector<Member> members, const Options& options, Error* error) {
    return connectWith(std::move(members), {}, options, error);
}

// No settings: each member's position's own.
std::unique_ptr<Group> Group::connectWith(std::vector<Member> members, const std::vector<Settings>& settings,
                                          const Options& options, Error* error) {
    const uslog::Quiet quiet;
    auto impl = std::make_unique<Impl>();
    auto bad = prepare(members, *impl);
    // None or one passes for a group of any size; otherwise the counts must match, so 2 settings
    // for 3 members are refused.
    if (!bad && settings.size() > 1 && settings.size() != members.size())
        bad = Error{ErrorCode::BadArgument, 0, {},
                    std::to_string(settings.size()) + " settings for " + std::to_string(members.size()) +
                        " sensors: give one for each, or one for all"};
    if (bad) {
        if (error) *error = std::move(*bad);
        return nullptr;
    }
    // Has to come before the core group connects. A single entry serves all members through index
    // 0; an empty list skips the loop.
    for (std::size_t i = 0; i < impl->cores.size() && !settings.empty(); ++i)
        impl->cores[i]->useSettings(settings[settings.size() == 1 ? 0 : i].bytes);
    std::vector<uscore::Sensor*> cores;
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < members.size(); ++i) {
        cores.push_back(impl->cores[i].get());
        devices.push_back(std::move(members[i].device));
    }
    impl->group = uscore::Group::connect(cores, devices, options, error);
    if (!impl->group) return nullptr;
    for (uscore::Sensor* core : cores) {
        // The view's owned pointer stays null: the core belongs to impl->cores, and owning it here
        // too would delete it twice.
        auto view = std::make_unique<Sensor::Impl>();
        view->core = core;
        impl->members.push_back(std::unique_ptr<Sensor>(new Sensor(std::move(view))));
    }
    return std::unique_ptr<Group>(new Group(std::move(impl)));
}

std::vector<Reading> Group::measure() {
    const uslog::Quiet quiet;
    return impl_->group->cycle();
}

std::vector<Reach> Group::reach() const { return impl_->group->reach(); }

bool Group::setFiring(Firing firing, const FiringSets& sets, Error* error) {
    // An empty result means the firing was accepted; otherwise it holds the reason.
    auto why = impl_->group->setFiring(firing, sets);
    if (why && error) *error = Error{ErrorCode::BadArgument, 0, {}, uslog::oneLine(*why)};
    return !why;  // a refusal is the caller's own: given back, not said
}

bool checkFiring(Firing firing, const FiringSets& sets, std::size_t members, Error* error) {
    auto why = uscore::firingFault(firing, sets, members);
    if (why && error) *error = Error{ErrorCode::BadArgument, 0, {}, uslog::oneLine(*why)};
    return !why;
}

Firing Group::firing() const { return impl_->group->firing(); }

FiringSets Group::firingSets() const { return impl_->group->firingSets(); }

// Greedy: each member into the first set whose members are all a quarter turn or more
// away from it. Steps d apart on a ring of n are d * 360 / n degrees apart.
FiringSets ringSets(std::size_t members) {
    FiringSets sets;
    const auto apart = [members](std::size_t a, std::size_t b) {
        // Larger minus smaller, since an unsigned difference would wrap below zero.
        const std::size_t d = a > b ? a - b : b - a;
        // The shorter way round counts: of 8, members 0 and 7 are 1 step apart, and 4 * 1 < 8
        // keeps them in separate sets. Multiplying avoids the rounding of members / 4, which for 5
        // would be 1 and let neighbours share a set.
        return 4 * std::min(d, members - d) >= members;
    };
    for (std::size_t i = 0; i < members; ++i) {
        auto fit = std::find_if(sets.begin(), sets.end(), [&](const std::vector<std::size_t>& set) {
            return std::all_of(set.begin(), set.end(), [&](std::size_t j) { return apart(i, j); });
        });
        // With 8 members this ends as {0,2,4,6} and {1,3,5,7}; with 5 as {0,2}, {1,3} and {4}. No
        // members give no sets.
        if (fit == sets.end()) sets.emplace_back(1, i);
        else fit->push_back(i);
    }
    return sets;
}

std::size_t Group::size() const { return impl_->members.size(); }

// An index past the end throws std::out_of_range. The reference is good only while the group
// lives.
Sensor& Group::sensor(std::size_t i) { return *impl_->members.at(i); }

bool Group::away(std::size_t i) const { return impl_->group->away(i); }

std::optional<Error> Group::awayReason(std::size_t i) const { return impl_->group->awayReason(i); }

void Group::setAutoReconnect(bool on, std::chrono::milliseconds retryEvery) {
    const uslog::Quiet quiet;
    impl_->group->setAutoReconnect(on, retryEvery);
}

void Group::setReconnection(const Options& options) {
    const uslog::Quiet quiet;
    impl_->group->setReconnection(options);
}

bool Group::setAirTemperature(double celsius) {
    return validAirTemperature(celsius) && impl_->group->setAirTemperature(celsius);  // a refusal unsaid
}

}  // namespace ultrasound
