// Simulated chips for the program built against the 1.0 header, behind an interface of
// plain types: the simulator's own headers bring today's include/ with them.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace abichips {

class Chip {
public:
    // Each preset its own distance, in metres.
    Chip(double preset1, double preset2);
    ~Chip();
    std::string path() const;
    void setDistance(int preset, std::optional<double> metres);  // preset 0 or 1; none: no object
    void inject(const char* fault);               // in the simulator's fault syntax
    void clearFaults();
    void unplug(double seconds);
    bool waitForNewPath(const std::string& old, long long nanoseconds);

private:
    friend class LinkedChip;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A chip reached by a link that goes with its line and comes back with it, as udev's do.
class LinkedChip {
public:
    // Preset 1's object at `metres`, preset 2's 0.5 m beyond it.
    LinkedChip(double metres, const std::string& name);
    ~LinkedChip();
    const std::string& link() const { return link_; }
    Chip& chip() { return *chip_; }

private:
    std::string dir_, link_;
    std::unique_ptr<Chip> chip_;
};

}  // namespace abichips
