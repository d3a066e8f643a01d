// The faults armed on one chip: which fires at a frame or a reply, drawn from the
// chip's own seed so that a run repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Fault.h"
#include "Random.h"

namespace ussim {

// A reply as the faults leave it: what goes out, and how late.
struct ShapedReply {
    std::vector<std::uint8_t> bytes;
    Nanos late = 0;         // added to the earliest start
    Nanos gap = 0;          // before byte `gapAt`
    std::size_t gapAt = 0;  // bytes.size(): no gap
};

class FaultPlan {
public:
    using Clock = std::function<Nanos()>;

    // `now` gives the time that `after=` is measured against, from `started`.
    FaultPlan(std::uint64_t seed, Nanos started, Clock now);

    void add(const Fault& fault) { faults_.push_back(fault); }
    void clear() { faults_.clear(); }

    // Whether a fault of `kind` fires for `code` now; it is used up unless persistent.
    bool take(FaultKind kind, std::uint8_t code, Fault* out = nullptr);
    // A silent read: a countdown of N reads taken once stays armed for the N - 1 left.
    bool takeSilentRead(std::uint8_t code);
    // The reply-shaping faults, in a fixed order so a seed draws the same each run;
    // nothing when the reply is withheld.
    std::optional<ShapedReply> shape(std::uint8_t code, std::vector<std::uint8_t> reply);

private:
    bool draw(double probability);
    static std::vector<std::size_t> blindBytes(const std::vector<std::uint8_t>& reply);

    std::vector<Fault> faults_;
    SplitMix64 rng_;  // the seed's plain stream
    Nanos started_;
    Clock now_;
};

}  // namespace ussim
