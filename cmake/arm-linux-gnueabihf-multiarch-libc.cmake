# Cross-builds the armhf program as cmake/arm-linux-gnueabihf.cmake does, against
# Debian's own C library for armhf (libc6-dev:armhf) instead of the cross
# compiler's copy; for the static program, which carries its C library:
#   cmake -S . -B build-static-armv7 --toolchain cmake/arm-linux-gnueabihf-multiarch-libc.cmake -DSPLIT_IMAGE_STATIC=ON
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch-libc.cmake)
