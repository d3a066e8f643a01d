// Brings one sensor up on a serial device and prints five distances.
#include <UltraSound.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string device = argc > 1 ? argv[1] : "/dev/ttyTHS1";
    UltraSound sensor(0, device);  // opens the port, waits for the chip, uploads and burns its settings

    for (int i = 0; i < 5; ++i) {
        double metres = 0.0;
        if (sensor.measureDistance(metres)) {
            std::printf("distance: %.3f m\n", metres);
        } else {
            std::printf("distance: no valid reading\n");
        }
    }
    return 0;
}
