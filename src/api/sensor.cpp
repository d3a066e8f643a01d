// ultrasound::Sensor and the free functions of the library's own API.
#include <cmath>
#include <string>

#include "convert.h"
#include "impl.h"
#include "log.h"

namespace ultrasound {

Sensor::Sensor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sensor::~Sensor() = default;

namespace {
bool fail(Error* error, Error e) {
    if (error) *error = std::move(e);
    return false;
}
}  // namespace

std::unique_ptr<Sensor> Sensor::connect(int position, const std::string& device, const Options& options,
                                        Error* error) {
    const uslog::Quiet quiet;
    if (auto bad = usapi::refusedPosition(position, device)) {
        fail(error, *bad);
        return nullptr;
    }
    UltraSoundError why;
    auto s = UltraSound::connect(static_cast<unsigned char>(position), device, usapi::toOld(options), &why);
    if (!s) {
        fail(error, usapi::toNew(why));
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->s = s.get();
    impl->owned = std::move(s);
    return std::unique_ptr<Sensor>(new Sensor(std::move(impl)));
}

Reading Sensor::measure() {
    const uslog::Quiet quiet;
    return usapi::toNew(impl_->s->measure());
}

bool Sensor::reconnect(const Options& options, Error* error) {
    const uslog::Quiet quiet;
    UltraSoundError why;
    if (impl_->s->reconnect(usapi::toOld(options), &why)) return true;
    return fail(error, usapi::toNew(why));
}

bool Sensor::setSpeedOfSound(double metresPerSecond) {
    if (!std::isfinite(metresPerSecond) || metresPerSecond <= 0) return false;
    const uslog::Quiet quiet;
    impl_->s->setSpeedOfSound(metresPerSecond);
    return true;
}

bool Sensor::setAirTemperature(double celsius) {
    return validAirTemperature(celsius) && setSpeedOfSound(speedOfSoundAt(celsius));
}

double Sensor::speedOfSound() const { return impl_->s->speedOfSound(); }
bool Sensor::burned() const { return impl_->s->burned(); }
bool Sensor::connected() const { return impl_->s->connected(); }
int Sensor::position() const { return impl_->s->position(); }
const std::string& Sensor::device() const { return impl_->s->device(); }

bool probe(const std::string& device, std::chrono::milliseconds timeout, Error* error) {
    const uslog::Quiet quiet;
    UltraSoundError why;
    if (UltraSound::probe(device, timeout, &why)) return true;
    return fail(error, usapi::toNew(why));
}

}  // namespace ultrasound
