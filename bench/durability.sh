#!/bin/bash
# What a run's durability costs: whole-process time (hyperfine) and the
# device's flushes, for a first run and a rerun, on loop-mounted ext4 (also
# with fast_commit), XFS and Btrfs, on tmpfs, and on ext4, XFS and Btrfs
# over a disk whose every flush takes 25 ms. Each program is set beside
# bench/reference.c, the same job done in the cheapest order that survives
# a power cut, with its syncs one at a time (reference) and with each group
# of them sent together through io_uring (reference-together, built with
# liburing).
#
#   bench/durability.sh [-r RUNS] [-f FLUSH_RUNS] [-k "KINDS"] NAME=PROGRAM...
#
# KINDS is a list of ext4 ext4fc xfs btrfs tmpfs slow slow-xfs slow-btrfs
# (all by default; slow is ext4 on the slow disk). Needs root, loop
# devices, hyperfine, liburing-dev, and served_disk from a build with
# libfuse3 (SERVED_DISK names it; default build/tests/served_disk). Not a test: the
# figures depend on the machine and on what else runs on it. Each timed run
# starts from a committed folder: the outputs of a first run are removed and
# the file system synced before it.
set -euo pipefail

runs=40
flush_runs=10
kinds="ext4 ext4fc xfs btrfs tmpfs slow slow-xfs slow-btrfs"
while getopts r:f:k: option; do
    case $option in
    r) runs=$OPTARG ;;
    f) flush_runs=$OPTARG ;;
    k) kinds=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
top=$(cd "$(dirname "$0")/.." && pwd)
served_disk=${SERVED_DISK:-$top/build/tests/served_disk}

scratch=$(mktemp -d /tmp/durability.XXXXXX)
mnt=$scratch/mnt
served=$scratch/served
loop=
server=
mkdir "$mnt" "$served"
cleanup() {
    cd /
    mountpoint -q "$mnt" && umount "$mnt"
    [ -z "$loop" ] || losetup -d "$loop"
    loop=
    if mountpoint -q "$served"; then
        for _ in $(seq 50); do umount "$served" 2>/dev/null && break; sleep 0.1; done
        mountpoint -q "$served" && umount --lazy "$served"
    fi
    # A server still up after its unmount unmounts itself at a TERM.
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
        server=
    fi
    return 0
}
trap 'cleanup; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

cc -O2 -o "$scratch/reference" "$top/bench/reference.c"
cc -O2 -DSYNCS_TOGETHER -o "$scratch/reference-together" "$top/bench/reference.c" -l:liburing.a
names=(reference reference-together)
# An image that holds every slice, and the outputs in the order of writing:
# where the last is, a run has left them all.
image_size=$("$top/tests/scripts/slice-rows.sh" --end)
outputs=$("$top/tests/scripts/slice-rows.sh" | awk '{ printf "%s%s", sep, $1; sep = " " }')
programs=("$scratch/reference" "$scratch/reference-together")
for given in "$@"; do
    names+=("${given%%=*}")
    programs+=("$(realpath "${given#*=}")")
done

# Makes and mounts a disk of the kind on $mnt; $loop is its loop device.
mount_kind() {
    local image=$scratch/disk.img
    rm -f "$image"
    case $1 in
    tmpfs)
        mount -t tmpfs -o size=64m tmpfs "$mnt"
        return
        ;;
    ext4 | slow) truncate -s 320M "$image"; mkfs.ext4 -q "$image" ;;
    ext4fc) truncate -s 320M "$image"; mkfs.ext4 -q -O fast_commit "$image" ;;
    xfs | slow-xfs) truncate -s 320M "$image"; mkfs.xfs -q "$image" ;;
    btrfs | slow-btrfs) truncate -s 320M "$image"; mkfs.btrfs -q "$image" >/dev/null ;;
    esac
    local file=$image
    if [ "${1%%-*}" = slow ]; then
        # It stays in the foreground, the script's child.
        "$served_disk" --flush-delay=25 "$image" "$served" &
        server=$!
        until mountpoint -q "$served"; do
            kill -0 "$server" 2>/dev/null || { echo "durability.sh: served_disk did not mount" >&2; exit 1; }
            sleep 0.1
        done
        file=$served/disk
    fi
    loop=$(losetup --find --show "$file")
    case $1 in
    xfs | slow-xfs) mount "$loop" "$mnt" ;;
    btrfs | slow-btrfs) mount "$loop" "$mnt" ;;
    *) mount -t ext4 "$loop" "$mnt" ;;
    esac
}

flushes() {
    if [ -z "$loop" ]; then
        echo 0
    else
        awk '{ print $16 }' "/sys/block/${loop#/dev/}/stat"
    fi
}

ratio() {
    awk -v a="$1" -v b="$2" -v digits="${3:-3}" 'BEGIN { printf "%.*f", digits, a / b }'
}

# The median of each command's runs in all the hyperfine JSON files given,
# in ms, one a line.
medians() {
    python3 -c '
import json, statistics, sys
times = {}
for name in sys.argv[1:]:
    for i, result in enumerate(json.load(open(name))["results"]):
        times.setdefault(i, []).extend(result["times"])
for i in sorted(times):
    print("%.2f" % (statistics.median(times[i]) * 1000))' "$@"
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '| %-10s | %-14s | %-10s | %-6s | %-7s | %-10s | %-6s | %-7s |\n' \
    disk program "first ms" "x ref" flushes "rerun ms" "x ref" flushes
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------------ ---------------- ------------ -------- \
    --------- ------------ -------- ---------
for kind in $kinds; do
    mount_kind "$kind"
    folder=$mnt/run
    mkdir "$folder"
    cd "$folder"
    head -c "$image_size" /dev/urandom >player_new.bin
    chmod 644 player_new.bin
    sync -f .

    fresh="sh -c 'rm -f $outputs; sync -f .'"
    again="sh -c '[ -e ${outputs##* } ] || $scratch/reference >/dev/null; sync -f .'"
    kind_runs=$runs
    # A run on tmpfs takes a few ms, a first run on the slow disk half a
    # second.
    [ "$kind" = tmpfs ] && kind_runs=$((runs * 10))
    [ "${kind%%-*}" = slow ] && kind_runs=$((runs / 4 > 5 ? runs / 4 : 5))
    # In rounds of a few runs of each program, so that what the machine
    # does beside drifts over all of them alike. hyperfine's warnings on
    # outliers say only that others use the machine.
    rm -f "$scratch"/*.json
    for round in $(seq $(((kind_runs + 3) / 4))); do
        for mode in first rerun; do
            prepare=$fresh
            [ $mode = rerun ] && prepare=$again
            hyperfine -N -w $((round == 1 ? 2 : 0)) -r 4 --prepare "$prepare" \
                --export-json "$scratch/$mode.$round.json" --output=null "${programs[@]}" \
                >/dev/null 2>"$scratch/hyperfine.log" ||
                { cat "$scratch/hyperfine.log"; exit 1; }
        done
    done
    mapfile -t first < <(medians "$scratch"/first.*.json)
    mapfile -t rerun < <(medians "$scratch"/rerun.*.json)

    for i in "${!programs[@]}"; do
        # Flushes the run itself sends: the folder is committed before each.
        # The median, since the journal's own commits come now and then.
        first_flushes=()
        rerun_flushes=()
        for _ in $(seq "$flush_runs"); do
            eval "$fresh"
            before=$(flushes)
            "${programs[$i]}" >/dev/null
            first_flushes+=($(($(flushes) - before)))
            sync -f .
            before=$(flushes)
            "${programs[$i]}" >/dev/null
            rerun_flushes+=($(($(flushes) - before)))
        done
        printf '| %-10s | %-14s | %10s | %6s | %7s | %10s | %6s | %7s |\n' "$kind" "${names[$i]}" \
            "${first[$i]}" "$(ratio "${first[$i]}" "${first[0]}")" \
            "$(printf '%s\n' "${first_flushes[@]}" | median)" \
            "${rerun[$i]}" "$(ratio "${rerun[$i]}" "${rerun[0]}")" \
            "$(printf '%s\n' "${rerun_flushes[@]}" | median)"
    done
    cleanup
done
