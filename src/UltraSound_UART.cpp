// One sensor above its link: frames, the link's public calls, measurement with its
// replies kept in step, and the reading's decoding.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SerialLink.h"
#include "UltraSound.h"
#include "clock.h"
#include "frames.h"
#include "log.h"
#include "measurement.h"
#include "positions.h"
#include "protocol.h"
#include "reach.h"

// The class's size is part of the 1.0 ABI: new state goes into its padding or behind a pointer.
static_assert(sizeof(void*) != 8 || sizeof(UltraSound) == 200);

namespace {

using usclock::kMs;
using usframes::kConnectionTest;

// Stale bytes drained ahead of a synchronising reply: at most a few replies' worth.
constexpr usclock::Nanos kDrainBudget = 30 * kMs;

// A lone sensor's result is asked this long after its trigger: an echo from up to
// about 2.57 m is back by then. So an object at 1.5-2.4 m is preset 1's here, while a
// one-sensor group, which asks 7 ms after (1.2 m), finds it only with preset 2. What
// the chip hears within its own listening window bounds both.
constexpr usclock::Nanos kEchoPause = 15 * kMs;
static_assert(usreach::about(usreach::reachOf(kEchoPause), 2.57));

// The chip answers requests in order. So once the reply to a register read has come
// (3 bytes, where a measurement's are 6), whole and with the line quiet after it,
// nothing older can follow. Bytes ahead of it are older replies' and are dropped.
// On failure, `failure` says what the line did and the console line is printed.
bool resynchronise(SerialLink& link, LinkResult& failure) {
    unsigned char tail[usproto::kRegisterReplyLength] = {};
    constexpr int kTail = static_cast<int>(usproto::kRegisterReplyLength);
    auto failWith = [&](LinkResult r, int wanted) {
        failure = r;
        link.tell(Direction::Receive, r, wanted, tail);
        return false;
    };
    const LinkResult sent = link.writeAll(kConnectionTest.bytes.data(), static_cast<int>(kConnectionTest.size));
    if (sent.status != LinkStatus::Ok) {
        link.tell(Direction::Send, sent, static_cast<int>(kConnectionTest.size), nullptr);
        failure = sent.status == LinkStatus::LineLost ? sent : LinkResult{LinkStatus::TimedOut, 0};
        return false;
    }
    LinkResult r = link.readReply(tail, kTail);
    if (r.status != LinkStatus::Ok) return failWith(r, kTail);  // nothing, too little, or the line gone
    const usclock::Deadline drain(kDrainBudget);
    while (link.moreBytesFollow()) {
        if (drain.expired()) return failWith({LinkStatus::BadReply, kTail}, kTail);
        std::memmove(tail, tail + 1, kTail - 1);
        r = link.readReply(tail + kTail - 1, 1);
        if (r.status != LinkStatus::Ok) return failWith(r.status == LinkStatus::LineLost ? r : LinkResult{LinkStatus::BadReply, kTail}, kTail);
    }
    if (!link.isOpen()) return failWith({LinkStatus::LineLost, 0}, kTail);
    if (!usproto::replyIntact(tail)) return failWith({LinkStatus::BadReply, kTail}, kTail);
    return true;
}

}  // namespace

void UltraSound::open_set(const char* dev_name) {
    if (!link->open(dev_name, nullptr)) std::exit(-1);
}

int UltraSound::setPort() { return 0; }

int UltraSound::serialSend(const unsigned char* sendBuf, int sendLen) {
    setPort();
    const LinkResult r = link->writeAll(sendBuf, sendLen);
    link->tell(Direction::Send, r, sendLen, sendBuf);
    return r.status == LinkStatus::Ok ? r.count : -1;
}

bool UltraSound::serialRead(unsigned char* readBuf, int readLen) {
    const LinkResult r = link->readReply(readBuf, readLen);
    link->tell(Direction::Receive, r, readLen, readBuf);
    return r.status == LinkStatus::Ok;
}

unsigned char UltraSound::calcChecksum(unsigned char code) {
    const usproto::Fields fields{objectCount, auxParam, regAddr, regData, userData, hardwareSetting->data()};
    return usproto::checksum(code, deviceAddress, fields, checksumScratch);
}

void UltraSound::sendCommand(unsigned char entry) {
    const unsigned char code = commandCodes[entry];
    const unsigned char sum = calcChecksum(code);  // leaves the frame's data bytes in checksumScratch
    const usproto::Frame frame = usproto::frameOf(code, usproto::scratchData(code, checksumScratch), sum);
    serialSend(frame.bytes.data(), static_cast<int>(frame.size));
}

void UltraSound::ultrasonicCmd(int preSet) {
    if (preSet != 0 && preSet != 1) {
        uslog::line("[ERROR] The preSet of ultrasonicCmd can only be 0 or 1", devicePath);
        std::exit(-1);
    }
    lastPreset = static_cast<unsigned char>(preSet + 1);
    sendCommand(static_cast<unsigned char>(usproto::kPreset1BurstListen + preSet));
}

// Requests and reads the result of the last trigger. A reply that was read and
// passed its checks stores its distance in *distance, whether or not it is valid.
UltraSoundReading UltraSound::collect(double* distance, bool* fresh) {
    if (fresh) *fresh = false;
    UltraSoundReading r;
    if (!link->isOpen()) {
        r.status = UltraSoundStatus::LineLost;
        r.time = std::chrono::steady_clock::now();
        return r;
    }
    link->flush();
    std::memset(measResult, 0, sizeof measResult);
    // After an exchange that went wrong, an older reply may still come, however late,
    // and would pass for this one. Prove the line in step with the chip first.
    const bool resynced = inDoubt;
    LinkResult outcome;
    const bool inStep = !inDoubt || resynchronise(*link, outcome);  // a failed one has told its line
    if (inStep) {
        sendCommand(usproto::kMeasResult);
        outcome = link->readReply(measResult, static_cast<int>(usproto::kMeasReplyLength));
        if (outcome.status == LinkStatus::Ok && !usproto::replyIntact({measResult, usproto::kMeasReplyLength}))
            outcome.status = LinkStatus::BadReply;
        // A late reply to the last synchronising read, taken for this sync's own, would
        // put this reply's first bytes behind it: then its tail follows at once.
        if (outcome.status == LinkStatus::Ok && resynced && link->moreBytesFollow()) outcome.status = LinkStatus::BadReply;
    }
    inDoubt = outcome.status != LinkStatus::Ok;
    if (inStep) link->tell(Direction::Receive, outcome, static_cast<int>(usproto::kMeasReplyLength), measResult);
    r.time = std::chrono::steady_clock::now();
    noteHeldResult(outcome.status == LinkStatus::Ok, fresh);
    switch (outcome.status) {
        case LinkStatus::Ok: break;
        case LinkStatus::LineLost: r.status = UltraSoundStatus::LineLost; return r;
        case LinkStatus::BadReply: r.status = UltraSoundStatus::BadReply; return r;
        default: return r;  // NoReply
    }
    r.preset = lastPreset;
    r.distance = decodeDistance(soundSpeed);
    r.echoWidth = printUltrasonicMeasResult(1);
    r.amplitude = measResult[usproto::meas::kAmplitude];
    r.status = r.distance < kValidLimit ? UltraSoundStatus::Good : UltraSoundStatus::OutOfRange;
    if (distance) *distance = r.distance;
    return r;
}

// What the chip holds after a result request: the reply's result if it came intact,
// else one never seen. Whether the reply proves a burst since the last one read: it
// differs from it, or there was none since the bring-up.
void UltraSound::noteHeldResult(bool read, bool* fresh) {
    if (!read) {
        held = Held::Unknown;
        return;
    }
    const unsigned char* result = measResult + usproto::meas::kTofHigh;
    static_assert(usproto::meas::kAmplitude + 1 - usproto::meas::kTofHigh == sizeof heldResult);
    const bool repeat = held == Held::Unknown || (held == Held::Known && std::equal(result, result + sizeof heldResult, heldResult));
    std::copy_n(result, sizeof heldResult, heldResult);
    held = Held::Known;
    if (fresh) *fresh = !repeat;
}

bool UltraSound::pullUltrasonicMeasResult(double& distance) { return collect(&distance).valid(); }

void UltraSound::Measurement::collect() {
    const int preset = *next_;
    bool fresh = false;
    UltraSoundReading r = sensor.collect(nullptr, &fresh);
    if (r.valid() && !fresh) {
        if (!confirming_) {
            // The same preset once more: a burst that is heard changes the result.
            confirming_ = true;
            return;
        }
        uslog::line("[ERROR] The chip repeated its result after a second burst: its triggers were lost",
                    sensor.devicePath);
        const auto at = r.time;
        r = UltraSoundReading{};
        r.status = UltraSoundStatus::BadReply;
        r.time = at;
    }
    confirming_ = false;
    if (r.measured() && distance) *distance = r.distance;
    reading = r;
    if (r.valid() || r.status == UltraSoundStatus::LineLost || preset == 1)
        next_.reset();
    else
        next_ = 1;
}

UltraSoundReading UltraSound::measureInto(double* distance) {
    const usclock::FineTimers fine;
    if (!link->isOpen()) return collect(distance);  // LineLost, at once
    Measurement m(*this, distance);
    while (m.next()) {
        m.trigger();
        usclock::pause(kEchoPause);
        m.collect();
    }
    return m.reading;
}

bool UltraSound::measureDistance(double& distance) { return measureInto(&distance).valid(); }

UltraSoundReading UltraSound::measure() { return measureInto(nullptr); }

double UltraSound::decodeDistance(double metresPerSecond) const {
    // Half the round trip, the odd microsecond dropped.
    const unsigned oneWayUs = usproto::timeOfFlight(measResult) >> 1;
    return static_cast<double>(oneWayUs) * 1e-6 * metresPerSecond;
}

double UltraSound::printUltrasonicMeasResult(unsigned char field) {
    // The sensor's own speed of sound, which need not be whole metres a second; the
    // other fields do not depend on it.
    if (field == 0) return decodeDistance(soundSpeed);
    return printUltrasonicMeasResultExt(field, 0);
}

double UltraSound::printUltrasonicMeasResultExt(unsigned char field, int soundSpeed) {
    switch (field) {
        case 0: return decodeDistance(soundSpeed);
        case 1: return measResult[usproto::meas::kEchoWidth] * 16.0;
        case 2: return static_cast<double>(measResult[usproto::meas::kAmplitude]);
        default: uslog::line("[ERROR] The umr error of printUltrasonicMeasResultExt", devicePath); return 0.0;
    }
}

void UltraSound::setSpeedOfSound(double metresPerSecond) {
    if (!std::isfinite(metresPerSecond) || metresPerSecond <= 0) {
        uslog::line("[ERROR] The speed of sound must be a positive number of metres per second", devicePath);
        return;
    }
    soundSpeed = metresPerSecond;
}

void UltraSound::setAirTemperature(double celsius) { setSpeedOfSound(kSpeedOfSoundAt0C + kSpeedOfSoundPerDegree * celsius); }

const char* UltraSound::deviceOf(unsigned char positionID) { return uspos::devicePath(positionID); }

double UltraSound::speedOfSound() const { return soundSpeed; }

bool UltraSound::burned() const { return burnOk; }

bool UltraSound::connected() const { return link->isOpen(); }

unsigned char UltraSound::position() const { return positionID; }

const std::string& UltraSound::device() const { return devicePath; }
