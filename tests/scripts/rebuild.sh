#!/bin/bash
# Makes a release again from its source archive and its build record
# alone, and compares it with the first: in a fresh minimal Debian 12 root
# (debootstrap), where only the packages the record names are installed,
# at the versions it names, with what they depend on, the source archive
# (no .git) is unpacked and released as CONTRIBUTING.md says. Every
# unsigned file must be the first release's byte for byte, the record
# included (but that one made from a git checkout also ran git: its
# record, SHA256SUMS and provenance may name git besides, and nothing
# else): a package the record leaves out is one the release cannot use
# there, or one whose files it would have used, and so names. Needs root and the Debian archive (deb.debian.org and its
# security and backports suites).
#   tests/scripts/rebuild.sh DIST [RECORD]
# DIST is the first release's dist/; RECORD, another build record to set
# the root up from (to show that one with a package less fails). The
# root is made in a folder of its own under /var/tmp, removed after; the
# .debs apt's cache on this machine holds are used where their digests are
# those the archive's lists give. Under a jobserver, the release takes its
# job slots from it.
set -euo pipefail
export LC_ALL=C.UTF-8
dist=$(realpath "$1")
record=${2:-$(ls "$dist"/split_image-*-build-record.txt)}
record=$(realpath "$record")
archive=$(ls "$dist"/split_image-*-source.tar.gz)
version=${archive##*/split_image-}
version=${version%-source.tar.gz}

# In a mount namespace of its own, so that what is mounted for the root
# goes away with it, however it ends.
if [ -z "${REBUILD_UNSHARED:-}" ]; then
    exec env REBUILD_UNSHARED=1 unshare --mount --propagation private "$0" "$dist" "$record"
fi

# NAME[:ARCH] VERSION SUITES, after the record's five lines of heading.
packages=$(awk 'NR > 5 && NF == 3' "$record")
if awk '$3 == "-"' <<<"$packages" | grep .; then
    echo "rebuild: the archive offers these packages at no version the record names; a host brought up to the archive's versions (apt-get upgrade) records ones it does" >&2
    exit 1
fi

work=$(mktemp -d /var/tmp/split-image-rebuild.XXXXXX)
root=$work/root
trap 'umount -R "$root" 2>/dev/null; rm -rf --one-file-system "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "== rebuild: a minimal Debian 12 root in $root"
started=$SECONDS
mkdir -p "$work/cache"
debootstrap --variant=minbase --arch=amd64 bookworm "$root" http://deb.debian.org/debian >"$work/debootstrap.log" \
    || { cat "$work/debootstrap.log"; exit 1; }
cat >"$root/etc/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
rm -f "$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A mount of its own, so that its / is one: the release's watch marks it.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t sysfs sysfs "$root/sys"
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
for arch in $(sed -n 's/^[^ ]*:\([a-z0-9]*\) .*/\1/p' <<<"$packages" | sort -u); do
    [ "$arch" = amd64 ] || in_root dpkg --add-architecture "$arch"
done
in_root apt-get -q update >"$work/apt.log" || { cat "$work/apt.log"; exit 1; }
# What this machine's cache holds already; apt takes a .deb from it only
# if its size and digest are what the lists say.
find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec cp -l -t "$root/var/cache/apt/archives" {} + \
    2>/dev/null || true
wanted=$(awk '{ print $1 "=" $2 }' <<<"$packages")
echo "== rebuild: $(wc -l <<<"$packages") packages of the record, at its versions"
# shellcheck disable=SC2086 # one word a package
in_root apt-get -q install -y --no-install-recommends --allow-downgrades $wanted >>"$work/apt.log" \
    || { tail -50 "$work/apt.log"; exit 1; }
# Each at the version named, whatever else apt brought.
while read -r label want suites; do
    have=$(in_root dpkg-query -W -f='${Version}' "$label")
    [ "$have" = "$want" ] || { echo "rebuild: $label is $have, not $want" >&2; exit 1; }
done <<<"$packages"
in_root apt-get clean
echo "== rebuild: the root is ready after $((SECONDS - started)) s; $(in_root dpkg-query -W | wc -l) packages in it"

mkdir "$root/rebuild"
cp "$archive" "$root/rebuild/"
tar -xzf "$archive" -C "$root/rebuild"
started=$SECONDS
set +e
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    ${MAKEFLAGS:+MAKEFLAGS="$MAKEFLAGS"} ${RELEASE_JOBS:+RELEASE_JOBS="$RELEASE_JOBS"} \
    ${SPLIT_IMAGE_ADDRESS:+SPLIT_IMAGE_ADDRESS="$SPLIT_IMAGE_ADDRESS"} \
    SPLIT_IMAGE_SOURCE_ARCHIVE="/rebuild/${archive##*/}" \
    sh -c "cd /rebuild/split_image-$version && cmake -P cmake/release.cmake" >"$work/release.log" 2>&1
status=$?
set -e
if [ "$status" != 0 ]; then
    tail -80 "$work/release.log"
    echo "rebuild: the release failed ($status) in a root of the record's packages" >&2
    exit 1
fi
echo "== rebuild: released in the root in $((SECONDS - started)) s"
again=$root/rebuild/split_image-$version/dist
# Made from a git checkout, the first release ran git, which one from the
# source archive does not: its record names git besides, and so its
# SHA256SUMS and provenance differ by that line alone.
differ=0
for name in $(cut -d' ' -f3- "$dist/SHA256SUMS"); do
    [ "$name" != "split_image-$version-build-record.txt" ] || continue
    if cmp "$dist/$name" "$again/$name"; then
        echo "identical: $name"
    else
        differ=1
    fi
done
for tree in apt rpm; do
    if diff -r "$dist/$tree" "$again/$tree"; then
        echo "identical: $tree/"
    else
        differ=1
    fi
done
if cmp -s "$dist/split_image-$version-build-record.txt" "$again/split_image-$version-build-record.txt"; then
    for name in "split_image-$version-build-record.txt" SHA256SUMS "split_image-$version.intoto.jsonl"; do
        cmp "$dist/$name" "$again/$name" && echo "identical: $name" || differ=1
    done
else
    "$(dirname "$0")/record-beside.sh" "$again" "$dist" git || differ=1
fi
if [ "$differ" != 0 ]; then
    echo "rebuild: the release made again from the record differs" >&2
    exit 1
fi
echo "== rebuild: every unsigned file of $dist made again, byte for byte (the record, SHA256SUMS and provenance but for git)"
