# What .ci/run and every stage in .ci/stages/ share, sourced first: the
# tree as the working folder, the tools' English words, and, through
# ci_start, one GNU Make jobserver for all of CI, the side stages drawn
# from it, a scratch folder and the traps that leave nothing behind.
set -euo pipefail
# Its own path before the folder changes: a stage run alone starts again
# under a jobserver of its own.
ci_script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
ci_stage=$(basename "$0" .sh)
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$(pwd)
# What it reads of the tools' output is in their English words.
export LC_ALL=C.UTF-8
unset LANGUAGE
export DEBIAN_FRONTEND=noninteractive

# Stops where a stage finds no PATH, which an earlier stage makes.
needs() {  # path in the tree, what it is, the stage that makes it
    [ -e "$top/$1" ] && return
    echo "ci: $ci_stage needs $1 ($2), which is made by the stage $3; run bash .ci/stages/$3.sh first" >&2
    exit 1
}

# One scheduler for all of CI: GNU Make's jobserver, with as many job
# slots as cmake/jobs.cmake finds room for in the cores and the memory
# (two at least, or Make makes none). Every build, every side stage and
# every workflow of the releases takes its slots from it, so that no more
# compilers run at once than it has. A stage started by .ci/run joins
# that one; one run alone starts its own, and so does .ci/run.
ci_start() {  # the script's own arguments
    local line
    if ! command -v make >/dev/null || ! command -v cmake >/dev/null; then
        echo "ci: $ci_stage needs make and cmake, which the stage install installs; run bash .ci/stages/install.sh first" >&2
        exit 1
    fi
    if [ -z "${SPLIT_IMAGE_CI_JOBS:-}" ]; then
        SPLIT_IMAGE_CI_JOBS=$(cmake -P cmake/jobs.cmake)
        SPLIT_IMAGE_CI_JOBS=$((SPLIT_IMAGE_CI_JOBS > 2 ? SPLIT_IMAGE_CI_JOBS : 2))
    fi
    export SPLIT_IMAGE_CI_JOBS
    jobs=$SPLIT_IMAGE_CI_JOBS
    # Make hands a TERM it gets to its own child: this script, not a shell.
    if [[ ${MAKEFLAGS:-} != *--jobserver-auth=* ]]; then
        line=$(printf '%q ' bash "$ci_script" "$@")
        exec make -s -j"$jobs" -f - ci <<EOF
ci:
	+@exec ${line//\$/\$\$}
EOF
    fi
    if ! [[ $MAKEFLAGS =~ --jobserver-auth=([0-9]+),([0-9]+) ]]; then
        echo "ci: a jobserver this bash cannot use: MAKEFLAGS=$MAKEFLAGS" >&2
        exit 1
    fi
    slots_in=${BASH_REMATCH[1]} slots_out=${BASH_REMATCH[2]}
    # A number of its own would give a build a scheduler of its own.
    unset CMAKE_BUILD_PARALLEL_LEVEL RELEASE_JOBS
    scratch=$(mktemp -d)
    chmod 755 "$scratch"  # the suites start packaged programs as nobody too
    logs=$top/build-logs
    mkdir -p "$logs"
    trap ci_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# What a stage adds to be done at its end, however it ends.
at_exit=()
declare -A stage_pids=()
ci_exit() {
    local pid command
    # Each stage in a process group of its own, so that all of it stops.
    for pid in "${stage_pids[@]}"; do
        kill -- -"$pid" 2>/dev/null || true
    done
    for pid in "${stage_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    for command in "${at_exit[@]}"; do
        eval "$command" || true
    done
    rm -rf "$scratch"
}

# Stages that need nothing of each other run side by side, each with a
# log of its own in build-logs/, kept; the log of one that fails is
# printed. A stage starts once it has a job slot of the jobserver, which
# it holds for its own work and gives back at its end; what it builds
# takes more. On a small machine the suites would otherwise share a core
# so thinly that their runs time out. Only the foreground starts them: a
# side stage that waited for a slot of its own could wait for ever.
in_background() {  # stage name, command...
    local name=$1 slot
    shift
    rm -f "$logs/$name.log" "$logs/$name.status"
    # Make keeps its end of the pipe non-blocking; a descriptor of
    # our own waits.
    read -r -n 1 slot <"/proc/self/fd/$slots_in"
    echo "== $(date -u +%T) started: $name (log: build-logs/$name.log)"
    # A process group of its own, so that all of it can be stopped.
    # Its status in a file: bash may have let go of that of a stage long
    # since ended by the time it is asked.
    set -m
    (
        set +e
        (set -e; "$@")
        echo $? >"$logs/$name.status"
        printf %s "$slot" >&"$slots_out"
    ) >"$logs/$name.log" 2>&1 &
    stage_pids[$name]=$!
    set +m
}
# Waits for the stages named, then fails if any of them did.
wait_for() {  # stage names...
    local name failed=()
    for name in "$@"; do
        wait "${stage_pids[$name]}" 2>/dev/null || true
        if [ "$(cat "$logs/$name.status" 2>/dev/null)" = 0 ]; then
            echo "== $(date -u +%T) done: $name"
        else
            failed+=("$name")
        fi
        unset "stage_pids[$name]"
    done
    for name in "${failed[@]}"; do
        echo "== failed: $name; its log, build-logs/$name.log:"
        cat "$logs/$name.log"
    done
    ((${#failed[@]} == 0))
}

# .ci/run's two verbs. A stage in the foreground: its output is CI's, and
# in a process group of its own it is stopped whole, as a side stage is,
# while CI waits for it.
stage() {  # stage, its arguments...
    local pid status=0
    echo "== $(date -u +%T) stage: $*"
    set -m
    bash "$top/.ci/stages/$1.sh" "${@:2}" &
    pid=$!
    set +m
    stage_pids[foreground]=$pid
    wait "$pid" || status=$?
    unset "stage_pids[foreground]"
    return "$status"
}
# A stage, or a part of one, beside the rest.
side() {  # log name, stage, its arguments...
    in_background "$1" bash "$top/.ci/stages/$2.sh" "${@:3}"
}

# The parts of a stage that a name begins with, each beside the rest; all
# that were started are in $sides.
sides=()
side_parts() {  # stage, the start of the parts' names
    local parts part
    mapfile -t parts < <(bash "$top/.ci/stages/$1.sh" --parts "$2")
    for part in "${parts[@]}"; do
        side "$1-$part" "$1" "$part"
        sides+=("$1-$part")
    done
}

# The parts of a stage named, one after another, once each name is known
# to be a part (a function part_NAME).
run_parts() {  # the parts named
    local part
    for part in "$@"; do
        if ! declare -F "part_${part//-/_}" >/dev/null; then
            echo "ci: $ci_stage has no part $part" >&2
            exit 2
        fi
    done
    for part in "$@"; do
        "part_${part//-/_}"
    done
}
