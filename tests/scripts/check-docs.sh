#!/usr/bin/env bash
# Holds the docs to what they state as facts, where a script can tell:
#   - every line the tool can print is explained where a user looks for
#     it: "If something goes wrong" (a page behind the README), the manual
#     page, and the zips' README.txt for those the Windows build prints;
#   - the image map of the README's pages and of the manual page, and the
#     list of files of README.txt, give the slice table's rows, in order;
#   - the commands the README and its pages give to build and test are
#     those CI runs, and their command for the bills' schemas is CI's;
#   - every page in docs/ is linked from the README's contents, and every
#     link between the README and its pages leads to a page and heading
#     that exist;
#   - the example of a skipped case in docs/suites.md is one the suite has;
#   - given a release's folder, each package holds the files the docs say
#     it holds.
# The first in check-docs/messages.sh, the last in check-docs/packages.sh,
# the rest in check-docs/pages.sh.
#
#   tests/scripts/check-docs.sh [--tests TEST_PROGRAM] [DIST]
#
# TEST_PROGRAM (the built split_image_tests) lets the skipped case be
# looked for among those the program has as well. Every fault is told; the exit status is 1 if there
# was one.
set -euo pipefail
cd "$(dirname "$0")/../.."

test_program=
if [ "${1-}" = --tests ]; then
    test_program=$2
    shift 2
fi
dist=${1-}

faults=0
fault() {
    echo "check-docs: $*" >&2
    faults=$((faults + 1))
}

# A page as one line, every run of white space one space, so that a text
# broken across lines is found all the same.
flat() {
    tr -s ' \t\r\n' ' '
}
# The part of a Markdown page under a heading of any level, up to the next
# of its level or higher.
markdown_section() {  # file, the heading's title
    awk -v title="$2" '
        !on && /^#+ / && substr($0, index($0, " ") + 1) == title { on = 1; level = index($0, " "); next }
        on && /^#+ / && index($0, " ") <= level { exit }
        on' "$1"
}
# The README and the pages behind it, which tell the user what the README
# has no room for.
pages=(README.md docs/*.md)
# The page that holds a heading, into $heading_page; there must be exactly
# one.
page_with_heading() {  # the heading's title
    local page found=()
    heading_page=
    for page in "${pages[@]}"; do
        grep -qxE "#+ $1" "$page" && found+=("$page")
    done
    if [ "${#found[@]}" -eq 1 ]; then
        heading_page=${found[0]}
    else
        fault "not one page but ${#found[@]} (${found[*]-}) of README.md and docs/ have a heading \"$1\""
    fi
}

# Each concern in a part of its own, all telling their faults to one count.
for part in messages pages packages; do
    # shellcheck source=/dev/null
    source "tests/scripts/check-docs/$part.sh"
done
[ -e README.md ] || fault "no README.md in the source"

if ((faults)); then
    echo "check-docs: $faults faults" >&2
    exit 1
fi
echo "check-docs: the docs hold${dist:+, and the packages of $dist with them}"
