// A sensor's readings: triggers, the result's collection, the confirmation of a
// repeated result, and the reply's decoding.
#include <algorithm>
#include <cmath>

#include "SerialLink.h"
#include "clock.h"
#include "log.h"
#include "measurement.h"
#include "reach.h"
#include "sensor.h"

namespace uscore {

namespace {
// A lone sensor's result is asked this long after its trigger, or once the chip's
// listening is over if that is later: everything it can hear is back by then. The
// compiled-in settings listen at most 12.3 ms (2.11 m), so they are always asked at 15.
constexpr usclock::Nanos kEchoPause = 15 * usclock::kMs;
static_assert(usreach::about(usreach::reachOf(kEchoPause), 2.57));
static_assert(usproto::listeningTimeNs(0x02, 2) < kEchoPause && usproto::listeningTimeNs(0x01, 2) < kEchoPause);

ultrasound::Reading statusOnly(ultrasound::Status status) {
    ultrasound::Reading r;
    r.status = status;
    r.time = std::chrono::steady_clock::now();
    return r;
}
}  // namespace

usclock::Nanos Sensor::echoPause(int preset) const { return std::max(kEchoPause, listening(preset)); }

void Sensor::trigger(int preset) {
    lastPreset_ = preset;
    triggeredAt_ = std::chrono::steady_clock::now();
    send(static_cast<unsigned char>(usproto::kPreset1BurstListen + preset - 1));
}

// Requests and reads the result of the last trigger. A reply that was read and
// passed its checks stores its distance in *distance, whether or not it is valid.
ultrasound::Reading Sensor::collect(double* distance, bool* fresh) {
    if (fresh) *fresh = false;
    if (!link_->isOpen()) return statusOnly(ultrasound::Status::LineLost);
    const LinkResult outcome = requestResult();
    ultrasound::Reading r = statusOnly(ultrasound::Status::NoReply);
    noteHeldResult(outcome.status == LinkStatus::Ok, fresh);
    switch (outcome.status) {
        case LinkStatus::Ok: break;
        case LinkStatus::LineLost: r.status = ultrasound::Status::LineLost; return r;
        case LinkStatus::BadReply: r.status = ultrasound::Status::BadReply; return r;
        default: return r;  // NoReply
    }
    r.preset = lastPreset_;
    r.triggered = triggeredAt_;
    r.echoWidthUs = echoWidthUs();
    r.amplitude = amplitude();
    // The older calls keep the value of "no echo" (11.24 m at 343 m/s) as a distance.
    if (distance) *distance = decodeDistance(soundSpeed_);
    if (usproto::timeOfFlight(measResult_) == usproto::kNoEcho) {
        r.status = ultrasound::Status::NoEcho;
        return r;
    }
    r.distance = decodeDistance(soundSpeed_);
    r.status = r.distance < ultrasound::kValidLimit ? ultrasound::Status::Good : ultrasound::Status::OutOfRange;
    // Half the round trip, in nanoseconds: 500 a microsecond of the time of flight.
    if (r.valid()) r.heard = triggeredAt_ + std::chrono::nanoseconds(500LL * usproto::timeOfFlight(measResult_));
    return r;
}

// What the chip holds after a result request: the reply's result if it came intact,
// else one never seen. Whether the reply proves a burst since the last one read: it
// differs from it, or there was none since the bring-up.
void Sensor::noteHeldResult(bool read, bool* fresh) {
    if (!read) {
        held_ = Held::Unknown;
        return;
    }
    const unsigned char* result = measResult_ + usproto::meas::kTofHigh;
    static_assert(usproto::meas::kAmplitude + 1 - usproto::meas::kTofHigh == sizeof heldResult_);
    const bool repeat =
        held_ == Held::Unknown || (held_ == Held::Known && std::equal(result, result + sizeof heldResult_, heldResult_));
    std::copy_n(result, sizeof heldResult_, heldResult_);
    held_ = Held::Known;
    if (fresh) *fresh = !repeat;
}

void Sensor::Measurement::collect() {
    const int preset = *next_;
    bool fresh = false;
    ultrasound::Reading r = sensor.collect(nullptr, &fresh);
    if (r.valid() && !fresh) {
        if (!confirming_) {
            // The same preset once more: a burst that is heard changes the result.
            confirming_ = true;
            return;
        }
        uslog::line("[ERROR] The chip repeated its result after a second burst: its triggers were lost",
                    sensor.device());
        const auto at = r.time;
        r = ultrasound::Reading{};
        r.status = ultrasound::Status::BadReply;
        r.time = at;
    }
    confirming_ = false;
    if (r.measured() && distance) *distance = r.distance;
    if (r.status == ultrasound::Status::NoEcho && distance) *distance = sensor.decodeDistance(sensor.speedOfSound());
    reading = r;
    if (r.valid() || r.status == ultrasound::Status::LineLost || preset == 2)
        next_.reset();
    else
        next_ = 2;
}

ultrasound::Reading Sensor::measure(double* distance) {
    const usclock::FineTimers fine;
    if (!link_->isOpen()) return collect(distance);  // LineLost, at once
    Measurement m(*this, distance);
    while (m.next()) {
        const int preset = *m.next();
        m.trigger();
        usclock::pause(echoPause(preset));
        m.collect();
    }
    return m.reading;
}

double Sensor::decodeDistance(double metresPerSecond) const {
    // Half the round trip, the odd microsecond dropped.
    const unsigned oneWayUs = usproto::timeOfFlight(measResult_) >> 1;
    return static_cast<double>(oneWayUs) * 1e-6 * metresPerSecond;
}

double Sensor::echoWidthUs() const { return measResult_[usproto::meas::kEchoWidth] * 16.0; }

int Sensor::amplitude() const { return measResult_[usproto::meas::kAmplitude]; }

}  // namespace uscore
