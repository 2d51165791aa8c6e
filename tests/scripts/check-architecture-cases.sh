#!/bin/bash
# Checks that every test case that the safety rules' table names, in
# backticks as group.case in a row's last cell, is one the suite has, so
# that the reasons given there stay tied to cases that run.
#
#   tests/scripts/check-architecture-cases.sh TEST_BINARY ARCHITECTURE.md
set -euo pipefail
binary=$1 page=$2

# The suite's cases as group.case, parameters and all, one a line.
known=$("$binary" --gtest_list_tests | awk '
    /^[^ ]/ { group = $1; next }
    /^  /   { print group $1 }')
# Every backticked group.case in the last cell of a table row of the page.
named=$(awk -F'|' '/^\|/ { print $(NF - 1) }' "$page" \
    | grep -o '`[A-Za-z0-9_/]*\.[A-Za-z0-9_/]*`' | tr -d '`' | sort -u)

if [ -z "$named" ]; then
    echo "check-architecture-cases: $page names no test case in a table" >&2
    exit 1
fi
missing=$(comm -23 <(printf '%s\n' "$named") <(printf '%s\n' "$known" | sort -u))
if [ -n "$missing" ]; then
    echo "check-architecture-cases: $page names cases the suite does not have:" >&2
    printf '  %s\n' $missing >&2
    exit 1
fi
echo "check-architecture-cases: all $(printf '%s\n' "$named" | wc -l) cases named in $page exist"
