// ultrasound::Sensor and probe(): the library's own API over the core's sensor. Every
// call is quiet unless a handler is set.
#include "impl.h"
#include "log.h"

namespace ultrasound {

// Wraps one core sensor behind an Impl. Both connect calls go through bringUp(), which refuses a
// bad position, builds the core sensor and opens it, and they make a Sensor only if that worked.
// The other methods therefore use impl_->core without a check. Calls that talk to the device hold
// a uslog::Quiet until they return.
Sensor::Sensor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sensor::~Sensor() = default;

namespace {
std::unique_ptr<Sensor::Impl> bringUp(int position, const std::string& device, const Settings* settings,
                                      const Options& options, Error* error) {
    const uslog::Quiet quiet;
    // A refusal ends the call before a core sensor exists; the reason is moved out only if the
    // caller gave a place for it.
    if (auto bad = usapi::refusedPosition(position, device)) {
        if (error) *error = std::move(*bad);
        return nullptr;
    }
    auto impl = std::make_unique<Sensor::Impl>();
    impl->owned = std::make_unique<uscore::Sensor>(position);
    // A plain pointer to what owned holds, so it is good only as long as owned keeps that sensor.
    impl->core = impl->owned.get();
    // Has to come before bringUpOn(), so that the bring-up already works with the caller's bytes.
    // connect() passes null and skips this.
    if (settings) impl->core->useSettings(settings->bytes);
    // Returning here destroys impl, and the core sensor with it.
    if (!impl->core->bringUpOn(device, options, error)) return nullptr;
    return impl;
}
}  // namespace

std::unique_ptr<Sensor> Sensor::connect(int position, const std::string& device, const Options& options,
                                        Error* error) {
    auto impl = bringUp(position, device, nullptr, options, error);
    return impl ? std::unique_ptr<Sensor>(new Sensor(std::move(impl))) : nullptr;
}

std::unique_ptr<Sensor> Sensor::connectWith(int position, const std::string& device, const Settings& settings,
                                            const Options& options, Error* error) {
    auto impl = bringUp(position, device, &settings, options, error);
    return impl ? std::unique_ptr<Sensor>(new Sensor(std::move(impl))) : nullptr;
}

Reading Sensor::measure() {
    const uslog::Quiet quiet;
    // The pointer is for the kept distance that the older interface wants; here the Reading alone
    // is the answer.
    return impl_->core->measure(nullptr);
}

bool Sensor::reconnect(const Options& options, Error* error) {
    const uslog::Quiet quiet;
    return impl_->core->reconnect(options, error);
}

// A refused value is the caller's own: given back, not said.
bool Sensor::setSpeedOfSound(double metresPerSecond) {
    return validSpeedOfSound(metresPerSecond) && impl_->core->setSpeedOfSound(metresPerSecond);
}

bool Sensor::setAirTemperature(double celsius) {
    return validAirTemperature(celsius) && impl_->core->setAirTemperature(celsius);
}

double Sensor::speedOfSound() const { return impl_->core->speedOfSound(); }
Reach Sensor::reach() const { return impl_->core->reach(); }
Settings Sensor::settings() const { return Settings{impl_->core->settingBytes()}; }
bool Sensor::burned() const { return impl_->core->burned(); }
bool Sensor::connected() const { return impl_->core->connected(); }
int Sensor::position() const { return impl_->core->position(); }
const std::string& Sensor::device() const { return impl_->core->device(); }

bool probe(const std::string& device, std::chrono::milliseconds timeout, Error* error) {
    const uslog::Quiet quiet;
    return uscore::probe(device, timeout, error);
}

}  // namespace ultrasound
