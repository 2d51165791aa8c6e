#!/usr/bin/env bash
# Cross-builds split_image.exe with MinGW-w64 and runs the end-to-end suite
# against it under Wine, as an unprivileged user with a Wine prefix of its
# own. Run it from anywhere after the Linux build; extra arguments go to the
# cross build's cmake configure.
#
#   LINUX_BUILD    the Linux build that holds the test binary   (build)
#   WINDOWS_BUILD  where the .exe is built                      (build-windows)
#   WINE           the Wine loader                  (/usr/lib/wine/wine64)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
linux_build=${LINUX_BUILD:-$top/build}
windows_build=${WINDOWS_BUILD:-$top/build-windows}
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver

cmake -S "$top" -B "$windows_build" --toolchain "$top/cmake/mingw-w64-x86_64.cmake" "$@"
cmake --build "$windows_build"
cmake --build "$linux_build" --target split_image_tests

# Wine as root overwrites read-only files, so the suite runs as 'nobody'
# when started by root. Everything it touches lives in one directory that
# user owns: the Wine prefix, the binaries and the tests' scratch space.
stage=$(mktemp -d "${TMPDIR:-/tmp}/split_image-wine.XXXXXX")
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(runuser -u nobody --)
fi
in_stage() {
    "${as_user[@]}" env HOME="$stage" WINEPREFIX="$stage/prefix" WINEDEBUG=-all "$@"
}
cleanup() {
    in_stage "$wineserver" -k 2>/dev/null || true
    # The server may still be saving the prefix's registry as it goes.
    for _ in $(seq 20); do
        rm -rf "$stage" 2>/dev/null && return
        sleep 0.5
    done
    echo "windows-suite: could not remove $stage" >&2
}
trap cleanup EXIT

cp "$windows_build/split_image.exe" "$linux_build/tests/split_image_tests" "$stage/"
mkdir "$stage/tmp" "$stage/prefix"
chmod -R a+rX "$stage"
if ((${#as_user[@]})); then
    chown -R nobody: "$stage"
fi

# A new prefix takes a while and talks on stderr; make it once, quietly,
# and keep one server running for all the cases.
echo "== making a Wine prefix"
in_stage "$wineserver" -p
if ! in_stage "$wine" wineboot -i >"$stage/wineboot.log" 2>&1; then
    cat "$stage/wineboot.log" >&2
    exit 1
fi

echo "== tests of split_image.exe under Wine"
status=0
in_stage env SPLIT_IMAGE="$wine $stage/split_image.exe" SPLIT_IMAGE_PLATFORM=windows \
    TMPDIR="$stage/tmp" "$stage/split_image_tests" --gtest_output="xml:$stage/results.xml" \
    || status=$?
summary=$(grep -m1 -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$stage/results.xml" 2>/dev/null || true)
if [[ $summary =~ tests=\"([0-9]+)\"\ failures=\"([0-9]+)\" ]]; then
    failed=${BASH_REMATCH[2]}
    skipped=$(grep -c 'result="skipped"' "$stage/results.xml" || true)
    echo "windows: $((BASH_REMATCH[1] - failed - skipped)) passed, $failed failed, $skipped skipped"
fi
exit "$status"
