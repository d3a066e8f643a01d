# Cross build for 64-bit Arm Linux boards with Debian's aarch64-linux-gnu toolchain.
# Tests run under user-mode emulation (qemu-aarch64) with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(ULTRASOUND_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${ULTRASOUND_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Header-only packages (CLI11, nlohmann-json) are architecture-independent.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The sysroot's loader must load the sysroot's libc. With Debian's libc6:arm64 installed too
# (multiarch, for the arm64 Python headers), the host's ld.so.cache sends it to that one, of
# another build, and the program hangs at start: the search path puts the sysroot first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${ULTRASOUND_SYSROOT} -E LD_LIBRARY_PATH=${ULTRASOUND_SYSROOT}/lib)
