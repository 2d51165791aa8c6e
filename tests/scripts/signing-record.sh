#!/bin/bash
# The build record of a signed release beside that of the same commit made
# unsigned: the same heading and every line of it, and besides only the
# packages of the programs the signing runs (minisign, gpg, rpmsign,
# osslsigncode, zip, openssl) and of what they depend on, each of those
# programs' own packages among them; gpg's agent and its packages may be
# there too, where gpg started one (not where one ran already for the
# keys). Prints what the signed one adds.
#   tests/scripts/signing-record.sh UNSIGNED SIGNED
set -euo pipefail
export LC_ALL=C.UTF-8
unsigned=$1 signed=$2
cmp <(head -n 5 "$unsigned") <(head -n 5 "$signed")
lines() { tail -n +6 "$1" | LC_ALL=C sort; }
missing=$(LC_ALL=C comm -23 <(lines "$unsigned") <(lines "$signed"))
if [ -n "$missing" ]; then
    printf 'the signed release'\''s build record leaves out:\n%s\n' "$missing" >&2
    exit 1
fi
added=$(LC_ALL=C comm -13 <(lines "$unsigned") <(lines "$signed") | sed 's/[: ].*//' | LC_ALL=C sort -u)
packages_of() {
    local program
    for program in "$@"; do
        dpkg-query -S "$(realpath "$(command -v "$program")")" | sed 's/: .*//; s/:[a-z0-9]*$//'
    done | LC_ALL=C sort -u
}
tools=$(packages_of minisign gpg rpmsign osslsigncode zip openssl)
# shellcheck disable=SC2046 # one word a package
allowed=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
              --no-replaces --no-enhances $tools $(packages_of gpg-agent) | grep -v '^ ' | sed 's/:[a-z0-9]*$//' \
              | LC_ALL=C sort -u)
beyond=$(LC_ALL=C comm -23 <(printf '%s\n' "$added") <(printf '%s\n' "$allowed"))
if [ -n "$beyond" ]; then
    printf 'the signed release'\''s build record adds packages no signing tool needs:\n%s\n' "$beyond" >&2
    exit 1
fi
for package in $tools; do
    if ! grep -qx "$package" <<<"$added" && ! sed 's/[: ].*//' "$unsigned" | grep -qx "$package"; then
        echo "the signed release's build record leaves out $package, a signing tool's" >&2
        exit 1
    fi
done
echo "the signed release's build record: the unsigned one's, and the signing tools' packages:" $added
