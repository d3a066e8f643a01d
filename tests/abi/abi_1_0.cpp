// A program built against the 1.0 header (tests/abi/1.0/UltraSound.h, as released) and
// run against the library of today: every call 1.0 offered a robot's program must still
// link, and behave, with nothing rebuilt. Exits 0 when each check held; says which
// failed on standard error.
#include "UltraSound.h"

#if __has_include("ultrasound/ultrasound.h")
#error "the current include/ is on this program's path: it must see the 1.0 header alone"
#endif

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chips.h"

using namespace std::chrono_literals;

namespace {

// check adds to this instead of stopping, so one run reports each failure; main turns a count
// above zero into exit status 1.
int failures = 0;

// The caller builds the message before the call, whether the check holds or not, so whatever it
// reads (often e.message) must be alive on the passing path too.
void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
}

// The comparison is strict, and a NaN distance fails it, since NaN compares false with everything.
void checkNear(double got, double want, const std::string& what) {
    check(std::fabs(got - want) < 0.01, what + ": " + std::to_string(got) + " m, not " + std::to_string(want));
}

// An object of 1.0's size with guard bytes on both sides: a library whose class grew
// would write into them.
template <class T>
class Guarded {
public:
    // With a T of 200 bytes, the guards are bytes 0 to 63 and 264 to 327 and the object sits at 64
    // to 263. The offset keeps T aligned as long as T's alignment divides 64.
    static constexpr std::size_t kGuard = 64;
    Guarded() { std::memset(bytes_, kPattern, sizeof bytes_); }
    template <class... Args>
    T& make(Args&&... args) {
        // Nothing here destroys the object: whoever calls make also runs the destructor by hand,
        // and does so before intact(), so that stray writes by the destructor are seen as well.
        return *new (bytes_ + kGuard) T(std::forward<Args>(args)...);
    }
    // Valid only between make and the destructor. The launder is needed because a pointer into the
    // byte array does not by itself point to the object built there.
    T& get() { return *std::launder(reinterpret_cast<T*>(bytes_ + kGuard)); }
    bool intact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kPattern || bytes_[kGuard + sizeof(T) + i] != kPattern) return false;
        return true;
    }

private:
    static constexpr unsigned char kPattern = 0xA5;
    alignas(T) unsigned char bytes_[kGuard + sizeof(T) + kGuard];
};

using abichips::Chip;
using abichips::LinkedChip;

// Guards the three vectors below, which grow together: index i in each belongs to the same log
// line.
std::mutex linesMu;
std::vector<UltraSoundLogLevel> lineLevels;
std::vector<std::string> lineDevices, lineTexts;

void theConstructorAndMeasureDistance() {
    Chip chip(0.5, 1.5);  // preset 1 hears 0.70 m
    Guarded<UltraSound> sensor;
    sensor.make(0, chip.path());
    double d = 0;
    check(sensor.get().measureDistance(d), "measureDistance after the constructor");
    checkNear(d, 0.5, "measureDistance");
    // Still within the 0.70 m of preset 1, but far enough from 0.5 m that a repeat of the first
    // result would fail the check.
    chip.setDistance(0, 0.6);
    check(sensor.get().measureDistance(d), "a second measureDistance");
    checkNear(d, 0.6, "a second measureDistance, the object moved");
    check(sensor.get().burned(), "the constructor burned the settings");
    // Destroyed by hand before the guard bytes are compared, so the whole life of the object is
    // covered.
    sensor.get().~UltraSound();
    check(sensor.intact(), "the library wrote outside a 1.0 UltraSound");
}

void connectMeasureAndReconnect() {
    LinkedChip linked(0.6, "sensor0");
    UltraSoundConnectOptions o;
    o.timeout = 3s;
    Guarded<UltraSoundError> error;
    UltraSoundError& e = error.make();
    std::unique_ptr<UltraSound> s = UltraSound::connect(0, linked.link(), o, &e);
    check(s != nullptr, "connect with options: " + e.message);
    if (!s) return;
    UltraSoundReading r = s->measure();
    check(r.status == UltraSoundStatus::Good && r.preset == 1, "a good preset 1 reading");
    checkNear(r.distance, 0.6, "measure");

    struct Case {
        const char* fault;
        std::optional<double> preset1, preset2;
        UltraSoundStatus status;
    };
    // The first row leaves preset 1 without an object, so a good reading has to come from preset 2
    // at 1.3 m. The fault rows place objects where they would be heard, so only the fault can
    // spoil the reading.
    const Case cases[] = {
        {nullptr, std::nullopt, 1.3, UltraSoundStatus::Good},
        {nullptr, std::nullopt, std::nullopt, UltraSoundStatus::OutOfRange},
        {"noreply,code=5,always", 0.6, 0.6, UltraSoundStatus::NoReply},
        {"corrupt:0x01@2,code=5,always", 0.6, 0.6, UltraSoundStatus::BadReply},
    };
    for (const Case& c : cases) {
        linked.chip().setDistance(0, c.preset1);
        linked.chip().setDistance(1, c.preset2);
        if (c.fault) linked.chip().inject(c.fault);
        r = s->measure();
        check(r.status == c.status, std::string("status ") + UltraSoundStatusName(r.status) + ", not " +
                                        UltraSoundStatusName(c.status));
        linked.chip().clearFaults();
    }
    // The last row left the object at 0.6 m and its fault is cleared, so this shows that the same
    // sensor recovers without a reconnect.
    checkNear(s->measure().distance, 0.6, "good again");

    // Taken before the unplug, because waitForNewPath tells the chip's return by comparing with
    // it.
    const std::string old = linked.chip().path();
    linked.chip().unplug(0.3);
    check(s->measure().status == UltraSoundStatus::LineLost, "line lost after the unplug");
    check(!s->connected(), "not connected once lost");
    check(linked.chip().waitForNewPath(old, 3'000'000'000), "the chip came back");
    // Moved from 0.6 m while the sensor is still disconnected, so a reading kept from before the
    // loss cannot pass for a new one.
    linked.chip().setDistance(0, 0.45);
    check(s->reconnect(o, &e), "reconnect: " + e.message);
    r = s->measure();
    check(r.status == UltraSoundStatus::Good, "good after reconnect");
    checkNear(r.distance, 0.45, "after reconnect, the object moved");

    s.reset();
    check(!UltraSound::connect(0, "/nonexistent/ttyUSB9", o, &e), "no sensor on a missing path");
    // The error object is the one the earlier calls were given; the code and device must now be
    // those of this failed open.
    check(e.code == UltraSoundErrorCode::OpenFailed && e.device == "/nonexistent/ttyUSB9",
          "OpenFailed for a missing path: " + e.message);
    check(!UltraSound::probe("/nonexistent/ttyUSB9", 100ms, &e), "probe of a missing path");
    e.~UltraSoundError();
    check(error.intact(), "the library wrote outside a 1.0 UltraSoundError");
}

void aGroupRidesOutAnUnplug() {
    LinkedChip a(0.4, "a"), b(0.55, "b");
    UltraSoundConnectOptions o;
    o.timeout = 1s;
    // The line stays down for 0.5 s, longer than this period, so an attempt can find the link
    // missing. That is why the reason checked below may be OpenFailed as well as LineLost.
    o.retryEvery = 200ms;
    UltraSoundError e;
    std::unique_ptr<UltraSoundGroup> group = UltraSoundGroup::connect({{0, a.link()}, {0, b.link()}}, o, &e);
    check(group != nullptr, "group connect: " + e.message);
    if (!group) return;
    std::vector<UltraSoundReading> r = group->measure();
    check(r.size() == 2 && r[0].valid() && r[1].valid(), "both members good");
    // The lines after this index both readings, so a wrong count ends the test here.
    if (r.size() != 2) return;
    checkNear(r[0].distance, 0.4, "member 0");
    checkNear(r[1].distance, 0.55, "member 1");
    check(!group->away(1), "at home");

    b.chip().unplug(0.5);
    b.chip().setDistance(0, 0.65);
    bool away = false;
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Ends only once member 1 has been seen away and then valid again; a valid reading from before
    // the loss is noticed does not count. If that never happens, the loop gives up after 5 s and
    // the checks below report it.
    while (std::chrono::steady_clock::now() < end) {
        r = group->measure();
        check(r[0].valid(), "member 0 measured while member 1 is away");
        if (group->away(1)) {
            away = true;
            const UltraSoundError why = group->awayReason(1);
            check(why.code == UltraSoundErrorCode::LineLost || why.code == UltraSoundErrorCode::OpenFailed,
                  "away for its line: " + why.message);
        }
        if (away && r[1].valid()) break;
    }
    check(away, "member 1 was away");
    check(r[1].valid(), "member 1 back");
    checkNear(r[1].distance, 0.65, "member 1 back, its object moved");
}

}  // namespace

int main() {
    // Installed before the first scenario so that lines from all three are collected. The device
    // and text are copied into strings because they are examined only at the end.
    UltraSoundLog::setHandler([](const UltraSoundLogLine& l) {
        std::lock_guard lock(linesMu);
        lineLevels.push_back(l.level);
        lineDevices.emplace_back(l.device);
        lineTexts.emplace_back(l.text);
    });
    // Compares two characters: "1.4.2" passes, while "2.0.0" and "10.0.0" do not.
    check(std::strncmp(UltraSoundVersion(), "1.", 2) == 0, std::string("version ") + UltraSoundVersion());
    theConstructorAndMeasureDistance();
    connectMeasureAndReconnect();
    aGroupRidesOutAnUnplug();
    // Unset before the vectors are read, so that they hold the lines of the scenarios and nothing
    // later.
    UltraSoundLog::setHandler({});
    std::lock_guard lock(linesMu);
    bool error = false;
    for (std::size_t i = 0; i < lineTexts.size(); ++i) {
        // rfind starting at position 0 matches only at the beginning, so a line with the mark
        // further in does not count as marked.
        const bool marked = lineTexts[i].rfind("[ERROR] ", 0) == 0;
        check(marked == (lineLevels[i] == UltraSoundLogLevel::Error), "the level of " + lineTexts[i]);
        // Set by the missing path that connectMeasureAndReconnect tries; one such line is enough.
        error |= marked && lineDevices[i] == "/nonexistent/ttyUSB9";
    }
    check(!lineTexts.empty(), "the handler took the library's lines");
    check(error, "the failed open's error line, naming its device");
    if (failures == 0) std::printf("a program built against 1.0 ran against %s\n", UltraSoundVersion());
    return failures == 0 ? 0 : 1;
}
