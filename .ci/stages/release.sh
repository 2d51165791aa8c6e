#!/usr/bin/env bash
# CI's stage release: a release refused from a tree with changes and, when
# signed, from one with no address of the project; then the packages made
# with CONTRIBUTING.md's command into dist/, with the suite of build/.
# Needs the stage build.
#   bash .ci/stages/release.sh
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"
needs build/tests/split_image_tests "the suite built" build
ci_start "$@"
rm -rf dist

echo "== no release from a tree with changes not committed"
git clone -q "$top" "$scratch/changed"
echo >>"$scratch/changed/README.md"
if (cd "$scratch/changed" && cmake -P cmake/release.cmake) >"$scratch/changed.log" 2>&1; then
    echo "a tree with changes made a release" >&2
    exit 1
fi
# CMake folds a long message over lines.
tr -s ' \n' '  ' <"$scratch/changed.log" \
    | grep -q "release: $scratch/changed: tracked files differ from commit [0-9a-f]*; commit or stash them first: M README.md"
[ ! -e "$scratch/changed/build" ] && [ ! -e "$scratch/changed/dist" ]
rm -rf "$scratch/changed"

echo "== no signed release without the project's address; without one, the placeholder"
git clone -q "$top" "$scratch/no-address"
if (cd "$scratch/no-address" && env -u SPLIT_IMAGE_ADDRESS SPLIT_IMAGE_MINISIGN_KEY=/nonexistent \
    cmake -P cmake/release.cmake) >"$scratch/no-address.log" 2>&1; then
    echo "a release signed with no address went ahead" >&2
    exit 1
fi
tr -s ' \n' '  ' <"$scratch/no-address.log" \
    | grep -q "release: SPLIT_IMAGE_MINISIGN_KEY is given, but no address of the project"
[ ! -e "$scratch/no-address/build" ] && [ ! -e "$scratch/no-address/dist" ]
env -u SPLIT_IMAGE_ADDRESS cmake -S "$scratch/no-address" -B "$scratch/no-address/build" -DSPLIT_IMAGE_PACKAGE=deb \
    -DSPLIT_IMAGE_TESTS=OFF >/dev/null
grep -x 'Source: https://split-image.invalid/' "$scratch/no-address/build/deb/copyright"
rm -rf "$scratch/no-address"

echo "== release packages"
export SPLIT_IMAGE_ADDRESS=$project_address
# CONTRIBUTING.md's command for a release, in the job slots of CI's
# jobserver, with a suite of its own, as the signed release and the
# rebuild build theirs: the build record names what built it.
cmake -P cmake/release.cmake 2>&1 | tee "$scratch/first.log"
# No key given: no signature, and the release says so.
grep -x -- '-- release: no signing key given .*; SHA256SUMS is unsigned' "$scratch/first.log"
ls -l dist
[ "$(ls dist | wc -l)" -eq 32 ]
