# Cross-builds the 64-bit RISC-V Linux program (Debian's riscv64) with
# Debian's cross compiler, and runs what it builds under the user-mode
# emulator:
#   cmake -S . -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

set(cross_prefix riscv64-linux-gnu)
set(CMAKE_C_COMPILER ${cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${cross_prefix}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# No binfmt handler is assumed: a program for the target is always started
# through the emulator, which finds the loader and C library under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64 -L /usr/${cross_prefix})
