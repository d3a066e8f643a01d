// Readings as text, CSV or JSON lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "UltraSound.h"

namespace ustool {

enum class Format { Text, Csv, Json };

struct Reading {
    unsigned char position = 0;
    UltraSoundReading reading;
};

// "ok", "out of range", "no reply", "bad reply", "line lost".
const char* statusWord(UltraSoundStatus status);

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
