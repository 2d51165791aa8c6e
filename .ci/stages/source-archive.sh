#!/usr/bin/env bash
# CI's stage source-archive: the source archive in dist/ is git archive of
# the commit, gzipped with no name or time, and the .deb built from it
# alone, with no .git, is the release's, byte for byte. Needs the stages
# build and release.
#   bash .ci/stages/source-archive.sh
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"
needs_release
needs build/tests/split_image_tests "the suite built" build
ci_start "$@"
export SPLIT_IMAGE_ADDRESS=$project_address

echo "== the source archive: git archive of the commit, gzipped with no name or time"
cmp <(gzip -dc "dist/$source_archive") <(git archive --format=tar --prefix="split_image-$version/" HEAD)
[ "$(od -An -tx1 -j3 -N5 "dist/$source_archive")" = " 00 00 00 00 00" ]
[ "$(tar -xzOf "dist/$source_archive" "split_image-$version/packaging/source-commit")" \
    = "$(git log -1 --format=%H%n%ct)" ]
# Built from it, with no .git, the .deb is the release's, byte for byte.
mkdir "$scratch/from-archive"
tar -xzf "$top/dist/$source_archive" -C "$scratch/from-archive"
cd "$scratch/from-archive/split_image-$version"
[ ! -e .git ]
export SPLIT_IMAGE_SUITE_BUILD=$top/build
cmake --preset release-deb
cmake --build --preset release-deb
cpack --preset release-deb
cmp "$top/$deb" "dist/${deb#dist/}"
