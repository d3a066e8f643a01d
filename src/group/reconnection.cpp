// Members brought back in the background while the others keep their cycle.
#include <sys/stat.h>

#include "log.h"
#include "reconnection.h"

namespace uscore {

namespace {
// A kernel name (/dev/ttyUSB0, /dev/pts/3) goes to whichever device comes first, so a
// robot with two adapters can swap its sensors on a replug; a udev link follows the
// adapter. Told while the device is there: once lost, both are gone.
bool isKernelName(const std::string& device) {
    struct stat st{};
    return lstat(device.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}
}  // namespace

Group::Reconnection::Reconnection(const std::vector<Sensor*>& sensors,
                                            const ultrasound::Options& o)
    : options(withCancel(o, &stop_)) {
    for (const auto& s : sensors) {
        members.push_back(std::make_unique<Member>());
        members.back()->kernelName = isKernelName(s->device());
    }
}

Group::Reconnection::~Reconnection() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& m : members)
        if (m->worker.joinable()) m->worker.join();
}

void Group::Reconnection::start(std::size_t i, Sensor& sensor, const ultrasound::Error& why, bool tryNow) {
    Member& m = *members[i];
    if (m.kernelName && !m.toldName) {
        // Advice, not an error: the sensor may well come back right.
        m.toldName = true;
        uslog::line("sensor " + std::to_string(sensor.position()) + " on " + sensor.device() +
                        ": reconnecting by the kernel's name, which another adapter may take; name the device by a "
                        "link that follows it (/dev/serial/by-id/...)",
                    sensor.device());
    }
    if (m.worker.joinable()) m.worker.join();  // an earlier return's, already ended
    {
        std::lock_guard lock(mu_);
        m.reason = why;
    }
    m.lostAt = Clock::now();
    m.state.store(State::Away, std::memory_order_release);
    m.worker = std::thread([this, i, &sensor, tryNow] { run(i, sensor, tryNow); });
}

void Group::Reconnection::finish(std::size_t i) {
    Member& m = *members[i];
    if (m.worker.joinable()) m.worker.join();  // it has set Back as its last act
    m.state.store(State::Home, std::memory_order_relaxed);
}

ultrasound::Error Group::Reconnection::reason(std::size_t i) const {
    std::lock_guard lock(mu_);
    return members[i]->reason;
}

void Group::Reconnection::run(std::size_t i, Sensor& sensor, bool tryNow) {
    Member& m = *members[i];
    // Attempts start every retryEvery; one that takes longer is followed at once.
    Clock::time_point next = tryNow ? Clock::now() : Clock::now() + options.retryEvery;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (wake_.wait_until(lock, next, [&] { return stop_.load(); })) return;
        }
        next = Clock::now() + options.retryEvery;
        ultrasound::Error why;
        bool up;
        {
            const uslog::Muted quiet;  // the same failure each time says nothing new
            up = sensor.reconnect(options, &why);
        }
        if (up) {
            m.state.store(State::Back, std::memory_order_release);
            return;
        }
        if (stop_) return;
        std::lock_guard lock(mu_);
        m.reason = why;
    }
}

}  // namespace uscore
