#!/usr/bin/env bash
# CI's stage install: the packages every other stage needs, from Debian's
# registries with apt-get (as root), and the locales the suites speak.
# What is installed already is left as it is.
#   bash .ci/stages/install.sh
source "$(dirname "$0")/../lib.sh"

missing() {
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
            || echo "$package"
    done
}
packages=($(missing cmake make g++ libgtest-dev g++-mingw-w64-x86-64 wine64 strace))
# The library that sends a run's syncs together through io_uring.
packages+=($(missing liburing-dev))
# A virtual display for the Wine suite, where the consoles the tool is
# given have windows, as on a desktop.
packages+=($(missing xvfb xauth))
# The disks users write to, made and mounted by the suite: exFAT, NTFS and
# FAT through FUSE, a FUSE file system of the suite's own, and ext4, XFS
# and Btrfs.
disks=($(missing exfat-fuse exfatprogs ntfs-3g fusefat dosfstools fuse3 libfuse3-dev pkg-config \
    e2fsprogs xfsprogs btrfs-progs))
packages+=("${disks[@]}")
# Checkers, the second compiler, RPM's tools, the ARM, riscv64 and 32-bit
# Windows cross compilers, their emulator and 32-bit Wine, and each ARM
# architecture's own C library, where dpkg-shlibdeps finds what an ARM
# .deb depends on (Debian 12 has none for riscv64); their recommendations
# are not needed.
foreign=(arm64 armhf i386)
tools=($(missing clang clang-tidy lintian devscripts man-db mandoc binutils dpkg-dev file git libxml2-utils \
    rpm rpmlint g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-riscv64-linux-gnu \
    g++-mingw-w64-i686 qemu-user libc6:arm64 libc6:armhf wine32:i386))
# The ARM C libraries the static programs are linked with (the cross
# compilers' own copies get no security updates) and the ARM liburing
# every ARM program is linked with (Debian 12 has none for riscv64), and what checks a
# release's trust: the signing tools, the licence linter, the schema
# checker with npm to fetch the CycloneDX schemas, and jq and sqv for the
# provenance's offline check.
tools+=($(missing libc6-dev:arm64 libc6-dev:armhf liburing-dev:arm64 liburing-dev:armhf minisign gnupg reuse \
    python3-jsonschema rpm2cpio cpio osslsigncode openssl zip jq sqv))
# What makes the apt and dnf repositories, and dnf to check the latter.
tools+=($(missing apt-utils createrepo-c dnf dnf-plugins-core))
# What makes the root the release is made again in, from its record alone.
tools+=($(missing debootstrap))
# A German locale, in which the Wine suite and the second release run,
# and the French and Russian ones a Wine case speaks.
tools+=($(missing locales))
command -v npm >/dev/null || tools+=(npm)
if ((${#packages[@]} + ${#tools[@]})) && [ "$(id -u)" != 0 ]; then
    echo "ci: install needs root, to install ${packages[*]} ${tools[*]}" >&2
    exit 1
fi
if ((${#packages[@]} + ${#tools[@]})); then
    for arch in "${foreign[@]}"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    done
    apt-get -o DPkg::Lock::Timeout=900 update
    ((${#packages[@]} == 0)) || apt-get -o DPkg::Lock::Timeout=900 install -y "${packages[@]}"
    ((${#tools[@]} == 0)) || apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${tools[@]}"
fi

# The build record names each package at the version installed, and a
# rebuild takes that version from the archive, which offers only its
# newest: the host at the archive's versions first.
apt-get -o DPkg::Lock::Timeout=900 upgrade -y

for language in de_DE fr_FR ru_RU; do
    locale -a | grep -qx "$language.utf8" || localedef -i "$language" -c -f UTF-8 "$language.UTF-8"
done
