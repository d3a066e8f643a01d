// A sensor's exchanges with its chip: frames built by the protocol core from the
// record, requests and their replies, and the rule that keeps replies in step with
// requests after an exchange went wrong.
#include <cstdlib>
#include <cstring>

#include "SerialLink.h"
#include "clock.h"
#include "frames.h"
#include "sensor.h"

namespace uscore {

namespace {
// Stale bytes drained ahead of a synchronising reply: at most a few replies' worth.
constexpr usclock::Nanos kDrainBudget = std::chrono::nanoseconds(ultrasound::kReplyWait).count();
// After an exchange that went wrong, the line is let settle before the next request: a
// reply's tail still arriving would land ahead of the next reply. A few replies' worth.
constexpr usclock::Nanos kSettleBudget = 50 * usclock::kMs;
}  // namespace

usproto::Fields Sensor::fields() const {
    return usproto::Fields{objectCount_, auxParam_, regAddr_, regData_, userData_, settings_->data()};
}

unsigned char Sensor::checksumOf(unsigned char code) {
    return usproto::checksum(code, deviceAddress_, fields(), checksumScratch_);
}

void Sensor::send(unsigned char entry) {
    const usproto::Frame frame = usproto::buildFrame(commandCodes_[entry], deviceAddress_, fields());
    sendBytes(frame.bytes.data(), static_cast<int>(frame.size));
}

int Sensor::sendBytes(const unsigned char* bytes, int len) {
    const LinkResult r = link_->writeAll(bytes, len);
    link_->tell(Direction::Send, r, len, bytes);
    return r.status == LinkStatus::Ok ? r.count : -1;
}

bool Sensor::readBytes(unsigned char* buf, int len) {
    const LinkResult r = link_->readReply(buf, len);
    link_->tell(Direction::Receive, r, len, buf);
    return r.status == LinkStatus::Ok;
}

void Sensor::openOrExit(const char* device) {
    if (!link_->open(device, nullptr)) std::exit(-1);
}

bool Sensor::connected() const { return link_->isOpen(); }

// One request and its reply of `len` bytes, whole, intact and with the line quiet after it.
bool Sensor::ask(unsigned char code, unsigned char* reply, std::size_t len) {
    // A late reply to an earlier request answers nothing now.
    if (inDoubt_) link_->settle(kSettleBudget);
    else link_->flushInput();
    send(code);
    LinkResult r = link_->readReply(reply, static_cast<int>(len));
    if (r.status == LinkStatus::Ok && !usproto::replyIntact({reply, len})) r.status = LinkStatus::BadReply;
    // A stale byte read ahead shifts the reply; then its last byte still follows.
    if (r.status == LinkStatus::Ok && link_->moreBytesFollow()) r.status = LinkStatus::BadReply;
    link_->tell(Direction::Receive, r, static_cast<int>(len), reply);
    inDoubt_ = r.status != LinkStatus::Ok;
    return r.status == LinkStatus::Ok;
}

// The chip answers requests in order. So once the reply to a register read has come
// (3 bytes, where a measurement's are 6), whole and with the line quiet after it,
// nothing older can follow. Bytes ahead of it are older replies' and are dropped.
// On failure, `failure` says what the line did and the console line is printed.
bool Sensor::resynchronise(LinkResult& failure) {
    using usframes::kConnectionTest;
    SerialLink& link = *link_;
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

// The result request and its reply, in step: after an exchange that went wrong, an
// older reply may still come, however late, and would pass for this one, so the line
// is proved in step with the chip first. Leaves the reply in measResult_.
LinkResult Sensor::requestResult() {
    link_->flush();
    std::memset(measResult_, 0, sizeof measResult_);
    const bool resynced = inDoubt_;
    LinkResult outcome;
    const bool inStep = !inDoubt_ || resynchronise(outcome);  // a failed one has told its line
    if (inStep) {
        send(usproto::kMeasResult);
        outcome = link_->readReply(measResult_, static_cast<int>(usproto::kMeasReplyLength));
        if (outcome.status == LinkStatus::Ok && !usproto::replyIntact({measResult_, usproto::kMeasReplyLength}))
            outcome.status = LinkStatus::BadReply;
        // A late reply to the last synchronising read, taken for this sync's own, would
        // put this reply's first bytes behind it: then its tail follows at once.
        if (outcome.status == LinkStatus::Ok && resynced && link_->moreBytesFollow()) outcome.status = LinkStatus::BadReply;
    }
    inDoubt_ = outcome.status != LinkStatus::Ok;
    if (inStep) link_->tell(Direction::Receive, outcome, static_cast<int>(usproto::kMeasReplyLength), measResult_);
    return outcome;
}

}  // namespace uscore
