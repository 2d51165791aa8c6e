#!/usr/bin/env bash
# CI's stage build: the README's build with warnings as errors, the manual
# page as mandoc -T lint sees it and the README's test command (the part
# main), then, beside each other, the side builds: the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer in the POSIX locale
# (sanitized), the 32-bit Windows build with warnings as errors, which the
# release tests (windows-i686), and Clang with clang-tidy on src/
# (clang-tidy). Needs the stage install.
#   bash .ci/stages/build.sh [main | sanitized | windows-i686 | clang-tidy]...
source "$(dirname "$0")/../lib.sh"
ci_start "$@"

part_main() {
    rm -rf build
    echo "== build"
    cmake -S . -B build -DCMAKE_COMPILE_WARNING_AS_ERROR=ON  # the README build, with warnings as errors
    cmake --build build
    echo "== the manual page, as mandoc -T lint sees it"
    mandoc -T lint -W warning build/split_image.1
    echo "== tests"
    # The README test command, its cases side by side: each has folders,
    # disks and loop devices of its own.
    ctest --test-dir build --output-on-failure -j "$jobs"
}

part_sanitized() {
    rm -rf build-sanitized
    export LC_ALL=POSIX
    cmake -S . -B build-sanitized -DCMAKE_BUILD_TYPE=Debug -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    cmake --build build-sanitized
    ctest --test-dir build-sanitized --output-on-failure -j "$jobs"
}

part_windows_i686() {
    rm -rf build-windows-i686
    cmake -S . -B build-windows-i686 --toolchain cmake/mingw-w64-i686.cmake -DSPLIT_IMAGE_TESTS=OFF \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build build-windows-i686
}

part_clang_tidy() {
    rm -rf build-clang build-windows-tidy
    # A .clang-tidy that clang-tidy cannot parse is told on standard error
    # and then ignored, checks and all, with an exit status of 0.
    local unread
    unread=$(clang-tidy --dump-config 2>&1 >/dev/null)
    if [ -n "$unread" ]; then
        printf 'clang-tidy cannot read .clang-tidy:\n%s\n' "$unread" >&2
        return 1
    fi
    cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DCMAKE_CXX_CLANG_TIDY=clang-tidy
    cmake --build build-clang
    ctest --test-dir build-clang --output-on-failure -j "$jobs"
    cmake -S . -B build-windows-tidy --toolchain cmake/mingw-w64-x86_64.cmake -DSPLIT_IMAGE_TESTS=OFF \
        -DCMAKE_CXX_CLANG_TIDY=clang-tidy
    cmake --build build-windows-tidy
}

if (($#)); then
    run_parts "$@"
else
    part_main
    in_background sanitized part_sanitized
    in_background windows-i686 part_windows_i686
    in_background clang-tidy part_clang_tidy
    wait_for sanitized windows-i686 clang-tidy
fi
