#include "report.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace ustool {

const char* statusWord(UltraSoundStatus status) {
    // A good reading reads "ok" in the tool's output, as ping's would; the rest are the
    // library's names with spaces for underscores, made once: callers keep the pointer.
    if (status == UltraSoundStatus::Good) return "ok";
    static const std::array<std::string, 5> words = [] {
        std::array<std::string, 5> w;
        for (std::size_t i = 0; i < w.size(); ++i) {
            w[i] = UltraSoundStatusName(static_cast<UltraSoundStatus>(i));
            std::replace(w[i].begin(), w[i].end(), '_', ' ');
        }
        return w;
    }();
    const auto i = static_cast<std::size_t>(status);
    return i < words.size() ? words[i].c_str() : "unknown";
}

std::string isoTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

Reporter::Reporter(std::FILE* out, Format format, bool group) : out_(out), format_(format), group_(group) {}

namespace {

std::string number(const UltraSoundReading& r, const char* none) {
    if (!r.measured()) return none;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", r.distance);
    return buf;
}

std::string text(const UltraSoundReading& r) {
    if (!r.measured()) return statusWord(r.status);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f m %s", r.distance, statusWord(r.status));
    return buf;
}

// Validity is the status alone: an out-of-range reply has a distance and is not valid.
const char* validWord(const UltraSoundReading& r) { return r.valid() ? "true" : "false"; }

// A device path as a CSV field: quoted only when it has to be.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string json(const Reading& r, bool withDevice) {
    std::string fields = "\"position\":" + std::to_string(r.position);
    if (withDevice) fields += ",\"device\":" + nlohmann::json(r.device).dump();
    return fields + ",\"distance\":" + number(r.reading, "null") + ",\"status\":\"" + statusWord(r.reading.status) +
           "\",\"valid\":" + validWord(r.reading);
}

}  // namespace

bool Reporter::row(const std::vector<Reading>& readings) {
    const std::string time = isoTimeNow();
    std::string line;
    switch (format_) {
        case Format::Text:
            // A group's sensors apart by " | ", each with the position and device it was given.
            line = time;
            for (std::size_t i = 0; i < readings.size(); ++i) {
                const Reading& r = readings[i];
                if (group_)
                    line += (i ? " | " : "  ") + ("position " + std::to_string(r.position) + " on " + r.device + "  ") +
                            text(r.reading);
                else line += "  position " + std::to_string(r.position) + "  " + text(r.reading);
            }
            break;
        case Format::Csv:
            if (!headerDone_) {
                std::string header = "time";
                if (group_) {
                    for (std::size_t i = 0; i < readings.size(); ++i) {
                        const std::string s = ",s" + std::to_string(i);
                        header += s + "_position" + s + "_device" + s + "_distance_m" + s + "_status" + s + "_valid";
                    }
                } else {
                    header += ",position,distance_m,status,valid";
                }
                std::fprintf(out_, "%s\n", header.c_str());
            }
            line = time;
            for (const Reading& r : readings) {
                line.append(",").append(std::to_string(r.position));
                if (group_) line.append(",").append(csvField(r.device));
                line.append(",").append(number(r.reading, ""));
                line.append(",").append(statusWord(r.reading.status));
                line.append(",").append(validWord(r.reading));
            }
            break;
        case Format::Json:
            line = "{\"time\":\"" + time + "\",";
            if (group_) {
                line += "\"sensors\":[";
                for (std::size_t i = 0; i < readings.size(); ++i)
                    line += (i ? ",{" : "{") + json(readings[i], true) + "}";
                line += "]}";
            } else {
                line += json(readings.at(0), false) + "}";
            }
            break;
    }
    headerDone_ = true;
    errno = 0;
    std::fprintf(out_, "%s\n", line.c_str());
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        failure_ = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

}  // namespace ustool
