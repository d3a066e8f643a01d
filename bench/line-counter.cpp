/*
 * Each line is reduced to a key with its varying parts masked, then tallied under one mutex, so
 * one thread can add lines while another reads the counts.
 */
#include "line-counter.h"

#include <algorithm>
#include <cctype>

namespace ussoak {

std::string LineCounter::keyOf(std::string_view line) const {
    std::string key(line);
    for (const std::string& dev : devices_)
        for (std::size_t at; (at = key.find(dev)) != std::string::npos;) key.replace(at, dev.size(), "DEV");
    // Catches pseudo-terminals not listed in devices_, number included: /dev/pts/12 becomes DEV.
    for (std::size_t at; (at = key.find("/dev/pts/")) != std::string::npos;) {
        std::size_t end = at + 9;
        while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
        key.replace(at, end - at, "DEV");
    }
    // Reply bytes too: one key for every corrupted reply, not one for each.
    for (std::size_t at = 0; at + 3 <= key.size(); ++at) {
        auto hex = [&](std::size_t i) { return std::isxdigit(static_cast<unsigned char>(key[i])) != 0; };
        // A pair is masked only after a colon or an already masked pair, so masking spreads left
        // to right: ": 01 A2" becomes ": XX A2", then ": XX XX", while the 40 in "after 40 ms"
        // stays.
        if (key[at] == ' ' && hex(at + 1) && hex(at + 2) && (at + 3 == key.size() || key[at + 3] == ' ') &&
            (at == 0 || key[at - 1] == ':' || key[at - 1] == 'X')) {
            key.replace(at + 1, 2, "XX");
        }
    }
    return key;
}

void LineCounter::add(const ultrasound::LogLine& line) {
    const std::string key = keyOf(line.text);
    std::lock_guard lock(mu_);
    ++total_;
    if (line.level == ultrasound::LogLevel::Error) ++errors_;
    // Once 64 keys are held, a new text gets no entry, which bounds the map; total_ still includes
    // it.
    if (counts_.size() < 64 || counts_.count(key)) ++counts_[key];
}

long LineCounter::total() const {
    std::lock_guard lock(mu_);
    return total_;
}

long LineCounter::errors() const {
    std::lock_guard lock(mu_);
    return errors_;
}

std::vector<std::pair<long, std::string>> LineCounter::top(std::size_t n) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<long, std::string>> v;
    for (const auto& [k, c] : counts_) v.emplace_back(c, k);
    // Sorting through reverse iterators puts the largest count first.
    std::sort(v.rbegin(), v.rend());
    if (v.size() > n) v.resize(n);
    return v;
}

}  // namespace ussoak
