// The serial port under one sensor: taken for this program alone, set raw, read and
// written within bounds, put back as it was found, and a lost line told apart.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <utility>

#include "ultrasound/ultrasound.h"
#include "descriptor.h"

// What a step on the link came to; the fixed console lines are printed from it in
// one place (SerialLink::tell). The lines name no system reason, so none is kept.
enum class LinkStatus : unsigned char { Ok, TimedOut, ShortReply, BadReply, LineLost, SystemError };
struct LinkResult {
    LinkStatus status = LinkStatus::Ok;
    int count = 0;  // bytes moved
};
enum class Direction : unsigned char { Send, Receive };

// Why a port could not be taken.
struct OpenFailure {
    ultrasound::ErrorCode code = ultrasound::ErrorCode::OpenFailed;
    int systemError = 0;
    std::string reason;  // as the open-error line gives it
    // One line that names the device, for a caller's error.
    std::string message(const std::string& device) const;
};

class SerialLink {
public:
    SerialLink() = default;
    ~SerialLink() { close(); }
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // The sensor's device path, which the line-lost line names.
    void setName(std::string name) { name_ = std::move(name); }
    // Opens and sets up the port; on failure prints the open-error line, leaves
    // nothing open and says why.
    bool open(const char* dev, OpenFailure* failure);
    // Puts the port back as it was found and lets other programs have it.
    void close();
    bool isOpen() const { return port_.valid(); }

    LinkResult writeAll(const unsigned char* buf, int len);
    // A reply of `len` bytes within the reply budget, or what came of it.
    LinkResult readReply(unsigned char* buf, int len);
    // Whether a byte arrives within a few byte times of a complete reply.
    bool moreBytesFollow();
    void flush();       // both queues
    void flushInput();  // what has come in; bytes still going out stay queued
    // Discards what comes in until the line has been quiet for a few byte times, or
    // `budget` is over: the tail of a reply still on the wire goes too. Whether it is quiet.
    bool settle(long long budgetNs);
    void drain();  // until the queued bytes have left
    // The console line for what a step came to, if it has one.
    void tell(Direction direction, const LinkResult& result, int wanted, const unsigned char* bytes) const;

private:
    std::optional<OpenFailure> take(const char* dev);
    void setLowLatency();
    std::optional<OpenFailure> setRaw();
    std::optional<OpenFailure> watch();
    void setReadThreshold(int count);
    void loseLine();

    usfd::Descriptor port_;
    usfd::Descriptor epoll_;
    std::optional<termios> saved_;  // the port's settings before we opened it
    int readThreshold_ = -1;        // the port's VMIN while a reply is awaited; -1 until set
    bool lost_ = false;             // told once; calls then fail quietly
    std::string name_;
    std::string opened_;  // the path as given to open(), for the lines' device
};
