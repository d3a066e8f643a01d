// Whether a chip answers on a port, by the connection test alone.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "SerialLink.h"
#include "clock.h"
#include "descriptor.h"
#include "frames.h"
#include "log.h"
#include "protocol.h"
#include "sensor.h"

namespace uscore {

namespace {

using usframes::kConnectionTest;

// The link asks a USB adapter for low latency and leaves it so, which suits a sensor
// that stays. A probe only passes by: the flag goes back as it was.
class LatencyFlag {
public:
    explicit LatencyFlag(const std::string& device) {
        // Before the link opens it; no lock, nothing written. A port held exclusively
        // refuses this open, and the link then says it is in use.
        usfd::Descriptor fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        serial_struct s{};
        if (!fd.valid() || ioctl(fd.get(), TIOCGSERIAL, &s) != 0) return;  // a pseudo-terminal, or no port
        if (s.flags & ASYNC_LOW_LATENCY) return;                           // the link changes nothing
        fd_ = std::move(fd);
        saved_ = s;
    }
    // Call while the link still holds the port: once it has let go, another program may have it.
    void restore() {
        if (saved_) ioctl(fd_.get(), TIOCSSERIAL, &*saved_);
        saved_.reset();
    }

private:
    usfd::Descriptor fd_;
    std::optional<serial_struct> saved_;
};

}  // namespace

bool probe(const std::string& device, std::chrono::milliseconds timeout, ultrasound::Error* error) {
    // The answer is the result: a scan of many ports would otherwise fill the console.
    const uslog::Muted quiet;
    auto fail = [&](ultrasound::ErrorCode code, std::string message, int systemError = 0) {
        if (error) *error = ultrasound::Error{code, systemError, device, uslog::oneLine(message)};
        return false;
    };
    if (device.empty()) return fail(ultrasound::ErrorCode::NoDevice, "No serial device given");

    LatencyFlag latency(device);
    SerialLink link;
    link.setName(device);
    OpenFailure why;
    if (!link.open(device.c_str(), &why)) return fail(why.code, why.message(device), why.systemError);

    const int length = static_cast<int>(kConnectionTest.size);
    const LinkResult sent = link.writeAll(kConnectionTest.bytes.data(), length);
    unsigned char reply[usproto::kRegisterReplyLength] = {};
    constexpr int kWanted = static_cast<int>(usproto::kRegisterReplyLength);
    int got = 0;
    bool lost = sent.status == LinkStatus::LineLost;
    if (sent.status == LinkStatus::Ok) {
        // Each read waits up to the library's reply budget (kReplyWait); a longer time-out
        // takes as many as fit.
        const auto bound = std::min(timeout, std::chrono::milliseconds(std::chrono::hours(24)));
        const usclock::Deadline deadline(std::chrono::nanoseconds(bound).count());
        while (got < kWanted) {
            const LinkResult r = link.readReply(reply + got, kWanted - got);
            got += r.count;
            if (r.status == LinkStatus::LineLost) lost = true;
            if (lost || r.status == LinkStatus::SystemError || deadline.expired()) break;
        }
    }
    latency.restore();
    link.close();

    if (lost) return fail(ultrasound::ErrorCode::LineLost, "line lost: " + device);
    if (sent.status != LinkStatus::Ok) return fail(ultrasound::ErrorCode::NoAnswer, device + ": the connection test could not be sent");
    if (got == 0) return fail(ultrasound::ErrorCode::NoAnswer, "no chip answered on " + device);
    // A loopback or another device talks back too: only a reply that passes the
    // chip's checks is a chip's.
    if (got < kWanted || !usproto::replyIntact(reply))
        return fail(ultrasound::ErrorCode::NoAnswer, device + " answered, but not as the chip does");
    return true;
}

}  // namespace uscore
