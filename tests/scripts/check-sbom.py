#!/usr/bin/python3
"""Checks the bills of materials of a release, offline.

    check-sbom.py [--builds BUILD_DIR] SCHEMA_DIR PACKAGE.cdx.json...

Each must validate against the CycloneDX 1.6 JSON schema in SCHEMA_DIR (the
files bom-1.6, spdx and jsf-0.82 that @cyclonedx/cyclonedx-library ships),
name only SPDX licences and exceptions (or LicenseRef- ones of its own),
and record the SHA-256 and SHA-512 of the package beside it and of the
program in that package. The tool has a purl, every component a supplier,
and every library from Debian a purl of its Debian source package in
Debian 12 (a cross package's: of the source it carries), which dpkg
confirms. What the bill says the program needs from the system must be
what the program imports (objdump -p: its DLLs, or the shared libraries it
needs), a C library the system provides must be asked for at the newest
version the program needs, and a C library built in must be the one whose
banner the program holds. With --builds, the link map that each package's
build wrote (BUILD_DIR/<workflow>/split_image.map) must agree with the
bill: every object and archive member the linker took in belongs to a
library the bill lists as built in, from the Debian package it names, and
the bill lists nothing the linker did not take. Every fault is told; the
exit status is 1 if there was one.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import warnings

import jsonschema

# The checks run from a source tree, which they leave as it was: no
# compiled copy of their module is written beside it.
sys.dont_write_bytecode = True
from sbom_inputs import debian_owner, hashes_of, link_inputs, program_imports, unpack  # noqa: E402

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


def license_ids(component):
    """The SPDX ids in a component's licences; LicenseRef- ones are left out."""
    for entry in component.get("licenses", []):
        if "license" in entry and "id" in entry["license"]:
            yield entry["license"]["id"]
        elif "expression" in entry:
            for token in re.split(r"[\s()]+", entry["expression"]):
                if token in ("AND", "OR", "WITH") or re.fullmatch(r"LicenseRef-[A-Za-z0-9.-]+", token):
                    continue
                if token:
                    yield token


def property_of(component, name):
    for p in component.get("properties", []):
        if p.get("name") == name:
            return p.get("value")
    return None


def check_purls(bom, faults):
    subject = bom["metadata"]["component"]
    if not subject.get("purl", "").startswith("pkg:"):
        faults.append(f"{subject.get('name')}: the tool has no purl")
    for component in [subject] + bom.get("components", []):
        if not component.get("supplier", {}).get("name"):
            faults.append(f"{component.get('name')}: no supplier")
        for contact in component.get("authors", []) + bom["metadata"].get("authors", []):
            if contact.get("email", "").endswith(".invalid"):
                faults.append(f"{component.get('name')}: {contact['email']}: an address that reaches no one")
    for component in bom.get("components", []):
        package = property_of(component, "split_image:debian-package")
        if component.get("type") != "library" or package is None:
            continue
        name = component.get("name")
        source = property_of(component, "split_image:debian-source") or ""
        purl = component.get("purl", "")
        m = re.fullmatch(r"pkg:deb/debian/([^@]+)@([^?]+)\?distro=debian-12", purl)
        if not m:
            faults.append(f"{name}: purl {purl!r} is not one of a Debian 12 source package")
            continue
        purl_name, purl_version = m.group(1), m.group(2).replace("%2B", "+").replace("%3A", ":")
        binary, _, binary_version = package.partition(" ")
        installed = subprocess.run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", binary],
                                   capture_output=True, text=True).stdout
        if installed != source:
            faults.append(f"{name}: its bill says {binary} is built from {source!r}, dpkg says {installed!r}")
        source_name, _, source_version = source.partition(" ")
        if (purl_name, purl_version) == (source_name, source_version):
            continue
        # A cross package is built from a bundle of the sources it carries,
        # at the binary package's version without its "crossN".
        bundle = re.fullmatch(r"(cross-toolchain-base|gcc-[0-9]+-cross)(-ports)?", source_name)
        if not bundle or purl_version != re.sub(r"cross[0-9]+$", "", binary_version):
            faults.append(f"{name}: purl {purl} is not of {source}, the source of {binary}")


def check_imports(bom, kind, imports, faults):
    system = [c for c in bom.get("components", []) if property_of(c, "split_image:provided") == "system"]
    if kind == "pe":
        named = sorted(c.get("name", "").lower() for c in system)
        if named != imports:
            faults.append(f"the system provides {named} by the bill; the program imports {imports}")
        return
    wanted = sorted(n for c in system for n in (property_of(c, "split_image:needed") or c.get("name", "")).split())
    if wanted != imports:
        faults.append(f"the system provides {wanted} by the bill; the program needs {imports}")


def check_link_map(bom, map_path, faults):
    inputs = link_inputs(map_path)
    built_in = [c for c in bom.get("components", []) if property_of(c, "split_image:provided") == "built-in"]
    claims = {}
    for component in built_in:
        for item in (property_of(component, "split_image:linked-from") or "").split():
            claims.setdefault(item, []).append(component)
    used = set()
    mismatched = set()
    for item in sorted(inputs):
        file = re.sub(r"\(.*\)$", "", item)
        owners = claims.get(item) or claims.get(file)
        if not owners:
            faults.append(f"{item}: in the program by its link map, in no library of its bill")
            continue
        used.add(item if item in claims else file)
        package = debian_owner(file)
        for component in owners:
            if property_of(component, "split_image:debian-package") != package and (component["name"], file) not in mismatched:
                mismatched.add((component["name"], file))
                faults.append(f"{component.get('name')}: from {property_of(component, 'split_image:debian-package')}"
                              f" by its bill, but {file} is of {package}")
    for item in sorted(set(claims) - used):
        faults.append(f"{item}: in the bill, and the linker took nothing of it")
    # The libraries a reader looks for by name.
    names = {c.get("name"): c for c in built_in}
    if any(re.search(r"libmingwex\.a\([^)]*-(gdtoa|dmisc|gmisc)\.o\)$", i) for i in inputs):
        if "dtoa" not in set(license_ids(names.get("gdtoa", {}))):
            faults.append("gdtoa: in the program, and not in its bill under its licence, dtoa")
    if any(re.search(r"/(crtbegin[ST]?|crtend[S]?)\.o$|/libgcc(_eh)?\.a\(", i) for i in inputs):
        if "libgcc" not in names:
            faults.append("libgcc: its start files or helpers are in the program, and not in its bill")
    if any(re.search(r"/liburing\.a\(", i) for i in inputs):
        if "MIT" not in set(license_ids(names.get("liburing", {}))):
            faults.append("liburing: in the program, and not in its bill under its licence, MIT")


def find_link_map(builds, package):
    for workflow in sorted(os.listdir(builds)):
        if os.path.isfile(os.path.join(builds, workflow, "packages", package)):
            map_path = os.path.join(builds, workflow, "split_image.map")
            return map_path if os.path.isfile(map_path) else None
    return None


def check(path, validator, spdx_ids, builds=None):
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
        kind, imports = program_imports(inside)

    check_purls(bom, faults)
    check_imports(bom, kind, imports, faults)
    if builds is not None:
        map_path = find_link_map(builds, os.path.basename(package))
        if map_path is None:
            faults.append(f"{os.path.basename(package)}: no build in {builds} made it, or its link map is gone")
        else:
            check_link_map(bom, map_path, faults)

    for library in components:
        if library.get("name") != "glibc":
            continue
        provided = property_of(library, "split_image:provided")
        linked = (property_of(library, "split_image:linked-from") or "").split()
        if provided == "built-in" and not any(f.endswith("/libc.a") for f in linked):
            continue  # the start files of a program that loads the system's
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
    args = sys.argv[1:]
    builds = None
    if args[:1] == ["--builds"] and len(args) > 1:
        builds = args[1]
        args = args[2:]
    if len(args) < 2:
        sys.exit(f"usage: {PROG} [--builds BUILD_DIR] SCHEMA_DIR PACKAGE.cdx.json...")
    validator, spdx_ids = schema_validator(args[0])
    status = 0
    for path in args[1:]:
        try:
            faults = check(path, validator, spdx_ids, builds)
        except (OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
            faults = [str(e)]
        for fault in faults:
            print(f"{PROG}: {path}: {fault}", file=sys.stderr)
        status |= bool(faults)
        if not faults:
            print(f"{path}: valid; hashes, purls, imports, C library{' and link map' if builds else ''} as recorded")
    return status


if __name__ == "__main__":
    sys.exit(main())
