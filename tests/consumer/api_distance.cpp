// A user's own program on the library's own API, at the standard it picks: five good
// readings from DEVICE, one line each, and nothing else on standard output.
#include <ultrasound/ultrasound.h>

#include <cstdio>

#ifdef ULTRASOUND_EXPECT_CPLUSPLUS
static_assert(__cplusplus == ULTRASOUND_EXPECT_CPLUSPLUS,
              "the SDK's compile flags changed the C++ standard of the program that uses it");
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: api_distance DEVICE\n");
        return 2;
    }
    ultrasound::Error e;
    const auto sensor = ultrasound::Sensor::connect(0, argv[1], {}, &e);
    if (!sensor) {
        std::fprintf(stderr, "no sensor: %s\n", e.message.c_str());
        return 1;
    }
    int taken = 0;
    for (int tries = 0; taken < 5 && tries < 50; ++tries) {
        const ultrasound::Reading r = sensor->measure();
        if (!r.valid()) continue;
        std::printf("distance: %.3f m\n", r.distance);
        ++taken;
    }
    return taken == 5 ? 0 : 1;
}
