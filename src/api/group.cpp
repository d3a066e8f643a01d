// ultrasound::Group: several sensors measured in one staggered cycle.
#include <string>

#include "convert.h"
#include "impl.h"
#include "log.h"

namespace ultrasound {

struct Group::Impl {
    std::unique_ptr<UltraSoundGroup> g;
    std::vector<std::unique_ptr<Sensor>> members;  // views of g's sensors
};

Group::Group(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Group::~Group() = default;

std::unique_ptr<Group> Group::connect(std::vector<Member> members, const Options& options, Error* error) {
    const uslog::Quiet quiet;
    auto failWith = [&](Error e) {
        if (error) *error = std::move(e);
        return nullptr;
    };
    if (members.empty()) return failWith(Error{ErrorCode::BadArgument, 0, {}, "a group needs at least one sensor"});
    std::vector<std::pair<unsigned char, std::string>> list;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (auto bad = usapi::refusedPosition(members[i].position, members[i].device)) {
            bad->message = "sensor " + std::to_string(i) + ": " + bad->message;
            return failWith(*bad);
        }
        list.emplace_back(static_cast<unsigned char>(members[i].position), std::move(members[i].device));
    }
    UltraSoundError why;
    auto g = UltraSoundGroup::connect(std::move(list), usapi::toOld(options), &why);
    if (!g) return failWith(usapi::toNew(why));
    auto impl = std::make_unique<Impl>();
    for (std::size_t i = 0; i < g->size(); ++i) {
        auto view = std::make_unique<Sensor::Impl>();
        view->s = &g->sensor(i);
        impl->members.push_back(std::unique_ptr<Sensor>(new Sensor(std::move(view))));
    }
    impl->g = std::move(g);
    return std::unique_ptr<Group>(new Group(std::move(impl)));
}

std::vector<Reading> Group::measure() {
    const uslog::Quiet quiet;
    std::vector<Reading> out;
    for (const UltraSoundReading& r : impl_->g->measure()) out.push_back(usapi::toNew(r));
    return out;
}

std::size_t Group::size() const { return impl_->members.size(); }

Sensor& Group::sensor(std::size_t i) { return *impl_->members.at(i); }

bool Group::away(std::size_t i) const { return impl_->g->away(i); }

std::optional<Error> Group::awayReason(std::size_t i) const {
    if (!impl_->g->away(i)) return std::nullopt;
    return usapi::toNew(impl_->g->awayReason(i));
}

void Group::setAutoReconnect(bool on, std::chrono::milliseconds retryEvery) {
    const uslog::Quiet quiet;
    impl_->g->setAutoReconnect(on, retryEvery);
}

void Group::setReconnection(const Options& options) {
    const uslog::Quiet quiet;
    impl_->g->setAutoReconnect(usapi::toOld(options));
}

bool Group::setAirTemperature(double celsius) {
    if (!validAirTemperature(celsius)) return false;
    const uslog::Quiet quiet;
    impl_->g->setAirTemperature(celsius);
    return true;
}

}  // namespace ultrasound
