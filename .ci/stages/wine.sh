#!/usr/bin/env bash
# CI's stage wine: the Windows build, with warnings as errors, and its
# suite under Wine (tests/scripts/windows-suite.sh), in a German locale
# (the suite sets the locale its cases need). The suite's test binary is
# the one of build/, configured and built there when the stage build has
# not; the zips' .exes are tested by the stage packages. Needs the stage
# install.
#   bash .ci/stages/wine.sh
source "$(dirname "$0")/../lib.sh"
ci_start "$@"

rm -rf build-windows
env LC_ALL=de_DE.UTF-8 tests/scripts/windows-suite.sh -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
