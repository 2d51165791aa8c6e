#!/usr/bin/env bash
# Cross-builds split_image.exe with MinGW-w64 and runs the end-to-end suite
# against it under Wine. Run it from anywhere after the Linux build; extra
# arguments go to the cross build's cmake configure.
#
#   WINEARCH       Wine's own setting: win64 tests the x64 program,
#                  win32 the 32-bit one, in a 32-bit prefix     (win64)
#   LINUX_BUILD    the Linux build that holds the test binary,
#                  configured here when there is none yet       (build)
#   WINDOWS_BUILD  where the .exe is built      (build-windows, build-windows-i686)
#   WINDOWS_EXE    an .exe to test instead of building one
#   WINE           the Wine loader    (/usr/lib/wine/wine64, /usr/lib/wine/wine)
#
# The cases get SPLIT_IMAGE_HOLDER, the command that starts hold_open.exe
# (tests/hold_open.cpp) for the same Windows under the same Wine, when the
# Linux build made it, and SPLIT_IMAGE_STARTER and SPLIT_IMAGE_SHELL, the
# commands that start tests/start_tool.cpp's launcher and its stand-in for
# the Windows shell. With no display, the suite runs under a virtual one
# where xvfb-run is at hand, so that a console the tool is given has a
# window, as on a desktop.
set -euo pipefail
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    # Open to every local user, so that the cases run as nobody reach it
    # too; the first free number from a random one, so that suites started
    # at once seldom reach for the same.
    exec xvfb-run -a -n $((100 + RANDOM % 900)) -s "-nolisten tcp -ac" "$BASH" "$0" "$@"
fi

top=$(cd "$(dirname "$0")/.." && pwd)
winearch=${WINEARCH:-win64}
case $winearch in
    win64) toolchain=mingw-w64-x86_64 build_name=build-windows loader=wine64 ;;
    win32) toolchain=mingw-w64-i686 build_name=build-windows-i686 loader=wine ;;
    *)
        echo "windows-suite: WINEARCH is win64 or win32, not '$winearch'" >&2
        exit 2
        ;;
esac
export WINEARCH=$winearch
linux_build=${LINUX_BUILD:-$top/build}
windows_build=${WINDOWS_BUILD:-$top/$build_name}
wine=${WINE:-/usr/lib/wine/$loader}
wineserver=$(dirname "$wine")/wineserver

if [ -z "${WINDOWS_EXE:-}" ]; then
    cmake -S "$top" -B "$windows_build" --toolchain "$top/cmake/$toolchain.cmake" "$@"
    cmake --build "$windows_build"
fi
exe=${WINDOWS_EXE:-$windows_build/split_image.exe}
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$linux_build"
fi
cmake --build "$linux_build" --target split_image_tests

# Everything lives in one directory: the binaries, the tests' scratch space
# and a Wine prefix for each user that runs the tool. Started as root, the
# suite runs as root like the Linux one, and its unprivileged cases run as
# 'nobody' with a prefix of that user's own (Wine refuses another's).
stage=$(mktemp -d "${TMPDIR:-/tmp}/split_image-wine.XXXXXX")
chmod 755 "$stage"
users=(self)
if [ "$(id -u)" -eq 0 ]; then
    users+=(nobody)
fi
as() {
    local user=$1
    shift
    local run=()
    [ "$user" = self ] || run=(runuser -u "$user" --)
    "${run[@]}" env HOME="$stage/$user" WINEPREFIX="$stage/$user/prefix" WINEDEBUG=-all "$@"
}
cleanup() {
    for user in "${users[@]}"; do
        as "$user" "$wineserver" -k 2>/dev/null || true
    done
    # A server may still be saving its prefix's registry as it goes.
    for _ in $(seq 20); do
        rm -rf "$stage" 2>/dev/null && return
        sleep 0.5
    done
    echo "windows-suite: could not remove $stage" >&2
}
trap cleanup EXIT

mkdir "$stage/bin" "$stage/tmp"
chmod 1777 "$stage/tmp"  # Wine keeps sockets there for each user
cp "$exe" "$stage/bin/split_image.exe"
cp "$linux_build/tests/split_image_tests" "$stage/bin/"
# The program that holds a file open beside the tool, where the Linux build
# could make it.
holder=
if [ -f "$linux_build/tests/hold_open-$winearch.exe" ]; then
    cp "$linux_build/tests/hold_open-$winearch.exe" "$stage/bin/hold_open.exe"
    holder="$wine $stage/bin/hold_open.exe"
fi
starter= shell=
if [ -f "$linux_build/tests/start_tool-$winearch.exe" ]; then
    mkdir "$stage/bin/shell"
    cp "$linux_build/tests/start_tool-$winearch.exe" "$stage/bin/start_tool.exe"
    cp "$linux_build/tests/explorer-$winearch.exe" "$stage/bin/shell/explorer.exe"
    starter="$wine $stage/bin/start_tool.exe"
    shell="$wine $stage/bin/shell/explorer.exe"
fi
chmod -R a+rX "$stage/bin"
for user in "${users[@]}"; do
    mkdir -p "$stage/$user/prefix"
    [ "$user" = self ] || chown -R "$user": "$stage/$user"
done

# A new prefix takes a while and talks on stderr; make each once, quietly
# and side by side, and keep a server running for all the cases.
echo "== making a Wine prefix for: ${users[*]}"
pids=()
for user in "${users[@]}"; do
    as "$user" "$wineserver" -p
    as "$user" "$wine" wineboot -i >"$stage/wineboot-$user.log" 2>&1 &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        cat "$stage/wineboot-${users[$i]}.log" >&2
        exit 1
    fi
done

echo "== tests of split_image.exe under Wine ($winearch)"
run_cases() {  # extra arguments for the test binary
    as self env SPLIT_IMAGE="$wine $stage/bin/split_image.exe" SPLIT_IMAGE_PLATFORM=windows \
        SPLIT_IMAGE_HOLDER="$holder" SPLIT_IMAGE_STARTER="$starter" SPLIT_IMAGE_SHELL="$shell" \
        SPLIT_IMAGE_UNPRIVILEGED_ENVIRONMENT="HOME=$stage/nobody WINEPREFIX=$stage/nobody/prefix" \
        TMPDIR="$stage/tmp" "$stage/bin/split_image_tests" --gtest_output="xml:$stage/results.xml" \
        "$@" 2>&1 | tee "$stage/cases.log"
    return "${PIPESTATUS[0]}"
}
summary() {
    local counts failed skipped
    counts=$(grep -m1 -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$stage/results.xml" 2>/dev/null || true)
    if [[ $counts =~ tests=\"([0-9]+)\"\ failures=\"([0-9]+)\" ]]; then
        failed=${BASH_REMATCH[2]}
        skipped=$(grep -c 'result="skipped"' "$stage/results.xml" || true)
        echo "windows: $((BASH_REMATCH[1] - failed - skipped)) passed, $failed failed, $skipped skipped"
    fi
}
status=0
run_cases || status=$?
summary
# Now and then Wine's server drops a new process before it has run any of
# the tool ("wine client error:0: recvmsg: Connection reset by peer", from
# a thread that has no id yet), more often on a loaded machine. That is
# Wine's failure, not the tool's: the cases that failed are run once more,
# alone, and their second run decides. A case that compares what a
# terminal shows word by word prints it with the blanks taken out.
if [ "$status" -ne 0 ] && grep -qE 'wine client error:|wineclienterror:' "$stage/cases.log"; then
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z_][^ ,]*\).*/\1/p' "$stage/cases.log" | sort -u | paste -sd:)
    echo "== Wine's server dropped a run; once more: $failed"
    status=0
    run_cases --gtest_filter="$failed" || status=$?
    summary
fi
exit "$status"
