#include "FaultPlan.h"

#include <algorithm>

namespace ussim {

namespace {
constexpr std::uint8_t kStrayByte = 0xA5;
}  // namespace

FaultPlan::FaultPlan(std::uint64_t seed, Nanos started, Clock now) : rng_(seed), started_(started), now_(std::move(now)) {}

bool FaultPlan::draw(double probability) { return rng_.unit() < probability; }

// The bytes before the checksum that are 0x00 or 0xFF: either reads as the other to a
// checksum taken mod 255.
std::vector<std::size_t> FaultPlan::blindBytes(const std::vector<std::uint8_t>& reply) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 1 < reply.size(); ++i)
        if (reply[i] == 0x00 || reply[i] == 0xFF) at.push_back(i);
    return at;
}

bool FaultPlan::take(FaultKind kind, std::uint8_t code, Fault* out) {
    const double age = static_cast<double>(now_() - started_) * 1e-9;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind || (it->code >= 0 && it->code != code)) continue;
        // Tested before skip, so matches seen before the fault is armed do not use up its count.
        if (age < it->after) continue;  // not armed yet
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        if (it->probability < 1.0 && !draw(it->probability)) continue;
        if (out) *out = *it;
        // Copied to out first, since erasing destroys the entry; the return must follow because
        // the iterator is no longer valid.
        if (!it->persistent) faults_.erase(it);
        return true;
    }
    return false;
}

bool FaultPlan::takeSilentRead(std::uint8_t code) {
    Fault silent;
    if (!take(FaultKind::SilentRegisterReads, code, &silent)) return false;
    // For silent:3 the first read takes the fault and adds one with value 2, the next leaves 1,
    // and the third adds nothing.
    if (!silent.persistent && silent.value > 1) {
        Fault rest = silent;
        rest.value -= 1;
        rest.skip = 0;
        faults_.push_back(rest);
    }
    return true;
}

std::optional<ShapedReply> FaultPlan::shape(std::uint8_t code, std::vector<std::uint8_t> r) {
    if (take(FaultKind::NoReply, code)) return std::nullopt;
    ShapedReply s;
    Fault f;
    s.gapAt = r.size();
    if (take(FaultKind::LateReply, code, &f)) s.late = f.delay;
    // Only a reply with such a byte is a match: a flip that could change nothing would
    // use up a once fault, or a draw, for nothing.
    if (const auto blind = blindBytes(r); !blind.empty() && take(FaultKind::Flip, code))
        r[blind[rng_.below(blind.size())]] ^= 0xFF;
    if (take(FaultKind::ShortReply, code, &f)) r.resize(std::min<std::size_t>(r.size(), std::max(0, f.value)));
    if (take(FaultKind::CorruptByte, code, &f) && f.position >= 0 && static_cast<std::size_t>(f.position) < r.size())
        r[f.position] ^= static_cast<std::uint8_t>(f.value ? f.value : 0xFF);
    if (take(FaultKind::ExtraBytes, code, &f)) r.insert(r.end(), static_cast<std::size_t>(std::max(0, f.value)), kStrayByte);
    if (take(FaultKind::SplitReply, code, &f)) {
        s.gap = f.delay;
        s.gapAt = static_cast<std::size_t>(std::max(0, f.position));
    }
    s.bytes = std::move(r);
    return s;
}

}  // namespace ussim
