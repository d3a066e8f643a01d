#include "FrameParser.h"

#include <span>

#include "protocol.h"

namespace ussim {

FrameParser::FrameParser(FrameHandler onFrame, DropHandler onDrop)
    : onFrame_(std::move(onFrame)), onDrop_(std::move(onDrop)) {}

void FrameParser::push(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) push(bytes[i]);
}

bool FrameParser::consume(std::uint8_t byte, std::string& reason) {
    buf_.push_back(byte);
    if (buf_.size() == 2 && !usproto::command(byte).known) {
        reason = "unknown command code " + std::to_string(byte & usproto::kCodeMask);
        return false;
    }
    if (buf_.size() < 2 || buf_.size() < usproto::frameLength(buf_[1])) return true;

    // Complete: the checksum covers the command byte and the data, as received.
    const std::span<const std::uint8_t> covered(buf_.data() + 1, buf_.size() - 2);
    if (usproto::checksumOf(covered) != buf_.back()) {
        reason = "bad checksum";
        return false;
    }
    onFrame_(ParsedFrame{buf_, static_cast<std::uint8_t>(buf_[1] & usproto::kCodeMask)});
    buf_.clear();
    return true;
}

void FrameParser::push(std::uint8_t byte) {
    // A rejected frame is searched again from its second byte: a stray 0x55 on the
    // line must not swallow the real frame behind it.
    std::vector<std::uint8_t> pending{byte};
    while (!pending.empty()) {
        std::vector<std::uint8_t> retry;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const std::uint8_t b = pending[i];
            if (buf_.empty() && b != usproto::kSyncByte) continue;  // hunting for a frame
            std::string reason;
            if (!consume(b, reason)) {
                onDrop_(buf_, reason);
                retry.assign(buf_.begin() + 1, buf_.end());
                retry.insert(retry.end(), pending.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending.end());
                buf_.clear();
                break;
            }
        }
        pending = std::move(retry);
    }
}

}  // namespace ussim
