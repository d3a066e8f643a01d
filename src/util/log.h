// The library's lines: to standard output, each ended and flushed at once so that
// they interleave correctly with the caller's own output and survive a crash, or
// to the sink the application set. Lines from several threads never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ultrasound/ultrasound.h"

namespace uslog {

// Where every line goes from now on, in place of standard output; empty restores it.
void setHandler(ultrasound::Log::Handler handler);

// A time in seconds as the lines give it: three significant figures, "5", "0.25".
std::string seconds(double s);
std::string seconds(std::chrono::milliseconds t);

// `text` with its control characters written as \n, \t, \r or \xNN: a device path
// holding a newline must not split a line, or a one-line message, in two.
std::string oneLine(std::string_view text);

// A progress or error line (standard output by default); its level is told by the
// "[ERROR] " that begins an error line. `device`: the sensor's, if the line is about one.
void line(std::string_view text, std::string_view device = {});
// A line that goes to standard error by default: a port that cannot be opened.
void fatal(std::string_view text, std::string_view device = {});

// While one lives, this thread's lines go nowhere: a background reconnection's attempts
// say nothing new each time they fail.
class Muted {
public:
    Muted();
    ~Muted();
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;

private:
    bool outer_;
};

// While one lives (with `on`), this thread's lines go nowhere unless a handler is set:
// the library's own API is quiet by default. Threads a call starts take the caller's.
class Quiet {
public:
    explicit Quiet(bool on = true);
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    static bool active();

private:
    bool outer_;
};

// While one lives, this thread's lines that name no device are about `device`: for
// code that cannot know its sensor (the settings record's own check).
class AboutDevice {
public:
    explicit AboutDevice(std::string_view device);
    ~AboutDevice();
    AboutDevice(const AboutDevice&) = delete;
    AboutDevice& operator=(const AboutDevice&) = delete;

private:
    std::string_view outer_;
};

}  // namespace uslog
