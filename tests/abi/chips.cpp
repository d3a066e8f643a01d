/*
 * Wraps the simulator's chip so that callers need only plain types. Chip forwards each call to the
 * SimChip inside its Impl. LinkedChip adds a temporary directory with a symlink, which the chip's
 * callbacks remove when the line goes and point at the new path when it returns.
 */
#include "chips.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "SimChip.h"

namespace abichips {

struct Chip::Impl {
    explicit Impl(const ussim::ChipOptions& o) : chip(o) {}
    ussim::SimChip chip;
};

namespace {
ussim::ChipOptions optionsFor(double preset1, double preset2) {
    ussim::ChipOptions o;
    o.distance = {preset1, preset2};
    return o;
}
}  // namespace

Chip::Chip(double preset1, double preset2) : impl_(std::make_unique<Impl>(optionsFor(preset1, preset2))) {}
Chip::~Chip() = default;
std::string Chip::path() const { return impl_->chip.path(); }
void Chip::setDistance(int preset, std::optional<double> metres) { impl_->chip.setDistance(preset, metres); }
void Chip::inject(const char* fault) { impl_->chip.inject(*ussim::parseFault(fault)); }
void Chip::clearFaults() { impl_->chip.clearFaults(); }
void Chip::unplug(double seconds) { impl_->chip.unplug(seconds); }
bool Chip::waitForNewPath(const std::string& old, long long nanoseconds) {
    return impl_->chip.waitForNewPath(old, nanoseconds).has_value();
}

LinkedChip::LinkedChip(double metres, const std::string& name) {
    char tmpl[] = "/tmp/ultrasound-abi-XXXXXX";
    dir_ = mkdtemp(tmpl);
    link_ = dir_ + "/" + name;
    ussim::ChipOptions o = optionsFor(metres, metres + 0.5);
    o.onGone = [l = link_](const std::string&) { unlink(l.c_str()); };
    o.onReturn = [l = link_](const std::string& path) {
        // symlink fails if the name already exists, so any old link goes first.
        unlink(l.c_str());
        if (symlink(path.c_str(), l.c_str()) != 0) std::perror("symlink");
    };
    // Chip's constructor takes no callbacks, so a placeholder is built and its Impl replaced.
    chip_ = std::make_unique<Chip>(0, 0);
    chip_->impl_ = std::make_unique<Chip::Impl>(o);
    if (symlink(chip_->path().c_str(), link_.c_str()) != 0) std::perror("symlink");
}

LinkedChip::~LinkedChip() {
    // The chip goes first because its callbacks touch the link; rmdir then needs an empty
    // directory.
    chip_.reset();
    unlink(link_.c_str());
    rmdir(dir_.c_str());
}

}  // namespace abichips
