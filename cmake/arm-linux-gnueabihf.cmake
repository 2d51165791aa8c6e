# Cross-builds the 32-bit ARM Linux program (Debian's armhf: ARMv7, hard
# float) with Debian's cross compiler, and runs what it builds under the
# user-mode emulator:
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)

set(cross_prefix arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${cross_prefix}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# No binfmt handler is assumed: a program for the target is always started
# through the emulator, which finds the loader and C library under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${cross_prefix})
