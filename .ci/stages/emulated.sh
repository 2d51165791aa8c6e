#!/usr/bin/env bash
# CI's stage emulated: the programs of the ARM and riscv64 packages, each
# checked as its package holds it and then tested under qemu with the
# suite of build/ (tests/scripts/emulated-suite.sh): the .debs'
# (architecture, dependencies, hardening), the RPMs' (fields, files,
# dependencies, installed into an empty root) and the tarballs' (static
# programs, run with no C library to find). Needs the stages build and
# release. Each is a part; run alone with none named, all side by side.
#   bash .ci/stages/emulated.sh [deb-ARCH | rpm-ARCH | tarball-CPU]...
#   bash .ci/stages/emulated.sh --parts [deb | rpm | tarball]   lists them
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"

parts=()
for target in "${cross_targets[@]}"; do
    read -r arch cpu _ <<<"$target"
    parts+=("deb-$arch")
done
for target in "${rpm_targets[@]:1}"; do
    parts+=("rpm-${target%% *}")
done
for target in "${cross_targets[@]}"; do
    read -r arch cpu _ <<<"$target"
    parts+=("tarball-$cpu")
done
if [ "${1:-}" = --parts ]; then
    printf '%s\n' "${parts[@]}" | grep "^${2:-}"
    exit
fi
needs_release
needs build/tests/split_image_tests "the suite built" build
ci_start "$@"

# The suite against a program of another machine, under its emulator.
emulated_suite() {  # program, emulator, its cross C library
    env PROGRAM="$1" EMULATOR="$2 -L /usr/$3" LINUX_BUILD="$top/build" SUITE_BUILT=1 tests/scripts/emulated-suite.sh
}

deb() {  # Debian's architecture, the CPU as the tarball names it, the emulator, the cross C library
    local arch=$1 emulator=$3 sysroot=$4 cross_deb program newest
    echo "== the $arch .deb: architecture, dependencies, hardening, the suite under qemu"
    cross_deb=dist/split-image_${version}_${arch}.deb
    [ "$(dpkg-deb -f "$cross_deb" Architecture)" = "$arch" ]
    [ "$(dpkg-deb -c "$cross_deb" | awk '{print $1, $6}')" = "$(dpkg-deb -c "$deb" | awk '{print $1, $6}')" ]
    dpkg-deb -x "$cross_deb" "$scratch/deb-$arch"
    program=$scratch/deb-$arch/usr/bin/split_image
    # The C library's package by its plain name, at the newest version
    # among the program's own needs.
    newest=$(readelf -V "$program" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -V | tail -1)
    [ "$(dpkg-deb -f "$cross_deb" Depends)" = "libc6 (>= $newest)" ]
    # As on x86-64, Debian 12's start files carry no branch-protection
    # marking, so the program cannot show one either; riscv64 has none.
    hardening-check --nocfprotection "$program"
    emulated_suite "$program" "$emulator" "$sysroot"
}

rpm_part() {  # RPM's architecture, the emulator, the cross C library
    echo "== the $1 RPM: fields, files, dependencies, installed into an empty root, the suite under qemu"
    check_rpm "$1"
    emulated_suite "$program" "$2" "$3"
}

tarball() {  # Debian's architecture, the CPU as the tarball names it, the emulator, the cross C library
    local cpu=$2 emulator=$3 sysroot=$4 folder cross_static
    echo "== the $cpu tarball: a static program, run with no C library to find, the suite under qemu"
    folder=split_image-${version}-linux-${cpu}
    [ "$(tar -tzf "dist/$folder.tar.gz" | grep -v "^$folder/\(licenses\|docs\)/." | LC_ALL=C sort | tr '\n' ' ')" \
        = "$folder/LICENSE $folder/README.md $folder/docs/ $folder/licenses/ $folder/split_image $folder/split_image.1 " ]
    tar -xzf "dist/$folder.tar.gz" -C "$scratch"
    cross_static=$scratch/$folder/split_image
    check_static "$cross_static"
    mkdir "$scratch/alone-$cpu"
    check_sample_run "$scratch/alone-$cpu" "$emulator" "$cross_static"  # no -L: nothing to load
    emulated_suite "$cross_static" "$emulator" "$sysroot"
}

part() {  # part
    local target fields
    for target in "${cross_targets[@]}"; do
        read -ra fields <<<"$target"
        if [ "$1" = "deb-${fields[0]}" ]; then
            deb "${fields[@]}"
            return
        elif [ "$1" = "tarball-${fields[1]}" ]; then
            tarball "${fields[@]}"
            return
        fi
    done
    for target in "${rpm_targets[@]:1}"; do
        read -ra fields <<<"$target"
        if [ "$1" = "rpm-${fields[0]}" ]; then
            rpm_part "${fields[@]}"
            return
        fi
    done
    echo "ci: emulated has no part $1; its parts: ${parts[*]}" >&2
    exit 2
}

if (($#)); then
    for name in "$@"; do
        part "$name"
    done
else
    for name in "${parts[@]}"; do
        in_background "emulated-$name" part "$name"
    done
    wait_for "${parts[@]/#/emulated-}"
fi
