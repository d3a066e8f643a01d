// The SDK's headers and nothing else, at the including program's standard: they must
// compile from C++17 on, and their flags must not raise that standard.
#include <UltraSound.h>
#include <ultrasound/ultrasound.h>

#ifdef ULTRASOUND_EXPECT_CPLUSPLUS
static_assert(__cplusplus == ULTRASOUND_EXPECT_CPLUSPLUS,
              "the SDK's compile flags changed the C++ standard of the program that uses it");
#endif

// Links against the library and calls it, so a consumer build also runs it.
#include <cstring>
#define ULTRASOUND_STR2(x) #x
#define ULTRASOUND_STR(x) ULTRASOUND_STR2(x)
int main() {
    const char* name = ultrasound::statusName(ultrasound::Status::Good);
    if (!name || name[0] != 'g') return 1;
    // The library installed beside this header is the header's own version.
    const char* built = ULTRASOUND_STR(ULTRASOUND_VERSION_MAJOR) "." ULTRASOUND_STR(
        ULTRASOUND_VERSION_MINOR) "." ULTRASOUND_STR(ULTRASOUND_VERSION_PATCH);
    return std::strcmp(ultrasound::version(), built) == 0 ? 0 : 2;
}
