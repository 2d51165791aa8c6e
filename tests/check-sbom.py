#!/usr/bin/python3
"""Checks the bills of materials of a release, offline.

    check-sbom.py SCHEMA_DIR PACKAGE.cdx.json...

Each must validate against the CycloneDX 1.6 JSON schema in SCHEMA_DIR (the
files bom-1.6, spdx and jsf-0.82 that @cyclonedx/cyclonedx-library ships),
name only SPDX licences and exceptions, and record the SHA-256 and SHA-512
of the package beside it and of the program in that package. A C library
built into the program must be the one whose banner the program holds; one
the system provides must be asked for at the newest version the program
needs. Every fault is told; the exit status is 1 if there was one.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import warnings
import zipfile

import jsonschema

PROG = "check-sbom"


def schema_validator(folder):
    store = {}
    main = None
    for name in os.listdir(folder):
        if not name.endswith(".schema.json"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            document = json.load(f)
        # The files refer to each other by name, with or without the
        # ".SNAPSHOT" of the library's copies.
        for alias in {name, name.replace(".SNAPSHOT", "")}:
            store["http://cyclonedx.org/schema/" + alias] = document
        if name.replace(".SNAPSHOT", "") == "bom-1.6.schema.json":
            main = document
        store[document.get("$id", name)] = document
    if main is None:
        sys.exit(f"{PROG}: {folder}: no bom-1.6.schema.json")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(main, store=store)
        validator = jsonschema.Draft7Validator(main, resolver=resolver)
    spdx = store["http://cyclonedx.org/schema/spdx.schema.json"]
    return validator, set(spdx["enum"])


def hashes_of(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"SHA-256": hashlib.sha256(data).hexdigest(), "SHA-512": hashlib.sha512(data).hexdigest()}


def unpack(package, into):
    if package.endswith(".deb"):
        subprocess.run(["dpkg-deb", "-x", package, into], check=True)
    elif package.endswith(".rpm"):
        rpm2cpio = subprocess.Popen(["rpm2cpio", package], stdout=subprocess.PIPE)
        subprocess.run(["cpio", "-idm", "--quiet"], stdin=rpm2cpio.stdout, cwd=into, check=True)
        if rpm2cpio.wait() != 0:
            raise OSError(f"rpm2cpio {package} failed")
    elif package.endswith(".zip"):
        with zipfile.ZipFile(package) as z:
            z.extractall(into)
    else:
        with tarfile.open(package) as t:
            if hasattr(tarfile, "data_filter"):
                t.extractall(into, filter="data")
            else:
                t.extractall(into)


def license_ids(component):
    for entry in component.get("licenses", []):
        if "license" in entry and "id" in entry["license"]:
            yield entry["license"]["id"]
        elif "expression" in entry:
            for token in re.split(r"[\s()]+", entry["expression"]):
                if token and token not in ("AND", "OR", "WITH"):
                    yield token


def property_of(component, name):
    for p in component.get("properties", []):
        if p.get("name") == name:
            return p.get("value")
    return None


def check(path, validator, spdx_ids):
    faults = []
    with open(path, encoding="utf-8") as f:
        bom = json.load(f)
    for error in validator.iter_errors(bom):
        where = "/".join(str(p) for p in error.absolute_path)
        faults.append(f"not CycloneDX 1.6 at /{where}: {error.message[:200]}")
    if faults:
        return faults

    subject = bom["metadata"]["component"]
    components = bom.get("components", [])
    for component in [subject] + components:
        for lid in license_ids(component):
            if lid not in spdx_ids:
                faults.append(f"{component.get('name')}: {lid}: not an SPDX licence or exception")

    package = path[: -len(".cdx.json")]
    if not os.path.isfile(package):
        return faults + [f"{package}: no such package beside it"]

    def same_hashes(what, recorded, actual):
        algs = {h["alg"]: h["content"] for h in recorded}
        for alg in ("SHA-256", "SHA-512"):
            if algs.get(alg) != actual[alg]:
                faults.append(f"{what}: recorded {alg} is not the file's")

    same_hashes(os.path.basename(package), subject.get("hashes", []), hashes_of(package))
    programs = [c for c in components if c.get("type") == "file"]
    if len(programs) != 1:
        return faults + [f"{len(programs)} programs recorded where the package holds one"]
    program = programs[0]
    with tempfile.TemporaryDirectory() as into:
        unpack(package, into)
        inside = os.path.join(into, program["name"])
        if not os.path.isfile(inside):
            return faults + [f"{program['name']}: not in {os.path.basename(package)}"]
        same_hashes(program["name"], program.get("hashes", []), hashes_of(inside))
        with open(inside, "rb") as f:
            code = f.read()

    for library in components:
        if library.get("name") != "glibc":
            continue
        provided = property_of(library, "split_image:provided")
        if provided == "built-in":
            banner = re.search(rb"GNU C Library \(Debian GLIBC ([^)]+)\)", code)
            held = banner.group(1).decode() if banner else None
            if held != library.get("version"):
                faults.append(f"glibc: recorded {library.get('version')}, the program holds {held}")
        elif provided == "system":
            needs = sorted({m.decode() for m in re.findall(rb"GLIBC_(2\.[0-9]+)\0", code)},
                           key=lambda v: [int(n) for n in v.split(".")])
            wanted = property_of(library, "split_image:requires") or ""
            if not needs or not wanted.endswith(">= " + needs[-1]):
                faults.append(f"glibc: asks for \"{wanted}\", the program needs GLIBC_{needs[-1] if needs else '?'}")
        else:
            faults.append("glibc: neither built in nor provided by the system")
    return faults


def main():
    if len(sys.argv) < 3:
        sys.exit(f"usage: {PROG} SCHEMA_DIR PACKAGE.cdx.json...")
    validator, spdx_ids = schema_validator(sys.argv[1])
    status = 0
    for path in sys.argv[2:]:
        try:
            faults = check(path, validator, spdx_ids)
        except (OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
            faults = [str(e)]
        for fault in faults:
            print(f"{PROG}: {path}: {fault}", file=sys.stderr)
        status |= bool(faults)
        if not faults:
            print(f"{path}: valid, hashes and C library as recorded")
    return status


if __name__ == "__main__":
    sys.exit(main())
