#!/bin/bash
# Two releases of a commit where one ran programs the other did not: a
# signed one (the signing tools) beside one unsigned, or one made from a
# git checkout (git) beside one made from the source archive. They may
# differ only there: the build record of MORE holds LESS's heading and
# every line of it, and besides only the packages of PROGRAMS and of what
# they depend on, each of PROGRAMS' own packages among them (but where
# LESS names it already); OPTIONAL's packages may be there too (gpg's
# agent, where gpg started one, not where one ran already for the keys).
# SHA256SUMS is the same but for the record's line, and the provenance's
# statement the same but for the record's subject and, among the resolved
# dependencies, one more for each package the record adds. Prints what
# MORE adds.
#   tests/scripts/record-beside.sh LESS_DIST MORE_DIST "PROGRAM..." ["OPTIONAL..."]
set -euo pipefail
export LC_ALL=C.UTF-8
record_name=$(cd "$1" && ls ./*-build-record.txt)
record_name=${record_name#./}
provenance=$(cd "$1" && ls ./*.intoto.jsonl)
provenance=${provenance#./}
unsigned_dist=$1 signed_dist=$2 programs=$3 optional=${4:-}
unsigned=$1/$record_name signed=$2/$record_name
cmp <(head -n 5 "$unsigned") <(head -n 5 "$signed")
lines() { tail -n +6 "$1" | LC_ALL=C sort; }
missing=$(LC_ALL=C comm -23 <(lines "$unsigned") <(lines "$signed"))
if [ -n "$missing" ]; then
    printf '%s names packages that %s does not:\n%s\n' "$unsigned" "$signed" "$missing" >&2
    exit 1
fi
added=$(LC_ALL=C comm -13 <(lines "$unsigned") <(lines "$signed") | sed 's/[: ].*//' | LC_ALL=C sort -u)
packages_of() {
    local program
    for program in "$@"; do
        dpkg-query -S "$(realpath "$(command -v "$program")")" | sed 's/: .*//; s/:[a-z0-9]*$//'
    done | LC_ALL=C sort -u
}
# shellcheck disable=SC2086 # one word a program
tools=$(packages_of $programs)
# shellcheck disable=SC2046,SC2086 # one word a package
allowed=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
              --no-replaces --no-enhances $tools $(packages_of $optional) | grep -v '^ ' | sed 's/:[a-z0-9]*$//' \
              | LC_ALL=C sort -u)
beyond=$(LC_ALL=C comm -23 <(printf '%s\n' "$added") <(printf '%s\n' "$allowed"))
if [ -n "$beyond" ]; then
    printf '%s adds packages that none of %s needs:\n%s\n' "$signed" "$programs" "$beyond" >&2
    exit 1
fi
for package in $tools; do
    if ! grep -qx "$package" <<<"$added" && ! sed 's/[: ].*//' "$unsigned" | grep -qx "$package"; then
        echo "$signed leaves out $package, of $programs" >&2
        exit 1
    fi
done
echo "$signed: $unsigned's lines, and those of $programs:" $added

diff <(grep -v "  $record_name\$" "$unsigned_dist/SHA256SUMS") <(grep -v "  $record_name\$" "$signed_dist/SHA256SUMS")
statement() {  # dist
    jq -r .payload "$1/$provenance" | base64 -d
}
without() {  # dist: the statement without what the record changes
    statement "$1" | jq -S --arg record "$record_name" \
        'del(.subject[] | select(.name == $record)) | del(.predicate.buildDefinition.resolvedDependencies)'
}
diff <(without "$unsigned_dist") <(without "$signed_dist")
dependencies() {  # dist
    statement "$1" | jq -r '.predicate.buildDefinition.resolvedDependencies[] | .uri' | LC_ALL=C sort
}
[ -z "$(LC_ALL=C comm -23 <(dependencies "$unsigned_dist") <(dependencies "$signed_dist"))" ]
more=$(LC_ALL=C comm -13 <(dependencies "$unsigned_dist") <(dependencies "$signed_dist") \
    | sed 's,^pkg:deb/debian/\([^@]*\)@.*,\1,' | LC_ALL=C sort -u)
[ "$more" = "$added" ] || { printf 'the provenance adds other packages than the record:\n%s\n' "$more" >&2; exit 1; }
echo "$signed_dist: SHA256SUMS and the provenance's statement are $unsigned_dist's, but for the record"
