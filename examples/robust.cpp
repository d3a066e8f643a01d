// A sensor for a robot's main loop: gives up instead of hanging when no chip answers,
// tells a missing echo from a lost line, and brings the sensor back after an unplug.
// Usage: robust DEVICE [READINGS]
#include <UltraSound.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::string device = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    const int wanted = argc > 2 ? std::atoi(argv[2]) : 50;

    std::string why;
    std::unique_ptr<UltraSound> sensor = UltraSound::connect(10, device, 3s, &why);
    if (!sensor) {
        std::printf("no sensor: %s\n", why.c_str());
        return 1;
    }

    int readings = 0;
    while (readings < wanted) {
        const UltraSoundReading r = sensor->measure();
        switch (r.status) {
            case UltraSoundStatus::Good:
                std::printf("distance: %.3f m\n", r.distance);
                ++readings;
                break;
            case UltraSoundStatus::OutOfRange:
                std::printf("nothing within reach\n");
                ++readings;
                break;
            case UltraSoundStatus::NoReply:
            case UltraSoundStatus::BadReply:
                std::printf("no reading this time\n");  // the next one may well be good
                break;
            case UltraSoundStatus::LineLost:
                std::printf("line lost: reconnecting\n");
                // Until the adapter is back; a udev symlink given as DEVICE follows it to its new name.
                while (!sensor->reconnect(2s, &why)) {
                    std::printf("  not back yet: %s\n", why.c_str());
                    std::this_thread::sleep_for(1s);
                }
                std::printf("reconnected\n");
                break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}
