"""What check-sbom.py holds a bill to, read from the files themselves: a
file's hashes, a package's contents, what a program imports, what its link
map says the linker took in, and which Debian package installed a file.
"""
import hashlib
import os
import re
import subprocess
import tarfile
import zipfile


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


def program_imports(path):
    """What a program asks of the system, as objdump -p tells: the DLLs a
    PE program imports, lower-cased, or the shared libraries an ELF one
    needs."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:2] == b"MZ":
        at = int.from_bytes(head[0x3C:0x40], "little")
        machine = int.from_bytes(head[at + 4:at + 6], "little")
        objdump = {0x8664: "x86_64-w64-mingw32-objdump", 0x14C: "i686-w64-mingw32-objdump"}[machine]
        text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
        return "pe", sorted(m.lower() for m in re.findall(r"DLL Name: (\S+)", text))
    # objdump reads the dynamic section of an ELF file of any machine.
    text = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    return "elf", sorted(re.findall(r"^\s*NEEDED\s+(\S+)", text, re.M))


def link_inputs(map_path):
    """What the link map says the linker took in, beside the program's own
    objects: the objects it loaded and the archive members it took, with
    real paths, as "path" and "path(member)"."""
    inputs = set()
    members = False
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line == "Archive member included to satisfy reference by file (symbol)":
                members = True
                continue
            if re.match(r"[A-Z][a-z]+ ", line):
                members = False
            m = re.match(r"(/[^ ()]+\.a)\(([^)]+)\)", line) if members else None
            if m:
                inputs.add(f"{os.path.realpath(m.group(1))}({m.group(2)})")
                continue
            m = re.fullmatch(r"LOAD (/\S+\.o(bj)?)", line)
            if m:
                inputs.add(os.path.realpath(m.group(1)))
    return inputs


_owners = {}


def debian_owner(path):
    """The Debian binary package (name:arch, or name for "all") that
    installed a file, by dpkg, with its version."""
    if path not in _owners:
        owner = None
        for candidate in (path, re.sub(r"^/usr/lib/", "/lib/", path)):
            found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
            for line in found.stdout.splitlines():
                if line.endswith(": " + candidate) and not line.startswith("diversion "):
                    owner = line[: -len(": " + candidate)].split(",")[0]
                    break
            if owner:
                break
        label = None
        if owner:
            label = subprocess.run(["dpkg-query", "-W", "-f=${Package}:${Architecture} ${Version}", owner],
                                   check=True, capture_output=True, text=True).stdout
            label = label.replace(":all ", " ", 1)
        _owners[path] = label
    return _owners[path]
