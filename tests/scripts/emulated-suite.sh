#!/usr/bin/env bash
# Runs the end-to-end suite against a Linux program built for another
# machine: the host's test binary starts it through the user-mode emulator
# for every case, as the cross build's test step does. Run it from anywhere.
#
#   PROGRAM      the program to test, such as the one in an ARM package
#   EMULATOR     the command that starts it, in words separated by spaces
#                (qemu-aarch64 -L /usr/aarch64-linux-gnu); empty for a
#                program of this machine's, as a release tests its own
#   LINUX_BUILD  the host build that holds the test binary,
#                configured here when there is none yet          (build)
#   SUITE_BUILT  1: the test binary is built already, and LINUX_BUILD is
#                only read (the release's builds share one)
#   LOG_DIR      where the logs of a failed run are kept
#                                          (suite-logs in LINUX_BUILD)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
program=${PROGRAM:?PROGRAM names the program to test}
emulator=${EMULATOR?EMULATOR names the emulator that starts it, or is empty}
linux_build=${LINUX_BUILD:-$top/build}
log_dir=${LOG_DIR:-$linux_build/suite-logs}

if [ "${SUITE_BUILT:-}" != 1 ]; then
    if [ ! -f "$linux_build/CMakeCache.txt" ]; then
        cmake -S "$top" -B "$linux_build"
    fi
    # Under a jobserver (a release, CI), a share of its job slots.
    parallel=(--parallel "$(nproc)")
    [[ ${MAKEFLAGS:-} != *--jobserver-auth=* ]] || parallel=()
    cmake --build "$linux_build" --target split_image_tests "${parallel[@]}"
fi

# The program and the test binary where 'nobody' reaches them too (the
# suite runs its unprivileged cases as that user when started as root).
stage=$(mktemp -d "${TMPDIR:-/tmp}/split_image-emulated.XXXXXX")
pids=()
cleanup() {
    trap - INT TERM
    ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
    rm -rf "$stage"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 755 "$stage"
cp "$program" "$stage/split_image"
cp "$linux_build/tests/split_image_tests" "$stage/"
chmod 755 "$stage/split_image" "$stage/split_image_tests"

echo "== tests of $program${emulator:+ under $emulator}"
# Every case starts the emulator afresh, which is slow; with cores to
# spare, two halves of the suite run side by side: the cases that spend
# their time waiting (on a served disk, on other runs), and the others,
# which keep the crash states together so that a state that two of their
# scenarios leave is run once.
halves=('*')
if [ "$(nproc)" -ge 4 ]; then
    waiting='power_cuts.*:overlapping_runs.*'
    halves=("$waiting" "-$waiting")
fi
shards=${#halves[@]}
for ((shard = 0; shard < shards; ++shard)); do
    SPLIT_IMAGE="${emulator:+$emulator }$stage/split_image" \
        "$stage/split_image_tests" --gtest_filter="${halves[$shard]}" --gtest_output="xml:$stage/results-$shard.xml" \
        >"$stage/shard-$shard.log" 2>&1 &
    pids+=($!)
done
status=0
for ((shard = 0; shard < shards; ++shard)); do
    wait "${pids[$shard]}" || status=1
    cat "$stage/shard-$shard.log"
done
total=0 failed=0 skipped=0
for ((shard = 0; shard < shards; ++shard)); do
    summary=$(grep -m1 -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$stage/results-$shard.xml" 2>/dev/null || true)
    if [[ $summary =~ tests=\"([0-9]+)\"\ failures=\"([0-9]+)\" ]]; then
        total=$((total + BASH_REMATCH[1]))
        failed=$((failed + BASH_REMATCH[2]))
        skipped=$((skipped + $(grep -c 'result="skipped"' "$stage/results-$shard.xml" || true)))
    fi
done
echo "emulated: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
pids=()
# The logs of a run that failed outlive the stage.
if [ "$status" -ne 0 ]; then
    mkdir -p "$log_dir"
    name=native
    [ -z "$emulator" ] || name=$(basename "${emulator%% *}")
    kept=$(mktemp -d "$log_dir/emulated-$name.XXXXXX")
    cp "$stage"/shard-*.log "$stage"/results-*.xml "$kept/" 2>/dev/null || true
    echo "emulated-suite: the logs of this run are kept in $kept" >&2
fi
exit "$status"
