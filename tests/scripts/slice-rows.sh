#!/usr/bin/env bash
# The slice table's rows as scripts take them, from the one place they
# are written (src/core/slice_rows.h): one a line, "NAME OFFSET LENGTH", in
# decimal and in the order of writing. With --end, only where the image
# must reach for every slice to hold its own bytes: the furthest end.
#
#   tests/scripts/slice-rows.sh [--end]
set -euo pipefail
rows=$(sed -n 's/^ *row("\([^"]*\)", *\(0x[0-9A-Fa-f]*\), *\(0x[0-9A-Fa-f]*\)).*$/\1 \2 \3/p' \
    "$(dirname "$0")/../../src/core/slice_rows.h")
[ -n "$rows" ] || { echo "slice-rows: src/core/slice_rows.h holds no row" >&2; exit 1; }
end=0
while read -r name offset length; do
    if [ "${1-}" != --end ]; then
        echo "$name $((offset)) $((length))"
    fi
    if ((offset + length > end)); then
        end=$((offset + length))
    fi
done <<<"$rows"
if [ "${1-}" = --end ]; then
    echo "$end"
fi
