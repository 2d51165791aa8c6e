# Cross-builds the arm64 program as cmake/aarch64-linux-gnu.cmake does, against
# Debian's own C library for arm64 (libc6-dev:arm64) instead of the cross
# compiler's copy; for the static program, which carries its C library:
#   cmake -S . -B build-static-aarch64 --toolchain cmake/aarch64-linux-gnu-multiarch-libc.cmake -DSPLIT_IMAGE_STATIC=ON
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch-libc.cmake)
