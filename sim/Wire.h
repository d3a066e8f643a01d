// The chip's end of its serial line: a pseudo-terminal, bytes paced as on a wire at
// 115200 baud, one transmitter, and the host's line settings as the chip hears them.
// Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "FaultPlan.h"

namespace ussim {

using usfd::Descriptor;

class Wire {
public:
    struct Span {
        Nanos start = 0;  // first byte on the wire
        Nanos end = 0;    // last byte on the wire
    };

    // `timing`: pace bytes at 11 bits a byte; otherwise they take no time.
    explicit Wire(bool timing);  // opens the first terminal

    const std::string& path() const { return path_; }
    int fd() const { return master_.get(); }
    bool open() const { return static_cast<bool>(master_); }

    // A new terminal, never under the old name; the wire starts idle.
    void reopen();
    // The line goes: the terminal closes, and the bytes still due are lost.
    void close();
    // Why a chip would hear garbage on the host's settings; empty if it would not.
    std::string lineProblem() const;

    long read(std::uint8_t* buf, std::size_t n);
    // A host byte read at `readTime`: when it was on the wire, behind the bytes before it.
    Span arrive(Nanos readTime);
    std::size_t received() const { return received_; }  // host bytes since the terminal opened
    Nanos idleFrom() const { return wireFree_; }         // when the host's last byte is off the wire

    // Queues a reply from `earliest`, but never before the previous one has ended.
    Span transmit(const ShapedReply& reply, Nanos earliest);
    std::optional<Nanos> nextDue() const;
    void flushDue(Nanos now);
    void writeNow(const std::vector<std::uint8_t>& bytes);  // outside any reply

private:
    bool timing_;
    std::string path_;
    Descriptor master_;
    Descriptor slave_;  // held open so the master never sees EIO when the library closes its end
    std::multimap<Nanos, std::uint8_t> out_;  // reply bytes by the time they reach the host
    Nanos wireFree_ = 0;
    std::size_t received_ = 0;
    Nanos txFree_ = 0;  // when the chip's last reply byte is on the wire
};

}  // namespace ussim
