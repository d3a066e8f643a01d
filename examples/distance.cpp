// Brings one sensor up on a serial device and prints five distances.
#include <ultrasound/ultrasound.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string device = argc > 1 ? argv[1] : ultrasound::defaultDevice(0);
    ultrasound::Error error;
    // Opens the port, waits for the chip (5 s at most), uploads its settings and burns
    // them into its EEPROM if they changed.
    auto sensor = ultrasound::Sensor::connect(0, device, {}, &error);
    if (!sensor) {
        std::printf("no sensor: %s\n", error.message.c_str());
        return 1;
    }
    for (int i = 0; i < 5; ++i) {
        const ultrasound::Reading r = sensor->measure();
        if (r.valid())
            std::printf("distance: %.3f m\n", r.distance);
        else
            std::printf("distance: none (%s)\n", ultrasound::statusName(r.status));
    }
    return 0;
}
