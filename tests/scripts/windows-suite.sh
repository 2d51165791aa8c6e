#!/usr/bin/env bash
# Cross-builds split_image.exe with MinGW-w64 and runs the end-to-end suite
# against it under Wine. Run it from anywhere after the Linux build; extra
# arguments go to the cross build's cmake configure.
#
#   WINEARCH       Wine's own setting: win64 tests the x64 program,
#                  win32 the 32-bit one, in a 32-bit prefix     (win64)
#   LINUX_BUILD    the Linux build that holds the test binary,
#                  configured here when there is none yet       (build)
#   SUITE_BUILT    1: the test binary is built already, and LINUX_BUILD
#                  is only read (the release's builds share one)
#   WINDOWS_BUILD  where the .exe is built      (build-windows, build-windows-i686)
#   WINDOWS_EXE    an .exe to test instead of building one
#   WINE           the Wine loader    (/usr/lib/wine/wine64, /usr/lib/wine/wine)
#   LOG_DIR        where the logs of a failed run are kept
#                                          (suite-logs in LINUX_BUILD)
#
# It stops, and fails, when three cases in a row have run out of time: the
# machine is too loaded for Wine. It leaves no process behind, interrupted
# or not.
#
# The cases get SPLIT_IMAGE_HOLDER, the command that starts hold_open.exe
# (tests/helpers/hold_open.cpp) for the same Windows under the same Wine, when the
# Linux build made it, SPLIT_IMAGE_STARTER and SPLIT_IMAGE_SHELL, the
# commands that start tests/helpers/start_tool.cpp's launcher and its stand-in for
# the Windows shell, and SPLIT_IMAGE_OLD_LOADER, the path of the tool
# built from the same sources with the loader of Windows 7 before
# KB2533623 (tests/helpers/old_loader.cpp). With no display, the suite runs under a virtual one
# where xvfb-run is at hand, so that a console the tool is given has a
# window, as on a desktop.
set -euo pipefail
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    # Open to every local user, so that the cases run as nobody reach it
    # too; the first free number from a random one, so that suites started
    # at once seldom reach for the same.
    exec xvfb-run -a -n $((100 + RANDOM % 900)) -s "-nolisten tcp -ac" "$BASH" "$0" "$@"
fi

top=$(cd "$(dirname "$0")/../.." && pwd)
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
log_dir=${LOG_DIR:-$linux_build/suite-logs}
windows_build=${WINDOWS_BUILD:-$top/$build_name}
wine=${WINE:-/usr/lib/wine/$loader}
wineserver=$(dirname "$wine")/wineserver

# Under a jobserver (a release, CI), a share of its job slots.
parallel=(--parallel "$(nproc)")
[[ ${MAKEFLAGS:-} != *--jobserver-auth=* ]] || parallel=()
if [ -z "${WINDOWS_EXE:-}" ]; then
    cmake -S "$top" -B "$windows_build" --toolchain "$top/cmake/$toolchain.cmake" "$@"
    cmake --build "$windows_build" "${parallel[@]}"
fi
exe=${WINDOWS_EXE:-$windows_build/split_image.exe}
if [ "${SUITE_BUILT:-}" != 1 ]; then
    if [ ! -f "$linux_build/CMakeCache.txt" ]; then
        cmake -S "$top" -B "$linux_build"
    fi
    cmake --build "$linux_build" --target split_image_tests "${parallel[@]}"
fi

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
# Debian's Wine has no preloader to keep the address that Windows gives
# its shared user data (0x7ffe0000) free: the loader is placed at
# 0x7d000000, the kernel starts a 64-bit loader's heap anywhere up to
# 1 GiB above that, and now and then the heap covers that page. Wine then
# fails to map the page and exits with status 1, its reason an error that
# WINEDEBUG=-all keeps quiet: about one x64 run in 8,000, which is one x64
# suite in ten. With the address space laid out without randomness, which
# every process started from this personality inherits, the heap starts
# just above the loader and never reaches the page.
norandom=(setarch "$(uname -m)" --addr-no-randomize)
as() {
    local user=$1
    shift
    local run=()
    [ "$user" = self ] || run=(runuser -u "$user" --)
    "${norandom[@]}" "${run[@]}" env HOME="$stage/$user" WINEPREFIX="$stage/$user/prefix" \
        TMPDIR="$stage/tmp" WINEDEBUG=-all "$@"
}
# The processes that still name this run's stage, in their environment (a
# prefix of it) or on their command line (Wine writes a Windows program's
# path its own way): whatever Wine started for the cases, and the servers.
leftovers() {
    local dir pid name=${stage##*/}
    name=${name//./[.]}  # which the search's own command line does not hold
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" != $$ ] || continue
        if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qE "^WINEPREFIX=$stage/(self|nobody)/prefix\$" \
            || { tr '\0' '\n' <"$dir/cmdline"; } 2>/dev/null | grep -q "$name"; then
            echo "$pid"
        fi
    done
    return 0
}
tests_pid= watcher_pid=
cleanup() {
    trap - INT TERM
    [ -z "$tests_pid" ] || kill "$tests_pid" 2>/dev/null || true
    [ -z "$watcher_pid" ] || kill "$watcher_pid" 2>/dev/null || true
    for user in "${users[@]}"; do
        [ -d "$stage/$user/prefix" ] || continue
        as "$user" "$wineserver" -k 2>/dev/null || true
    done
    # The servers end their clients, then save their prefix's registry; a
    # process that none of them reached is killed by its id.
    local left
    for _ in $(seq 20); do
        left=$(leftovers)
        [ -n "$left" ] || break
        sleep 0.5
    done
    if [ -n "$left" ]; then
        echo "windows-suite: killing what Wine left running:" $left >&2
        kill -KILL $left 2>/dev/null || true
    fi
    for _ in $(seq 20); do
        rm -rf "$stage" 2>/dev/null && return
        sleep 0.5
    done
    echo "windows-suite: could not remove $stage" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
# The tool with the loader of Windows 7 before KB2533623, in a folder of
# its own under the tool's own name.
old_loader=
if [ -f "$linux_build/tests/split_image-old-loader-$winearch.exe" ]; then
    mkdir "$stage/bin/old-loader"
    cp "$linux_build/tests/split_image-old-loader-$winearch.exe" "$stage/bin/old-loader/split_image.exe"
    old_loader=$stage/bin/old-loader/split_image.exe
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

# One server for each user's prefix, which makes the prefix, boots its
# session and serves every case until the end, started here and not by a
# case's run, so that it and what it starts live outside the process
# groups the harness kills as each run ends. Wine keeps a user's servers
# under TMPDIR, or under /run/user/UID where that exists, whatever TMPDIR
# says: a second server for the same prefix, started with another TMPDIR,
# is then refused, and where it is not, it serves the same prefix beside
# the first. A new prefix takes a while and talks on stderr; each is made
# quietly and side by side, and what wineboot says is shown if it fails.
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
# The desktop, whose window every console window with a window of its own
# needs, is Wine's explorer.exe, started by the first program that needs
# it, in that program's process group. Left to the cases, it was started
# inside a run's group and ended as the harness killed that group; the
# next console window then waited seconds for a desktop, long enough for
# a run started as the shell starts it to find no window of its own on
# the screen. A program kept on the desktop from here to the end starts
# the desktop outside the runs' groups and keeps it.
if [ -n "${DISPLAY:-}" ]; then
    as self "$wine" notepad.exe >/dev/null 2>&1 &
fi

echo "== tests of split_image.exe under Wine ($winearch)"
# On a machine too loaded for Wine, every case runs out of time, each
# after 20 s or more: after this many in a row the suite says so and stops.
timeouts_in_a_row=3
# Reads the cases' output as it comes, shows it, and ends the test binary
# once too many cases in a row ran out of time.
watch_cases() {
    local line timed_out=0 streak=0
    while IFS= read -r line; do
        printf '%s\n' "$line"
        case $line in
            '[ RUN      ] '*) timed_out=0 ;;
            '[ TIMEOUT  ] '*) timed_out=1 ;;
            '[       OK ] '*) streak=0 ;;
            '[  FAILED  ] '*' ms)')
                if ((timed_out)); then
                    streak=$((streak + 1))
                else
                    streak=0
                fi
                if ((streak == timeouts_in_a_row)); then
                    echo "windows-suite: $streak cases in a row ran out of time: this machine is too loaded to run the Wine suite; stopping" >&2
                    : >"$stage/too-loaded"
                    kill "$tests_pid" 2>/dev/null || true
                fi
                ;;
        esac
    done
}
run_cases() {  # the pass's name, extra arguments for the test binary
    local status=0 pass=$1
    shift
    : >"$stage/cases-$pass.log"
    # Started here, not in a pipeline, so that its id is the test binary's
    # own and a signal to this script is handled at once.
    env HOME="$stage/self" WINEPREFIX="$stage/self/prefix" WINEDEBUG=-all \
        SPLIT_IMAGE="$wine $stage/bin/split_image.exe" SPLIT_IMAGE_PLATFORM=windows \
        SPLIT_IMAGE_HOLDER="$holder" SPLIT_IMAGE_STARTER="$starter" SPLIT_IMAGE_SHELL="$shell" \
        SPLIT_IMAGE_OLD_LOADER="$old_loader" \
        SPLIT_IMAGE_UNPRIVILEGED_ENVIRONMENT="HOME=$stage/nobody WINEPREFIX=$stage/nobody/prefix" \
        TMPDIR="$stage/tmp" "${norandom[@]}" "$stage/bin/split_image_tests" --gtest_output="xml:$stage/results-$pass.xml" \
        "$@" >"$stage/cases-$pass.log" 2>&1 &
    tests_pid=$!
    tail --pid="$tests_pid" -n +1 -f "$stage/cases-$pass.log" | watch_cases &
    watcher_pid=$!
    wait "$tests_pid" || status=$?
    wait "$watcher_pid" || true
    tests_pid= watcher_pid=
    return "$status"
}
summary() {  # the pass's name
    local counts failed skipped results=$stage/results-$1.xml
    counts=$(grep -m1 -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$results" 2>/dev/null || true)
    if [[ $counts =~ tests=\"([0-9]+)\"\ failures=\"([0-9]+)\" ]]; then
        failed=${BASH_REMATCH[2]}
        skipped=$(grep -c 'result="skipped"' "$results" || true)
        echo "windows: $((BASH_REMATCH[1] - failed - skipped)) passed, $failed failed, $skipped skipped"
    fi
}
# The logs of a suite that failed outlive the stage: every pass's output
# and results go to a folder of their own under LOG_DIR.
kept=
keep_logs() {
    if [ -z "$kept" ]; then
        mkdir -p "$log_dir"
        kept=$(mktemp -d "$log_dir/windows-$winearch.XXXXXX")
    fi
    cp "$stage"/cases-*.log "$stage"/results-*.xml "$stage"/wineboot-*.log "$kept/" 2>/dev/null || true
    echo "windows-suite: the logs of this run are kept in $kept" >&2
}
status=0
run_cases first || status=$?
summary first
if [ -e "$stage/too-loaded" ]; then
    keep_logs
    exit 1
fi
[ "$status" -eq 0 ] || keep_logs
exit "$status"
