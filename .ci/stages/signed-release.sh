#!/usr/bin/env bash
# CI's stage signed-release: the packages again, from a second clone,
# elsewhere, later, under another umask and zone, signed with keys made
# for the test and thrown away after (the release in dist/ had none);
# then compared with dist/, byte for byte, and its signatures, provenance
# and repositories checked as a user checks them. Its path holds spaces
# and a letter beyond ASCII: a release is made wherever the tree is
# checked out. Needs the stage release.
#   bash .ci/stages/signed-release.sh
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"
needs_release
ci_start "$@"
export SPLIT_IMAGE_ADDRESS=$project_address

keys=$scratch/keys
at_exit+=('"$top/tests/scripts/signing.sh" stop "$keys" 2>/dev/null')
tests/scripts/signing.sh keys "$keys"
second="$scratch/a second/clöne of it"
timestamps=$(tests/scripts/signing.sh authority "$keys")
echo "== the packages again, from a second clone, elsewhere, later, under another umask and zone, signed"
(
    git clone -q "$top" "$second"
    cd "$second"
    umask 077
    export TZ=Asia/Tokyo
    export SPLIT_IMAGE_MINISIGN_KEY=$keys/split_image.key SPLIT_IMAGE_GPG_KEY=$(cat "$keys/gpg-key")
    export SPLIT_IMAGE_AUTHENTICODE_CERT=$keys/authenticode.pem SPLIT_IMAGE_AUTHENTICODE_KEY=$keys/authenticode.key
    export GNUPGHOME=$keys/gnupg
    export SPLIT_IMAGE_TIMESTAMP_URL=$timestamps
    # In another locale, and with a suite of its own, built in that path
    # too.
    LC_ALL=de_DE.UTF-8 cmake -P cmake/release.cmake
)

echo "== the second release against the first"
[ "$(ls dist)" = "$(ls "$second/dist" | grep -vx 'SHA256SUMS\.asc\|SHA256SUMS\.minisig\|signed')" ]
# Signed, the build record names the signing tools too, and so SHA256SUMS
# and the provenance's statement differ by it.
tests/scripts/record-beside.sh dist "$second/dist" "minisign gpg rpmsign osslsigncode zip openssl" gpg-agent
for package in dist/*; do
    if [ "$package" = "dist/$provenance" ] || [ "$package" = "dist/$record" ] || [ "$package" = dist/SHA256SUMS ]; then
        continue
    elif [ "$package" = dist/apt ]; then
        diff -r --exclude=InRelease --exclude=Release.gpg "$package" "$second/$package"
    elif [ "$package" = dist/rpm ]; then
        # Made again from the signed RPMs in the second; its own check
        # follows.
        continue
    else
        cmp "$package" "$second/$package"
    fi
    echo "identical: $package"
done
echo "== the signatures of the second release"
tests/scripts/signing.sh check "$keys" dist "$second/dist"
tests/scripts/provenance.sh "$keys" dist "$second/dist"
echo "== the repositories of the second release, added as the docs say, with apt-get and dnf"
tests/scripts/repositories.sh "$keys" "$second/dist"

