// ultrasound::Group: the library's own API over the core's group. Every call is
// quiet unless a handler is set.
#include "impl.h"
#include "log.h"

namespace ultrasound {

Group::Group(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Group::~Group() = default;

namespace {
// The members' sensors, unopened, or the argument that refuses them.
std::optional<Error> prepare(const std::vector<Member>& members, Group::Impl& impl) {
    if (members.empty()) return Error{ErrorCode::BadArgument, 0, {}, "a group needs at least one sensor"};
    for (std::size_t i = 0; i < members.size(); ++i) {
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
    const uslog::Quiet quiet;
    auto impl = std::make_unique<Impl>();
    if (auto bad = prepare(members, *impl)) {
        if (error) *error = std::move(*bad);
        return nullptr;
    }
    std::vector<uscore::Sensor*> cores;
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < members.size(); ++i) {
        cores.push_back(impl->cores[i].get());
        devices.push_back(std::move(members[i].device));
    }
    impl->group = uscore::Group::connect(cores, devices, options, error);
    if (!impl->group) return nullptr;
    for (uscore::Sensor* core : cores) {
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

std::size_t Group::size() const { return impl_->members.size(); }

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
