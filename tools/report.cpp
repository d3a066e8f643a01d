/*
 * Turns readings into lines of text, CSV or JSON and writes them to a stream, one line per cycle.
 * Reporter::row() picks the builder for the format, and each builder stamps the time and draws on
 * the same helpers for number, status word and validity, so the formats agree on what counts as
 * measured or valid. A group adds the device and repeats the fields per sensor. The reporter
 * remembers whether the CSV header is out and the errno of a failed write, which a caller reads
 * through failure() after row() returns false.
 */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

namespace ustool {

const char* statusWord(ultrasound::Status status) {
    // A good reading reads "ok" in the tool's output, as ping's would; the rest are the
    // library's names with spaces for underscores, made once: callers keep the pointer.
    if (status == ultrasound::Status::Good) return "ok";
    // Built on the first call and not changed after, so the c_str() pointers handed out stay good
    // for the rest of the run.
    static const std::map<ultrasound::Status, std::string> words = [] {
        std::map<ultrasound::Status, std::string> w;
        for (const ultrasound::Status s : ultrasound::kStatuses) {
            std::string name = ultrasound::statusName(s);
            std::replace(name.begin(), name.end(), '_', ' ');
            w.emplace(s, std::move(name));
        }
        return w;
    }();
    const auto it = words.find(status);
    // A status absent from kStatuses gets a word too, so callers need not test for null.
    return it != words.end() ? it->second.c_str() : "unknown";
}

double reachOf(const ultrasound::Reading& r, const ultrasound::Reach& reach) {
    return r.preset == 1 ? reach.preset1 : r.preset == 2 ? reach.preset2 : reach.farthest();
}

std::string statusText(const ultrasound::Reading& r, const ultrasound::Reach& reach) {
    // Only "no echo" depends on how far was listened; the other statuses would gain nothing from a
    // distance.
    if (r.status != ultrasound::Status::NoEcho) return statusWord(r.status);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s within %.3f m", statusWord(r.status), reachOf(r, reach));
    return buf;
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    // Quotes inside are doubled and the whole is wrapped in quotes: a,"b is written as "a,""b".
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string isoTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The part of the second, taken from the same `now` as `secs` so the two belong together:
    // 1700000000123 ms leaves 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // UTC, which the closing Z promises, filled into a local tm and not the static one gmtime()
    // shares.
    gmtime_r(&secs, &tm);
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Only the pointer to the stream is kept, so `out` has to stay open as long as rows are written.
Reporter::Reporter(std::FILE* out, Format format, bool group) : out_(out), format_(format), group_(group) {}

namespace {

// `none` stands in for a missing distance: "null" in JSON, an empty field in CSV. The test is
// measured(), not valid(), so an out-of-range reply keeps its number.
std::string number(const ultrasound::Reading& r, const char* none) {
    if (!r.measured()) return none;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", r.distance);
    return buf;
}

std::string text(const SensorReading& sr) {
    const ultrasound::Reading& r = sr.reading;
    if (!r.measured()) return statusText(r, sr.reach);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f m %s", r.distance, statusWord(r.status));
    return buf;
}

// Validity is the status alone: an out-of-range reply has a distance and is not valid.
const char* validWord(const ultrasound::Reading& r) { return r.valid() ? "true" : "false"; }

// Gives the fields without braces: jsonLine() puts a single reading straight beside "time", but
// wraps each of a group's in an object of its own.
std::string json(const SensorReading& r, bool withDevice) {
    std::string fields = "\"position\":" + std::to_string(r.position);
    if (withDevice) fields += ",\"device\":" + nlohmann::json(r.device).dump();
    return fields + ",\"distance\":" + number(r.reading, "null") + ",\"status\":\"" + statusWord(r.reading.status) +
           "\",\"valid\":" + validWord(r.reading);
}

}  // namespace

std::string Reporter::textLine(const std::vector<SensorReading>& readings) const {
    // A group's sensors apart by " | ", each with the position and device it was given.
    std::string line = isoTimeNow();
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const SensorReading& r = readings[i];
        if (group_)
            line += (i ? " | " : "  ") + ("position " + std::to_string(r.position) + " on " + r.device + "  ") +
                    text(r);
        else line += "  position " + std::to_string(r.position) + "  " + text(r);
    }
    return line;
}

// Columns must keep the order of csvLine(). A group has five per sensor, numbered from 0 by place
// on the command line and not by position: s0_position, s0_device and so on, then s1_position.
std::string Reporter::csvHeader(std::size_t sensors) const {
    if (!group_) return "time,position,distance_m,status,valid";
    std::string header = "time";
    for (std::size_t i = 0; i < sensors; ++i) {
        const std::string s = ",s" + std::to_string(i);
        header += s + "_position" + s + "_device" + s + "_distance_m" + s + "_status" + s + "_valid";
    }
    return header;
}

std::string Reporter::csvLine(const std::vector<SensorReading>& readings) const {
    std::string line = isoTimeNow();
    for (const SensorReading& r : readings) {
        line.append(",").append(std::to_string(r.position));
        if (group_) line.append(",").append(csvField(r.device));
        line.append(",").append(number(r.reading, ""));
        line.append(",").append(statusWord(r.reading.status));
        line.append(",").append(validWord(r.reading));
    }
    return line;
}

std::string Reporter::jsonLine(const std::vector<SensorReading>& readings) const {
    std::string line = "{\"time\":\"" + isoTimeNow() + "\",";
    // at() throws on an empty list, where [] would read past its end.
    if (!group_) return line + json(readings.at(0), false) + "}";
    line += "\"sensors\":[";
    for (std::size_t i = 0; i < readings.size(); ++i) line += (i ? ",{" : "{") + json(readings[i], true) + "}";
    return line + "]}";
}

bool Reporter::row(const std::vector<SensorReading>& readings) {
    std::string line;
    switch (format_) {
        case Format::Text: line = textLine(readings); break;
        case Format::Csv:
            // The header waits for the first row, because the number of sensors is taken from the
            // readings.
            if (!headerDone_) line = csvHeader(readings.size()) + "\n";
            line += csvLine(readings);
            break;
        case Format::Json: line = jsonLine(readings); break;
    }
    headerDone_ = true;
    errno = 0;
    std::fprintf(out_, "%s\n", line.c_str());
    // Flushing each line gives a pipe's reader every reading at once, and lets a failed write show
    // on the row that caused it. errno was cleared above, so a zero here means the stream named no
    // cause.
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        failure_ = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

}  // namespace ustool
