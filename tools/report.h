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
    std::string device;  // shown for a group's sensors
    UltraSoundReading reading;
};

// "ok", "out of range", "no reply", "bad reply", "line lost".
const char* statusWord(UltraSoundStatus status);

class Reporter {
public:
    // `group`: one column or field per sensor, each with its position and device,
    // instead of a single reading.
    Reporter(std::FILE* out, Format format, bool group);
    // False once the stream took no more (its pipe's reader gone: EPIPE); failure()
    // then holds the errno.
    bool row(const std::vector<Reading>& readings);
    int failure() const { return failure_; }

private:
    std::FILE* out_;
    Format format_;
    bool group_;
    bool headerDone_ = false;
    int failure_ = 0;
};

std::string isoTimeNow();

}  // namespace ustool
