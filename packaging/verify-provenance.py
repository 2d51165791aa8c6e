#!/usr/bin/env python3
"""Checks a release's provenance offline, as docs/publishing.md does by
hand, with Python's standard library and Debian's own verifiers:
  packaging/verify-provenance.py [--minisign KEY.pub] [--openpgp KEY.asc]
                                 split_image-VERSION.intoto.jsonl [FOLDER]
The envelope's statement must be an in-toto Statement v1 with the SLSA
v1.0 provenance predicate; with a key given, the envelope's signature by
it must verify over DSSE's pre-authentication encoding (minisign, gpgv);
and every file of FOLDER (the envelope's own by default) that SHA256SUMS
lists must be a subject, with the sha256 the statement gives."""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

STATEMENT = "https://in-toto.io/Statement/v1"
PROVENANCE = "https://slsa.dev/provenance/v1"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
HEX64 = re.compile(r"[0-9a-f]{64}")


def fail(message):
    print(f"verify-provenance: {message}", file=sys.stderr)
    sys.exit(1)


def pae(payload_type, payload):
    head = f"DSSEv1 {len(payload_type.encode())} {payload_type} {len(payload)} ".encode()
    return head + payload


def dearmor(key):
    if not key.lstrip().startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----"):
        return key
    lines = key.decode("ascii").strip().splitlines()
    body = lines[lines.index("") + 1:lines.index("-----END PGP PUBLIC KEY BLOCK-----")]
    # The last line but the end is the checksum, "=" and four characters.
    return base64.b64decode("".join(line for line in body if not line.startswith("=")), validate=True)


def check_shape(statement):
    faults = []
    if statement.get("_type") != STATEMENT:
        faults.append(f"_type is not {STATEMENT}")
    if statement.get("predicateType") != PROVENANCE:
        faults.append(f"predicateType is not {PROVENANCE}")
    subjects = statement.get("subject")
    if not isinstance(subjects, list) or not subjects:
        faults.append("no subjects")
        subjects = []
    for subject in subjects:
        if not isinstance(subject.get("name"), str) or not HEX64.fullmatch(subject.get("digest", {}).get("sha256", "")):
            faults.append(f"a subject with no name or sha256: {subject}")
    predicate = statement.get("predicate", {})
    definition = predicate.get("buildDefinition", {})
    if not re.match(r"^[a-z][a-z0-9+.-]*:", str(definition.get("buildType", ""))):
        faults.append("buildDefinition.buildType is not a URI")
    if not isinstance(definition.get("externalParameters"), dict):
        faults.append("buildDefinition.externalParameters is not an object")
    for dependency in definition.get("resolvedDependencies", []):
        if not isinstance(dependency, dict) or not ({"uri", "digest", "content"} & dependency.keys()):
            faults.append(f"a resolved dependency with no uri, digest or content: {dependency}")
        for algorithm, value in dependency.get("digest", {}).items():
            if not isinstance(value, str) or not re.fullmatch(r"[0-9a-f]+", value):
                faults.append(f"a digest that is not lower-case hex: {algorithm} {value}")
    if not re.match(r"^[a-z][a-z0-9+.-]*:", str(predicate.get("runDetails", {}).get("builder", {}).get("id", ""))):
        faults.append("runDetails.builder.id is not a URI")
    for fault in faults:
        print(f"verify-provenance: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    return subjects


def verify(tool, envelope, keyid, signed):
    sigs = [s["sig"] for s in envelope.get("signatures", []) if s.get("keyid") == keyid]
    if not sigs:
        fail(f"the envelope holds no {keyid} signature")
    with tempfile.TemporaryDirectory() as work:
        message = os.path.join(work, "pae")
        signature = os.path.join(work, "pae.sig")
        with open(message, "wb") as f:
            f.write(signed)
        with open(signature, "wb") as f:
            f.write(base64.b64decode(sigs[0], validate=True))
        result = subprocess.run(tool(message, signature), capture_output=True, text=True)
    if result.returncode != 0:
        said = (result.stderr.strip() or result.stdout.strip()).replace("\n", "; ")
        fail(f"the {keyid} signature does not verify{': ' + said if said else ''}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minisign", help="the release's minisign public key")
    parser.add_argument("--openpgp", help="the release's GPG public key, armoured (.asc) or not")
    parser.add_argument("envelope")
    parser.add_argument("folder", nargs="?")
    args = parser.parse_args()
    folder = args.folder or os.path.dirname(os.path.abspath(args.envelope))

    with open(args.envelope, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    if len(lines) != 1:
        fail(f"{args.envelope}: {len(lines)} envelopes, not one")
    envelope = json.loads(lines[0])
    if envelope.get("payloadType") != PAYLOAD_TYPE:
        fail(f"the payload is not {PAYLOAD_TYPE}")
    payload = base64.b64decode(envelope.get("payload", ""), validate=True)
    signed = pae(PAYLOAD_TYPE, payload)
    said = []
    if args.minisign:
        key = os.path.abspath(args.minisign)
        verify(lambda m, s: ["minisign", "-V", "-q", "-m", m, "-x", s, "-p", key], envelope, "minisign", signed)
        said.append("minisign")
    if args.openpgp:
        with tempfile.TemporaryDirectory() as keys:
            # gpgv reads a binary keyring, holding this key alone.
            keyring = os.path.join(keys, "key.gpg")
            with open(args.openpgp, "rb") as f, open(keyring, "wb") as out:
                out.write(dearmor(f.read()))
            verify(lambda m, s: ["gpgv", "--keyring", keyring, s, m], envelope, "openpgp", signed)
        said.append("OpenPGP")

    subjects = check_shape(json.loads(payload))
    digests = {s["name"]: s["digest"]["sha256"] for s in subjects}
    for name, digest in sorted(digests.items()):
        if os.path.basename(name) != name:
            fail(f"a subject outside the folder: {name}")
        try:
            with open(os.path.join(folder, name), "rb") as f:
                actual = hashlib.file_digest(f, "sha256").hexdigest()
        except OSError as error:
            fail(f"{name}: {error.strerror}")
        if actual != digest:
            fail(f"{name}: sha256 {actual}, not the {digest} the provenance names")
    sums = os.path.join(folder, "SHA256SUMS")
    if os.path.exists(sums):
        with open(sums, encoding="utf-8") as f:
            listed = {line.split("  ", 1)[1] for line in f.read().splitlines() if line}
        if listed != digests.keys():
            fail(f"SHA256SUMS and the subjects differ: {sorted(listed ^ digests.keys())}")
    print(f"verify-provenance: {len(digests)} subjects verified"
          + (f", signed ({', '.join(said)})" if said else ", no signature checked"))


main()
