// Counts the library's lines by their text with device paths taken out, so that a
// flood of one message shows as one large count.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ultrasound/ultrasound.h"

namespace ussoak {

class LineCounter {
public:
    void add(const ultrasound::LogLine& line);
    void setDevices(std::vector<std::string> devices) { devices_ = std::move(devices); }
    long total() const;
    long errors() const;
    std::vector<std::pair<long, std::string>> top(std::size_t n) const;

private:
    std::string keyOf(std::string_view line) const;

    mutable std::mutex mu_;
    std::vector<std::string> devices_;
    std::map<std::string, long> counts_;
    long total_ = 0, errors_ = 0;
};

}  // namespace ussoak
