#include "report.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace ustool {

double speedOfSound(double celsius) { return 331.3 + 0.606 * celsius; }

double atTemperature(double metres343, std::optional<double> celsius) {
    // The distance is proportional to the speed assumed.
    return celsius ? metres343 * speedOfSound(*celsius) / 343.0 : metres343;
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

Reporter::Reporter(std::FILE* out, Format format, bool group, std::size_t sensors)
    : out_(out), format_(format), group_(group), sensors_(sensors) {}

namespace {

std::string number(const std::optional<double>& d, const char* none) {
    if (!d) return none;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", *d);
    return buf;
}

std::string text(const Reading& r) {
    if (!r.distance) return "no reply";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4f m%s", *r.distance, r.valid ? "" : " invalid");
    return buf;
}

std::string json(const Reading& r) {
    return "\"position\":" + std::to_string(r.position) + ",\"distance\":" + number(r.distance, "null") +
           ",\"valid\":" + (r.valid ? "true" : "false");
}

}  // namespace

void Reporter::row(const std::vector<Reading>& readings) {
    const std::string time = isoTimeNow();
    std::string line;
    switch (format_) {
        case Format::Text:
            line = time;
            for (std::size_t i = 0; i < readings.size(); ++i) {
                if (group_) line += "  s" + std::to_string(i) + " " + text(readings[i]);
                else line += "  position " + std::to_string(readings[i].position) + "  " + text(readings[i]);
            }
            break;
        case Format::Csv:
            if (!headerDone_) {
                std::string header = "time";
                if (group_) {
                    for (std::size_t i = 0; i < sensors_; ++i)
                        header += ",s" + std::to_string(i) + "_distance_m,s" + std::to_string(i) + "_valid";
                } else {
                    header += ",position,distance_m,valid";
                }
                std::fprintf(out_, "%s\n", header.c_str());
            }
            line = time;
            for (const Reading& r : readings) {
                if (!group_) line.append(",").append(std::to_string(r.position));
                line.append(",").append(number(r.distance, "")).append(r.valid ? ",true" : ",false");
            }
            break;
        case Format::Json:
            line = "{\"time\":\"" + time + "\",";
            if (group_) {
                line += "\"sensors\":[";
                for (std::size_t i = 0; i < readings.size(); ++i) line += (i ? ",{" : "{") + json(readings[i]) + "}";
                line += "]}";
            } else {
                line += json(readings.at(0)) + "}";
            }
            break;
    }
    headerDone_ = true;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

}  // namespace ustool
