#!/usr/bin/env bash
# The provenance of a signed release, checked as docs/publishing.md tells
# a user to, and by packaging/verify-provenance.py, with the keys
# tests/scripts/signing.sh made:
#   tests/scripts/provenance.sh KEYS UNSIGNED SIGNED
# SIGNED made with those keys, UNSIGNED from the same commit without them.
# Each is refused once the statement is changed, the signature is another
# key's, or a file is another's.
set -euo pipefail
keys=$(cd "$1" && pwd) unsigned=$(cd "$2" && pwd) signed=$(cd "$3" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
verifier=$top/packaging/verify-provenance.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "provenance: $*" >&2
    exit 1
}
# The commands of docs/publishing.md's block NAME, the indented lines
# after its <!-- check: NAME --> mark.
docs_block() {  # name
    awk -v mark="<!-- check: $1 -->" '$0 == mark { on = 1; next }
        on && /^    / { sub(/^    /, ""); print; next } on { exit }' "$top/docs/publishing.md"
}

echo "== the provenance: the unsigned release's statement, with the signing tools' packages, signed; docs/publishing.md's commands and the verifier take it"
provenance=$(cd "$signed" && ls ./*.intoto.jsonl)
provenance=${provenance#./}
"$top/tests/scripts/record-beside.sh" "$unsigned" "$signed" "minisign gpg rpmsign osslsigncode zip openssl" gpg-agent \
    || fail "the signed provenance holds another statement than the unsigned one, but for the build record"
[ "$(jq -c .signatures "$unsigned/$provenance")" = "[]" ] || fail "the unsigned provenance holds a signature"
[ "$(jq -r '.signatures[].keyid' "$signed/$provenance" | tr '\n' ' ')" = "minisign openpgp " ] \
    || fail "the signed provenance holds other signatures than minisign's and OpenPGP's"
"$verifier" --openpgp "$keys/split_image.asc" --minisign "$keys/split_image.pub" "$signed/$provenance"
# In a folder of its own: the downloads and the project's public keys.
provenance_folder() {  # folder
    mkdir "$1"
    find "$signed" -maxdepth 1 -type f -exec cp {} "$1/" \;
    cp "$keys/split_image.asc" "$keys/split_image.pub" "$1/"
}
docs_check() {  # folder, names of docs/publishing.md's blocks...
    local folder=$1 name
    shift
    for name in "$@"; do
        (cd "$folder" && GNUPGHOME=$keys/gnupg bash -euo pipefail -c "$(docs_block "$name")") || return 1
    done
}
provenance_folder "$work/provenance"
docs_check "$work/provenance" statement openpgp minisign subjects
(cd "$work/provenance" && sqv --keyring split_image.asc statement.pae.sig statement.pae)
# A statement with one subject's digest changed, under the same signatures.
provenance_folder "$work/changed-subject"
jq -r .payload "$signed/$provenance" | base64 -d \
    | jq --indent 2 '.subject[0].digest.sha256 |= ("0" + .[1:])' | base64 -w0 >"$work/changed.b64"
jq -c --rawfile payload "$work/changed.b64" '.payload = $payload' "$signed/$provenance" \
    >"$work/changed-subject/$provenance"
# Signed by the other keys over the same statement.
provenance_folder "$work/other-key"
docs_check "$work/other-key" statement
minisign -S -s "$keys/other.key" -m "$work/other-key/statement.pae" -x "$work/other.minisig" >/dev/null
GNUPGHOME=$keys/gnupg gpg --batch --yes --local-user other-test@split-image.invalid \
    --detach-sign --output "$work/other.sig" "$work/other-key/statement.pae"
jq -c --arg m "$(base64 -w0 "$work/other.minisig")" --arg g "$(base64 -w0 "$work/other.sig")" \
    '.signatures = [{keyid: "minisign", sig: $m}, {keyid: "openpgp", sig: $g}]' "$signed/$provenance" \
    >"$work/other-key/$provenance"
# Another package's bytes under a package's name.
provenance_folder "$work/swapped"
swapped=$(cd "$work/swapped" && ls ./*.deb | head -1)
cp "$(cd "$work/swapped" && ls "$PWD"/*.rpm | head -1)" "$work/swapped/$swapped"
for case in "changed-subject:openpgp" "changed-subject:minisign" "other-key:openpgp" "other-key:minisign" \
    "swapped:subjects"; do
    if docs_check "$work/${case%%:*}" statement "${case#*:}" >/dev/null 2>&1; then
        fail "docs/publishing.md's ${case#*:} check took the provenance with a ${case%%:*}"
    fi
    if "$verifier" --openpgp "$keys/split_image.asc" --minisign "$keys/split_image.pub" \
        "$work/${case%%:*}/$provenance"; then
        fail "verify-provenance.py took the provenance with a ${case%%:*}"
    fi
done
if (cd "$work/other-key" && sqv --keyring split_image.asc statement.pae.sig statement.pae); then
    fail "sqv took another key's signature of the provenance"
fi
echo "provenance: all checks passed"
