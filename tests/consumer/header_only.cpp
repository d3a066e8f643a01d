// The SDK's header and nothing else, at the including program's standard: the header
// must compile from C++17 on, and its flags must not raise that standard.
#include <UltraSound.h>

#ifdef ULTRASOUND_EXPECT_CPLUSPLUS
static_assert(__cplusplus == ULTRASOUND_EXPECT_CPLUSPLUS,
              "the SDK's compile flags changed the C++ standard of the program that uses it");
#endif

// Links against the library and calls it, so a consumer build also runs it.
int main() {
    const char* name = UltraSoundStatusName(UltraSoundStatus::Good);
    return name && name[0] == 'g' ? 0 : 1;
}
