// The compiled-in settings of a position as the node's ~settings takes them: 57 integers
// on one line, for the integration test to change a byte of.
#include <ultrasound/ultrasound.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

int main(int argc, char** argv) {
    const int position = argc == 2 ? std::atoi(argv[1]) : -1;
    const std::optional<ultrasound::Settings> s = ultrasound::settingsFor(position);
    if (!s) {
        std::fprintf(stderr, "usage: settings_of POSITION (one with settings of its own)\n");
        return 2;
    }
    for (std::size_t i = 0; i < s->bytes.size(); ++i) std::printf(i ? " %u" : "%u", static_cast<unsigned>(s->bytes[i]));
    std::printf("\n");
    return 0;
}
