#!/usr/bin/env bash
# The signatures of a release, checked as a user checks them, with keys
# made for the test and thrown away after:
#   tests/scripts/signing.sh keys KEYS          makes KEYS/ with a minisign key pair
#                                       (split_image.key, .pub), another
#                                       (other.key, .pub), and a GNUPGHOME,
#                                       KEYS/gnupg, holding two GPG keys: the
#                                       one to sign with (its fingerprint in
#                                       KEYS/gpg-key, its public half, as
#                                       the project publishes it, in
#                                       KEYS/split_image.asc)
#                                       and another, and a code-signing
#                                       certificate of its own with its key
#                                       (KEYS/authenticode.pem, .key), and a
#                                       timestamp authority's (KEYS/tsa/)
#   tests/scripts/signing.sh authority KEYS     starts a timestamp authority on
#                                       127.0.0.1 with that key, for an hour
#                                       at most, and prints its address
#   tests/scripts/signing.sh check KEYS UNSIGNED SIGNED
#                                       checks the dist/ SIGNED, made with
#                                       those keys, against UNSIGNED, made
#                                       from the same commit without them
#   tests/scripts/signing.sh stop KEYS          ends the GPG agents of KEYS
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
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=split_image test" \
        -addext extendedKeyUsage=codeSigning \
        -keyout "$keys/authenticode.key" -out "$keys/authenticode.pem" 2>/dev/null
    mkdir "$keys/tsa"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=split_image test timestamps" \
        -addext "extendedKeyUsage=critical,timeStamping" \
        -keyout "$keys/tsa/tsa.key" -out "$keys/tsa/tsa.pem" 2>/dev/null
    echo 01 >"$keys/tsa/serial"
    cat >"$keys/tsa/tsa.cnf" <<EOF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $keys/tsa/serial
crypto_device = builtin
signer_cert = $keys/tsa/tsa.pem
certs = $keys/tsa/tsa.pem
signer_key = $keys/tsa/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
}

# The authority's process ends by itself after an hour; stop ends it
# sooner, by the id it left.
authority() {
    local keys=$1 waited
    rm -f "$keys/tsa/port"
    setsid "$(dirname "$0")/../helpers/timestamp-authority.py" --config "$keys/tsa/tsa.cnf" \
        --port-file "$keys/tsa/port" --seconds 3600 </dev/null >"$keys/tsa/log" 2>&1 &
    echo $! >"$keys/tsa/pid"
    for ((waited = 0; waited < 300; waited++)); do
        [ ! -e "$keys/tsa/port" ] || break
        kill -0 "$(cat "$keys/tsa/pid")" 2>/dev/null || fail "the timestamp authority ended: $(cat "$keys/tsa/log")"
        sleep 0.1
    done
    [ -e "$keys/tsa/port" ] || fail "the timestamp authority did not start listening"
    echo "http://127.0.0.1:$(cat "$keys/tsa/port")/"
}

stop() {
    local keys=$1 home
    if [ -e "$keys/tsa/pid" ]; then
        kill "$(cat "$keys/tsa/pid")" 2>/dev/null || true
        rm -f "$keys/tsa/pid"
    fi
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
    # Absolute, for the steps that look at them from a folder of their own.
    unsigned=$(cd "$unsigned" && pwd) signed=$(cd "$signed" && pwd)

    echo "== signed release: SHA256SUMS still checks, and every other file is the unsigned release's"
    (cd "$signed" && sha256sum --check --strict SHA256SUMS)
    [ "$(ls "$signed" | LC_ALL=C sort)" \
        = "$( (ls "$unsigned"; printf '%s\n' SHA256SUMS.asc SHA256SUMS.minisig signed) | LC_ALL=C sort)" ] \
        || fail "$signed holds other files than $unsigned, the two signatures and signed/"
    # The provenance's envelope gains its signatures (tests/scripts/provenance.sh
    # compares its statement); the build record names the signing tools,
    # and so SHA256SUMS differs by it (tests/scripts/record-beside.sh); the apt repository its signatures; the RPM
    # one is made again with the signed RPMs (tests/scripts/repositories.sh).
    for file in "$unsigned"/*; do
        case ${file##*/} in
        *.intoto.jsonl | rpm | SHA256SUMS | *-build-record.txt) ;;
        apt) diff -r --exclude=InRelease --exclude=Release.gpg "$file" "$signed/apt" ;;
        *) cmp "$file" "$signed/${file##*/}" ;;
        esac
    done
    [ ! -e "$unsigned/apt/dists/stable/InRelease" ] && [ ! -e "$unsigned/rpm/repodata/repomd.xml.asc" ] \
        || fail "$unsigned has signed repositories, though no key was given"
    [ ! -e "$unsigned/SHA256SUMS.minisig" ] && [ ! -e "$unsigned/SHA256SUMS.asc" ] \
        || fail "$unsigned is signed, though no key was given"

    echo "== minisign: the public key alone verifies it, and its trusted comment names the commit of the bills"
    (cd "$signed" && minisign -Vm SHA256SUMS -p "$keys/split_image.pub") | tee "$work/minisign.txt"
    local commit
    commit=$(/usr/bin/python3 -c 'import json, sys
print(*{p["value"] for f in sys.argv[1:] for p in json.load(open(f))["metadata"]["component"]["properties"]
        if p["name"] == "split_image:source-commit"})' "$signed"/*.cdx.json)
    [[ $commit =~ ^[0-9a-f]{40}$ ]] || fail "the bills name no one commit: $commit"
    grep -qx "Trusted comment: file:SHA256SUMS split_image [0-9.]* commit $commit" "$work/minisign.txt" \
        || fail "the trusted comment does not name commit $commit"
    grep -qx "split_image [0-9.]*, built from commit $commit" "$signed"/split_image-*-build-record.txt \
        || fail "the build record does not name commit $commit"
    echo "== gpg: the public key alone, in a keyring of its own, verifies it"
    mkdir -m 700 "$keys/verify"
    GNUPGHOME=$keys/verify gpg --batch --quiet --import "$keys/split_image.asc"
    (cd "$signed" && GNUPGHOME=$keys/verify gpg --batch --verify SHA256SUMS.asc SHA256SUMS)

    echo "== the README's gpgv commands, with the published key alone and the user's keyring holding another key too"
    local readme_gpgv
    readme_gpgv=$(sed -n 's/^    \(gpg --dearmor .*\)$/\1/p; s/^    \(gpgv --keyring .*\)$/\1/p' \
        "$(dirname "$0")/../../README.md")
    [ "$readme_gpgv" = "gpg --dearmor <split_image.asc >split_image.gpg
gpgv --keyring ./split_image.gpg SHA256SUMS.asc SHA256SUMS" ] \
        || fail "the README gives no one key's dearmor and gpgv commands: $readme_gpgv"
    mkdir "$work/readme"
    cp "$signed/SHA256SUMS" "$signed/SHA256SUMS.asc" "$keys/split_image.asc" "$work/readme/"
    (cd "$work/readme" && GNUPGHOME=$keys/gnupg bash -euo pipefail -c "$readme_gpgv")

    echo "== the signed RPMs: rpm -K passes with the key imported, and they hold the unsigned ones' files"
    local rpmdb=$work/rpmdb rpm name
    mkdir "$rpmdb"
    rpm --dbpath "$rpmdb" --initdb
    [ "$(cd "$signed/signed" && ls)" = "$(cd "$unsigned" && ls ./*.rpm ./*.zip | sed 's|^\./||' | LC_ALL=C sort)" ] \
        || fail "signed/ holds other files than the release's RPMs and zips"
    if rpm --dbpath "$rpmdb" -K "$signed/signed/"*.rpm; then
        fail "rpm -K passed with no key imported"
    fi
    rpm --dbpath "$rpmdb" --import "$keys/split_image.asc"
    for rpm in "$signed/signed/"*.rpm; do
        name=${rpm##*/}
        [ "$(rpm --dbpath "$rpmdb" -K "$rpm")" = "$rpm: digests signatures OK" ] || fail "$rpm: rpm -K fails"
        [ "$(rpm2cpio "$rpm" | sha256sum)" = "$(rpm2cpio "$unsigned/$name" | sha256sum)" ] \
            || fail "$rpm holds other files than $unsigned/$name"
    done

    echo "== the signed zips: each .exe's Authenticode signature verifies, and without it is the unsigned .exe"
    local zip exe
    for zip in "$signed/signed/"*.zip; do
        name=${zip##*/}
        rm -rf "$work/zip-signed" "$work/zip-unsigned"
        mkdir "$work/zip-signed" "$work/zip-unsigned"
        (cd "$work/zip-signed" && cmake -E tar xf "$zip")
        (cd "$work/zip-unsigned" && cmake -E tar xf "$unsigned/$name")
        [ "$(cd "$work/zip-signed" && find . | LC_ALL=C sort)" = "$(cd "$work/zip-unsigned" && find . | LC_ALL=C sort)" ] \
            || fail "$zip holds other files than $unsigned/$name"
        exe=$(cd "$work/zip-signed" && find . -name '*.exe')
        exe=${exe#./}
        osslsigncode verify -CAfile "$keys/authenticode.pem" -TSA-CAfile "$keys/tsa/tsa.pem" \
            -in "$work/zip-signed/$exe" | tee "$work/verify.txt"
        # The signed time, not before the certificate's first day, and the
        # authority's timestamp over it.
        local signed_at not_before
        signed_at=$(awk '/^Authenticated attributes:/ { on = 1 } on && /^\tSigning time: / {
            sub(/^\tSigning time: /, ""); print; exit }' "$work/verify.txt")
        not_before=$(openssl x509 -in "$keys/authenticode.pem" -noout -startdate | sed 's/^notBefore=//')
        [ -n "$signed_at" ] || fail "$exe: osslsigncode shows no signing time"
        (($(date -u -d "$signed_at" +%s) >= $(date -u -d "$not_before" +%s))) \
            || fail "$exe: signed at $signed_at, before its certificate's notBefore, $not_before"
        grep -q '^	Timestamp time: ' "$work/verify.txt" || fail "$exe: no timestamp"
        grep -qx 'Timestamp Server Signature verification: ok' "$work/verify.txt" \
            || fail "$exe: the timestamp does not verify"
        osslsigncode remove-signature -in "$work/zip-signed/$exe" -out "$work/unsigned.exe" >/dev/null
        cmp "$work/unsigned.exe" "$work/zip-unsigned/$exe"
        rm "$work/unsigned.exe"
        rm "$work/zip-signed/$exe" "$work/zip-unsigned/$exe"
        diff -r "$work/zip-signed" "$work/zip-unsigned" || fail "$zip: the files beside the .exe differ"
        # One byte of the program changed: the signature no longer holds.
        cmake -E chdir "$work" cmake -E tar xf "$zip"
        printf X | dd of="$work/$exe" bs=1 seek=4096 conv=notrunc status=none
        if osslsigncode verify -CAfile "$keys/authenticode.pem" -in "$work/$exe" >/dev/null 2>&1; then
            fail "$exe: a changed program still verified"
        fi
        rm -rf "$work/${exe%%/*}"
    done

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
    # The user's own keyring knows the other key, so gpg --verify takes its
    # signature; the README's command must not.
    (cd "$work" && GNUPGHOME=$keys/gnupg gpg --batch --verify SHA256SUMS.asc SHA256SUMS) \
        || fail "gpg --verify refused a signature by a key of the keyring; the next check shows nothing"
    cp "$work/SHA256SUMS" "$work/SHA256SUMS.asc" "$work/readme/"
    if (cd "$work/readme" && GNUPGHOME=$keys/gnupg bash -c "$readme_gpgv"); then
        fail "the README's command verified another key's signature"
    fi
    echo "signing: all checks passed"
}

case ${1:-} in
keys) keys "$2" ;;
authority) authority "$2" ;;
check) check "$2" "$3" "$4" ;;
stop) stop "$2" ;;
*)
    echo "usage: tests/scripts/signing.sh keys KEYS | authority KEYS | check KEYS UNSIGNED SIGNED | stop KEYS" >&2
    exit 2
    ;;
esac
