// A sensor for a robot's main loop: gives up instead of hanging when no chip answers,
// tells a missing echo from a lost line and says how far it heard, and brings the sensor
// back after an unplug.
// Usage: robust DEVICE [READINGS]
#include <ultrasound/ultrasound.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const std::string device = argc > 1 ? argv[1] : ultrasound::defaultDevice(10);
    const int wanted = argc > 2 ? std::atoi(argv[2]) : 50;

    ultrasound::Options options;
    options.timeout = 3s;
    ultrasound::Error error;
    std::unique_ptr<ultrasound::Sensor> sensor = ultrasound::Sensor::connect(10, device, options, &error);
    if (!sensor) {
        std::printf("no sensor: %s\n", error.message.c_str());
        return 1;
    }

    int readings = 0;
    while (readings < wanted) {
        const ultrasound::Reading r = sensor->measure();
        switch (r.status) {
            case ultrasound::Status::Good:
                std::printf("distance: %.3f m\n", r.distance);
                ++readings;
                break;
            case ultrasound::Status::NoEcho:
                // Nothing within what the sensor heard; beyond its reach it says nothing.
                std::printf("nothing within %.3f m\n", sensor->reach().farthest());
                ++readings;
                break;
            case ultrasound::Status::OutOfRange:
                std::printf("an echo from 10 m or more\n");
                ++readings;
                break;
            case ultrasound::Status::NoReply:
            case ultrasound::Status::BadReply:
                std::printf("no reading this time\n");  // the next one may well be good
                break;
            case ultrasound::Status::LineLost:
                std::printf("line lost: reconnecting\n");
                // Until the adapter is back; a udev symlink given as DEVICE follows it to its new name.
                options.timeout = 2s;
                while (!sensor->reconnect(options, &error)) {
                    std::printf("  not back yet: %s\n", error.message.c_str());
                    std::this_thread::sleep_for(1s);
                }
                std::printf("reconnected\n");
                break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}
