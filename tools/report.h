// Readings as text, CSV or JSON lines.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ustool {

enum class Format { Text, Csv, Json };

struct Reading {
    unsigned char position = 0;
    std::optional<double> distance;  // metres; none when no reply was ever read
    bool valid = false;              // a fresh reading below 10 m
};

// The speed of sound in air at `celsius`, and a library distance (343 m/s) rescaled to it.
double speedOfSound(double celsius);
double atTemperature(double metres343, std::optional<double> celsius);

class Reporter {
public:
    // `group`: one column or field per sensor instead of a single reading.
    Reporter(std::FILE* out, Format format, bool group, std::size_t sensors);
    void row(const std::vector<Reading>& readings);

private:
    std::FILE* out_;
    Format format_;
    bool group_;
    bool headerDone_ = false;
    std::size_t sensors_;
};

std::string isoTimeNow();

}  // namespace ustool
