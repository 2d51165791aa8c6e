#!/usr/bin/env bash
# The signatures of a release, checked as a user checks them, with keys
# made for the test and thrown away after:
#   tests/signing.sh keys KEYS          makes KEYS/ with a minisign key pair
#                                       (split_image.key, .pub), another
#                                       (other.key, .pub), and a GNUPGHOME,
#                                       KEYS/gnupg, holding two GPG keys: the
#                                       one to sign with (its fingerprint in
#                                       KEYS/gpg-key, its public half in
#                                       KEYS/split_image.asc) and another
#   tests/signing.sh check KEYS UNSIGNED SIGNED
#                                       checks the dist/ SIGNED, made with
#                                       those keys, against UNSIGNED, made
#                                       from the same commit without them
#   tests/signing.sh stop KEYS          ends the GPG agents of KEYS
set -euo pipefail

keys() {
    local keys=$1
    mkdir -m 700 "$keys" "$keys/gnupg"
    # -W: no password, for a key that lives as long as the test.
    minisign -G -W -p "$keys/split_image.pub" -s "$keys/split_image.key" >/dev/null
    minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null
    for who in "split_image test <signing-test@split-image.invalid>" "other test <other-test@split-image.invalid>"; do
        GNUPGHOME=$keys/gnupg gpg --batch --quiet --passphrase '' --quick-gen-key "$who" ed25519 sign never
    done
    GNUPGHOME=$keys/gnupg gpg --batch --with-colons --list-keys signing-test@split-image.invalid \
        | awk -F: '$1 == "fpr" { print $10; exit }' >"$keys/gpg-key"
    GNUPGHOME=$keys/gnupg gpg --batch --armor --export "$(cat "$keys/gpg-key")" >"$keys/split_image.asc"
}

stop() {
    local keys=$1 home
    for home in "$keys/gnupg" "$keys/verify"; do
        [ ! -d "$home" ] || GNUPGHOME=$home gpgconf --kill all
    done
}

fail() {
    echo "signing: $*" >&2
    exit 1
}

check() {
    # Not local: the trap runs after the function has returned.
    check_keys=$1 check_work=$(mktemp -d)
    trap 'stop "$check_keys"; rm -rf "$check_work"' EXIT
    local keys=$1 unsigned=$2 signed=$3 work=$check_work

    echo "== signed release: SHA256SUMS still checks, and every other file is the unsigned release's"
    (cd "$signed" && sha256sum --check --strict SHA256SUMS)
    [ "$(ls "$signed" | LC_ALL=C sort)" \
        = "$( (ls "$unsigned"; printf '%s\n' SHA256SUMS.asc SHA256SUMS.minisig) | LC_ALL=C sort)" ] \
        || fail "$signed holds other files than $unsigned and the two signatures"
    for file in "$unsigned"/*; do
        cmp "$file" "$signed/${file##*/}"
    done
    [ ! -e "$unsigned/SHA256SUMS.minisig" ] && [ ! -e "$unsigned/SHA256SUMS.asc" ] \
        || fail "$unsigned is signed, though no key was given"

    echo "== minisign: the public key alone verifies it"
    (cd "$signed" && minisign -Vm SHA256SUMS -p "$keys/split_image.pub")
    echo "== gpg: the public key alone, in a keyring of its own, verifies it"
    mkdir -m 700 "$keys/verify"
    GNUPGHOME=$keys/verify gpg --batch --quiet --import "$keys/split_image.asc"
    (cd "$signed" && GNUPGHOME=$keys/verify gpg --batch --verify SHA256SUMS.asc SHA256SUMS)

    echo "== a SHA256SUMS changed by one byte is refused"
    cp "$signed/SHA256SUMS" "$signed/SHA256SUMS.minisig" "$signed/SHA256SUMS.asc" "$work/"
    local first
    first=$(head -c 1 "$work/SHA256SUMS")
    # A hash's first hex digit, turned into another.
    if [ "$first" = 0 ]; then printf 1; else printf 0; fi \
        | dd of="$work/SHA256SUMS" bs=1 seek=0 count=1 conv=notrunc status=none
    cmp -s "$work/SHA256SUMS" "$signed/SHA256SUMS" && fail "the copy was not changed"
    if (cd "$work" && minisign -Vm SHA256SUMS -p "$keys/split_image.pub"); then
        fail "minisign verified a changed SHA256SUMS"
    fi
    if (cd "$work" && GNUPGHOME=$keys/verify gpg --batch --verify SHA256SUMS.asc SHA256SUMS); then
        fail "gpg verified a changed SHA256SUMS"
    fi

    echo "== another key's signature is refused"
    cp "$signed/SHA256SUMS" "$work/SHA256SUMS"
    minisign -S -s "$keys/other.key" -m "$work/SHA256SUMS" -x "$work/SHA256SUMS.minisig" >/dev/null
    if (cd "$work" && minisign -Vm SHA256SUMS -p "$keys/split_image.pub"); then
        fail "minisign verified another key's signature"
    fi
    GNUPGHOME=$keys/gnupg gpg --batch --yes --local-user other-test@split-image.invalid --armor \
        --detach-sign --output "$work/SHA256SUMS.asc" "$work/SHA256SUMS"
    if (cd "$work" && GNUPGHOME=$keys/verify gpg --batch --verify SHA256SUMS.asc SHA256SUMS); then
        fail "gpg verified another key's signature"
    fi
    echo "signing: all checks passed"
}

case ${1:-} in
keys) keys "$2" ;;
check) check "$2" "$3" "$4" ;;
stop) stop "$2" ;;
*)
    echo "usage: tests/signing.sh keys KEYS | check KEYS UNSIGNED SIGNED | stop KEYS" >&2
    exit 2
    ;;
esac
