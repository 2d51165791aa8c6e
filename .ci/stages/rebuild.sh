#!/usr/bin/env bash
# CI's stage rebuild: the release in dist/ made again from its source
# archive and build record alone, in a fresh minimal Debian root holding
# the record's packages at its versions, and compared with dist/
# (tests/scripts/rebuild.sh, docs/publishing.md). Needs the stage release.
#   bash .ci/stages/rebuild.sh
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"
needs_release
ci_start "$@"
export SPLIT_IMAGE_ADDRESS=$project_address
tests/scripts/rebuild.sh dist
