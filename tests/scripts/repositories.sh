#!/usr/bin/env bash
# The repositories of a signed release, added as a user adds them (the
# lines of split-image.sources and split-image.repo, their address made
# the folder's), with apt-get and dnf in configurations of their own
# (sources, state, caches, keys), so the machine's own stay as they were:
#   tests/scripts/repositories.sh KEYS SIGNED
# KEYS as tests/scripts/signing.sh keys makes them; SIGNED, a dist/ signed with them.
set -euo pipefail
keys=$(cd "$1" && pwd) signed=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "repositories: $*" >&2
    exit 1
}
deb=$(cd "$signed" && ls split-image_*_amd64.deb)
rpm=$(cd "$signed" && ls split-image-*.x86_64.rpm)

# A copy of the apt repository in $work/NAME/repo, and apt's own folders
# beside it; the changes to the copy are made by the caller.
apt_case() {  # name
    local root=$work/$1
    mkdir -p "$root/sources" "$root/state/lists/partial" "$root/cache/archives/partial" "$root/download"
    cp -r "$signed/apt" "$root/repo"
    : >"$root/status"
    sed -e "s|^URIs: .*|URIs: file://$root/repo|" -e "s|^Signed-By: .*|Signed-By: $keys/split_image.asc|" \
        "$root/repo/split-image.sources" >"$root/sources/split-image.sources"
}
apt_in() {  # name, apt-get or apt-cache, its arguments...
    local root=$work/$1 program=$2
    shift 2
    (cd "$root/download" && "$program" -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$root/sources" \
        -o Dir::State="$root/state" -o Dir::State::status="$root/status" -o Dir::Cache="$root/cache" \
        -o Debug::NoLocking=true -o APT::Sandbox::User=root "$@")
}

echo "== apt: the deb822 lines with Signed-By: update verifies InRelease, and download gives the release's .deb"
grep -qx 'Signed-By: /usr/share/keyrings/split_image.asc' "$signed/apt/split-image.sources" \
    || fail "split-image.sources names no keyring of its own"
apt_case good
apt_in good apt-get update | tee "$work/update.txt"
if grep -E '^(W|E): ' "$work/update.txt"; then
    fail "apt-get update warned"
fi
apt_in good apt-get download split-image
cmp "$work/good/download/$deb" "$signed/$deb"
[ "$(apt_in good apt-cache show split-image 2>/dev/null | sed -n 's/^Version: //p')" = "$(dpkg-deb -f "$signed/$deb" Version)" ]

echo "== apt: a changed Packages, a changed Release, another key's signature and no signature are each refused"
apt_case packages
for index in "$work/packages/repo/dists/stable/main/binary-amd64/Packages"; do
    sed -i 's/^Priority: optional$/Priority: required/' "$index"
    gzip -9nkf "$index"
done
apt_case release
sed -i 's/^Origin: split_image$/Origin: split_imagf/' "$work/release/repo/dists/stable/InRelease"
apt_case detached-release
rm "$work/detached-release/repo/dists/stable/InRelease"
echo "Valid-Until: Sat, 01 Jan 2100 00:00:00 +0000" >>"$work/detached-release/repo/dists/stable/Release"
apt_case other-key
GNUPGHOME=$keys/gnupg gpg --batch --yes --local-user other-test@split-image.invalid --clearsign \
    --output "$work/other-key/repo/dists/stable/InRelease" "$signed/apt/dists/stable/Release"
apt_case unsigned
rm "$work/unsigned/repo/dists/stable/InRelease" "$work/unsigned/repo/dists/stable/Release.gpg"
for case in packages release detached-release other-key unsigned; do
    if apt_in "$case" apt-get update >"$work/$case.txt" 2>&1; then
        cat "$work/$case.txt"
        fail "apt-get update took the repository with $case changed"
    fi
    grep '^E: ' "$work/$case.txt" | head -2
    if apt_in "$case" apt-get download split-image >/dev/null 2>&1; then
        fail "apt-get downloaded from the repository with $case changed"
    fi
done

# dnf in a configuration of its own, with the .repo's lines, its address
# the copy's and its key the test's.
dnf_case() {  # name
    local root=$work/dnf-$1
    mkdir -p "$root/repos" "$root/cache" "$root/download"
    cp -r "$signed/rpm" "$root/repo"
    sed -e "s|^baseurl=.*|baseurl=file://$root/repo|" -e "s|^gpgkey=.*|gpgkey=file://$keys/split_image.asc|" \
        "$root/repo/split-image.repo" >"$root/repos/split-image.repo"
    cat >"$root/dnf.conf" <<CONF
[main]
cachedir=$root/cache
persistdir=$root/persist
logdir=$root/log
reposdir=$root/repos
plugins=1
CONF
}
# librepo makes /run/user/UID for the GPG agent it starts, where Wine
# would then keep every server: dnf runs with a /run/user of its own.
dnf_in() {  # name, dnf arguments...
    local root=$work/dnf-$1
    shift
    unshare --mount --propagation private -- sh -c 'mount -t tmpfs -o mode=755 dnf-run-user /run/user && exec "$@"' \
        sh dnf -q -y -c "$root/dnf.conf" --setopt=reposdir="$root/repos" --releasever=12 --installroot="$root/root" "$@"
}

echo "== dnf: with gpgcheck=1 and repo_gpgcheck=1, makecache and repoquery verify, and download gives a signed RPM"
grep -qx 'repo_gpgcheck=1' "$signed/rpm/split-image.repo" && grep -qx 'gpgcheck=1' "$signed/rpm/split-image.repo" \
    || fail "split-image.repo checks not every signature"
dnf_case good
dnf_in good makecache
[ "$(dnf_in good repoquery --qf '%{name} %{version}-%{release} %{arch}' split-image | grep x86_64)" \
    = "$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}' "$signed/$rpm")" ]
dnf_in good download --destdir "$work/dnf-good/download" split-image.x86_64
cmp "$work/dnf-good/download/$rpm" "$signed/signed/$rpm"
mkdir "$work/rpmdb"
rpm --dbpath "$work/rpmdb" --initdb
rpm --dbpath "$work/rpmdb" --import "$keys/split_image.asc"
[ "$(rpm --dbpath "$work/rpmdb" -K "$work/dnf-good/download/$rpm")" = "$work/dnf-good/download/$rpm: digests signatures OK" ] \
    || fail "rpm -K does not pass the RPM dnf downloaded"

echo "== dnf: a changed repomd.xml and one with no signature are refused"
dnf_case changed
sed -i 's|<revision>|<revision>1|' "$work/dnf-changed/repo/repodata/repomd.xml"
dnf_case unsigned
rm "$work/dnf-unsigned/repo/repodata/repomd.xml.asc"
for case in changed unsigned; do
    if dnf_in "$case" makecache >"$work/dnf-$case.txt" 2>&1; then
        cat "$work/dnf-$case.txt"
        fail "dnf makecache took the repository with repomd.xml $case"
    fi
    tail -2 "$work/dnf-$case.txt"
done
echo "repositories: all checks passed"
