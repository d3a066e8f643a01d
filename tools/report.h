// Readings as text, CSV or JSON lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ultrasound/ultrasound.h"

namespace ustool {

enum class Format { Text, Csv, Json };

struct SensorReading {
    int position = 0;
    std::string device;  // shown for a group's sensors
    ultrasound::Reading reading;
    ultrasound::Reach reach;  // the sensor's, for what "no echo" covers
};

// "ok", "out of range", "no reply", "bad reply", "line lost", "no echo".
const char* statusWord(ultrasound::Status status);
// The reach of the preset `r` came from; the farther one if it names none.
double reachOf(const ultrasound::Reading& r, const ultrasound::Reach& reach);
// The status as a person reads it: "no echo within 2.107 m" says how far that was
// looked; the others are statusWord's.
std::string statusText(const ultrasound::Reading& r, const ultrasound::Reach& reach);

class Reporter {
public:
    // `group`: one column or field per sensor, each with its position and device,
    // instead of a single reading.
    Reporter(std::FILE* out, Format format, bool group);
    // False once the stream took no more (its pipe's reader gone: EPIPE); failure()
    // then holds the errno.
    bool row(const std::vector<SensorReading>& readings);
    int failure() const { return failure_; }

private:
    std::string textLine(const std::vector<SensorReading>& readings) const;
    std::string csvHeader(std::size_t sensors) const;
    std::string csvLine(const std::vector<SensorReading>& readings) const;
    std::string jsonLine(const std::vector<SensorReading>& readings) const;

    std::FILE* out_;
    Format format_;
    bool group_;
    bool headerDone_ = false;
    int failure_ = 0;
};

std::string isoTimeNow();
// A path as a CSV field: quoted only when it has to be.
std::string csvField(const std::string& s);

}  // namespace ustool
