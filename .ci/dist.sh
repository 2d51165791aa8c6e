# What the stages that look at a release share, sourced after .ci/lib.sh:
# the names of its packages, the machines they are for, and the checks
# more than one stage makes of them.

# An address for the project, the same in both releases (a signed one
# needs one), under the reserved .example.
project_address=https://split-image.example/split_image
version=$(sed -n 's/^project(split_image VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=dist/split-image_${version}_amd64.deb
tarball=dist/split_image-${version}-linux-x86_64.tar.gz
# Debian's architecture, the CPU as the tarball names it, the emulator and
# the cross C library.
cross_targets=("arm64 aarch64 qemu-aarch64 aarch64-linux-gnu" "armhf armv7 qemu-arm arm-linux-gnueabihf"
    "riscv64 riscv64 qemu-riscv64 riscv64-linux-gnu")
# RPM's architecture, the emulator and the cross C library (none for this
# machine's own).
rpm_targets=("x86_64 - -" "aarch64 qemu-aarch64 aarch64-linux-gnu" "armv7hl qemu-arm arm-linux-gnueabihf")
record=split_image-${version}-build-record.txt
source_archive=split_image-${version}-source.tar.gz
provenance=split_image-${version}.intoto.jsonl

# The release of this commit in dist/, which the stage release makes.
needs_release() {
    local made
    needs dist/SHA256SUMS "the release's packages" release
    made=$(head -1 "dist/$record" 2>/dev/null || true)
    [ "$made" != "split_image $version, built from commit $(git rev-parse HEAD)" ] || return 0
    echo "ci: $ci_stage needs dist/ made from commit $(git rev-parse HEAD); its build record says" \
        "\"${made:-nothing}\"; run bash .ci/stages/release.sh again" >&2
    exit 1
}

# A sample image in a folder of its own; the run must print its length and
# leave the slices of the table.
check_sample_run() {  # folder, command...
    local dir=$1 size name offset length
    shift
    size=$("$top/tests/scripts/slice-rows.sh" --end)
    head -c "$size" /dev/urandom >"$dir/player_new.bin"
    [ "$(cd "$dir" && "$@")" = "len = $size " ]
    while read -r name offset length; do
        [ "$(stat -c %F "$dir/$name")" = "regular file" ]
        (( (8#$(stat -c %a "$dir/$name") & 8#222) == 0 ))  # read-only, root or not
        cmp <(tail -c +$((offset + 1)) "$dir/player_new.bin" | head -c "$length") "$dir/$name"
    done < <("$top/tests/scripts/slice-rows.sh")
}

# A static program: no loader, no shared library.
check_static() {  # program
    if readelf -lW "$1" | grep INTERP || readelf -dW "$1" | grep NEEDED; then
        echo "$1 needs a loader or a shared library" >&2
        exit 1
    fi
}

# An RPM's fields, files and dependencies, and the RPM installed into an
# empty root; leaves the RPM's path in $rpm, the program's in $program.
check_rpm() {  # RPM's architecture
    local arch=$1 root foreign_arch=()
    rpm=dist/split-image-${version}-1.${arch}.rpm
    rpm --checksig --nosignature "$rpm"
    [ "$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE} %{PREFIXES}' "$rpm")" \
        = "split-image $version-1 $arch MIT (none)" ]
    rpm -qp --qf '%{URL}\n' "$rpm" | grep '^https://'
    rpm -qp --qf '%{DESCRIPTION}\n' "$rpm" | awk 'length > 79 { exit 1 }'
    # A changelog of its own, not the one rpm makes up without one.
    rpm -qp --changelog "$rpm" | head -1 | grep -E "^\* .+ - ${version}-1\$"
    # The system's own folders belong to its filesystem package.
    # Beside the tool's licence, the notice of liburing, linked in.
    [ "$(rpm -qpl "$rpm" | tr '\n' ' ')" = "/usr/bin/split_image /usr/share/licenses/split-image \
/usr/share/licenses/split-image/LICENSE /usr/share/licenses/split-image/copyright-liburing-dev \
/usr/share/man/man1/split_image.1.gz " ]
    [ "$(rpm -qpL "$rpm" | tr '\n' ' ')" \
        = "/usr/share/licenses/split-image/LICENSE /usr/share/licenses/split-image/copyright-liburing-dev " ]
    # Nothing but the C library (with its loader, which holds the stack
    # guard on ARM) and rpmlib's own lines.
    if rpm -qp --requires "$rpm" \
        | grep -vE '^(libc\.so\.6|ld-linux-[a-z0-9-]+\.so\.[0-9]+)(\(|$)|^rtld\(GNU_HASH\)$|^rpmlib\('; then
        echo "$rpm requires more than the C library" >&2
        exit 1
    fi
    root=$scratch/rpm-$arch
    mkdir "$root"
    rpm --root "$root" --initdb
    [ "$arch" = x86_64 ] || foreign_arch=(--ignorearch)
    rpm --root "$root" -i --nodeps "${foreign_arch[@]}" "$rpm"
    rpm --root "$root" -V --nodeps split-image
    program=$root/usr/bin/split_image
    hardening-check --nocfprotection "$program"
}
