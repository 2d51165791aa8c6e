#!/usr/bin/env bash
# CI's stage release-checks: what the release in dist/ holds, as a user
# and a packager would check it: the docs against each package,
# SHA256SUMS, the repositories, the provenance, the build record, the
# bills of materials (and broken ones refused), the notices, the C library
# in each static program, and every file's licence data (REUSE). Needs the
# stages build and release.
#   bash .ci/stages/release-checks.sh
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"
needs_release
ci_start "$@"
export SPLIT_IMAGE_ADDRESS=$project_address

echo "== the docs: each package holds what they say it holds"
tests/scripts/check-docs.sh dist

echo "== SHA256SUMS: every package, nothing else, and each one matches"
[ "$(cut -d' ' -f3- dist/SHA256SUMS)" = "$(cd dist && ls | LC_ALL=C sort | grep -vx "SHA256SUMS\|$provenance\|apt\|rpm")" ]
(cd dist && sha256sum --check --strict SHA256SUMS)

echo "== the repositories: the .debs in apt's pool, a Packages for each architecture, the RPMs in dnf's"
for arch in amd64 arm64 armhf riscv64; do
    grep -qx "Filename: pool/main/s/split-image/split-image_${version}_$arch.deb" \
        "dist/apt/dists/stable/main/binary-$arch/Packages"
    cmp "dist/split-image_${version}_$arch.deb" "dist/apt/pool/main/s/split-image/split-image_${version}_$arch.deb"
done
[ ! -e dist/apt/dists/stable/InRelease ] && [ ! -e dist/rpm/repodata/repomd.xml.asc ]
for package in dist/*.rpm; do
    cmp "$package" "dist/rpm/${package#dist/}"
done

echo "== the provenance: every file of SHA256SUMS a subject with its digest, the commit, no signature yet"
packaging/verify-provenance.py "dist/$provenance"
jq -r .payload "dist/$provenance" | base64 -d >"$scratch/statement.json"
[ "$(jq -r '.predicate.buildDefinition.externalParameters.source.digest.gitCommit' "$scratch/statement.json")" \
    = "$(git rev-parse HEAD)" ]
[ "$(jq -r '.predicate.buildDefinition.externalParameters.source.uri' "$scratch/statement.json")" \
    = "git+$SPLIT_IMAGE_ADDRESS" ]
# Every package of the build record, with the digest apt's lists give its .deb.
[ "$(jq -r '.predicate.buildDefinition.resolvedDependencies[1:][].uri' "$scratch/statement.json" | wc -l)" \
    = "$(awk 'NR > 5 && NF == 3' "dist/$record" | wc -l)" ]
with_digest=$(jq '[.predicate.buildDefinition.resolvedDependencies[] | select(.digest.sha256)] | length' \
    "$scratch/statement.json")
echo "$with_digest of the build record's packages with the sha256 of their .deb"
((with_digest > 0))

echo "== the build record: the commit, and the packages that built and tested the release, each at its version"
cat "dist/$record"
head -1 "dist/$record" | grep -x "split_image $version, built from commit $(git rev-parse HEAD)"
for package in cmake g++-12 binutils g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32 libc6-dev:amd64 \
    libc6-dev:arm64 libc6-dev:armhf libc6-dev-riscv64-cross g++-12-aarch64-linux-gnu g++-12-arm-linux-gnueabihf \
    g++-12-riscv64-linux-gnu wine64 wine32:i386 qemu-user rpm dpkg-dev libgtest-dev strace libarchive13 \
    zlib1g:amd64 liblzma5:amd64 librpm9 librpmio9; do
    grep -q "^$(dpkg-query -W -f='${Package}:${Architecture} ${Version}' "$package" | sed 's/:all / /') " "dist/$record" \
        || { echo "the build record leaves out $package" >&2; exit 1; }
done

echo "== bills of materials: one per package, valid CycloneDX 1.6, hashes and C library as recorded"
# The schema files as CycloneDX publishes them, at a fixed version; checked
# offline from here on.
npm install --prefix "$scratch/npm" --no-audit --no-fund --ignore-scripts @cyclonedx/cyclonedx-library@10.5.1
schemas=$scratch/npm/node_modules/@cyclonedx/cyclonedx-library/res/schema
[ "$(ls dist | grep -v '\.cdx\.json$' | grep -vx "SHA256SUMS\|$record\|$source_archive\|$provenance\|apt\|rpm" | sed 's/$/.cdx.json/' \
    | LC_ALL=C sort)" \
    = "$(ls dist | grep '\.cdx\.json$' | LC_ALL=C sort)" ]
# Against the link maps the release's builds wrote, too.
/usr/bin/python3 tests/scripts/check-sbom.py --builds build "$schemas" dist/*.cdx.json
# The .exes carry GCC's stack protector and fortified calls (libssp), and
# import msvcrt.dll, which Windows provides.
for cpu in x86_64 i686; do
    /usr/bin/python3 -c 'import json, sys
names = {c["name"]: c for c in json.load(open(sys.argv[1]))["components"]}
assert "libssp" in names and "gdtoa" in names, sorted(names)
assert [p["value"] for p in names["msvcrt.dll"]["properties"] if p["name"] == "split_image:provided"] == ["system"]' \
        "dist/split_image-${version}-windows-$cpu.zip.cdx.json"
done
# Broken copies, each beside a copy of its package, in a folder of its own
# under the package's own name (the link map is found by it): a licence
# that SPDX does not know, as an id and inside an expression; a hash one
# digit off, of the package and of the program; a library left out that
# the link map or the imports show; liburing under another licence than
# its own; a purl of a binary package; no supplier; no purl for the tool.
mkdir "$scratch/broken"
bad_sbom() {  # name, package, Python statement changing the bill b
    local package=$2
    mkdir "$scratch/broken/$1"
    cp "dist/$package" "$scratch/broken/$1/"
    /usr/bin/python3 -c 'import json, sys
b = json.load(open(sys.argv[1]))
component = {c["name"]: c for c in b["components"]}
exec(sys.argv[3])
json.dump(b, open(sys.argv[2], "w"), indent=2)' "dist/$package.cdx.json" "$scratch/broken/$1/$package.cdx.json" "$3"
    if /usr/bin/python3 tests/scripts/check-sbom.py --builds build "$schemas" "$scratch/broken/$1/$package.cdx.json"; then
        echo "check-sbom.py took a bill with $1" >&2
        exit 1
    fi
}
tarball_arm=split_image-${version}-linux-aarch64.tar.gz
zip64=split_image-${version}-windows-x86_64.zip
bad_sbom bad-licence-id "$tarball_arm" 'b["metadata"]["component"]["licenses"] = [{"license": {"id": "MIT-or-sooner"}}]'
bad_sbom bad-licence-expression "$tarball_arm" \
    'component["glibc"]["licenses"][0]["expression"] = component["glibc"]["licenses"][0]["expression"].replace("LGPL-2.1-or-later", "LGPL-2.1-or-sooner")'
bad_sbom bad-licence-exception "$tarball_arm" \
    'component["libgcc"]["licenses"][0]["expression"] = component["libgcc"]["licenses"][0]["expression"].replace("GCC-exception-3.1", "GCC-exception-9.9")'
bad_sbom bad-package-hash "$tarball_arm" \
    'h = b["metadata"]["component"]["hashes"][1]; h["content"] = ("1" if h["content"][0] == "0" else "0") + h["content"][1:]'
bad_sbom bad-program-hash "$tarball_arm" \
    'h = [c for c in b["components"] if c["type"] == "file"][0]["hashes"][0]; h["content"] = ("1" if h["content"][0] == "0" else "0") + h["content"][1:]'
bad_sbom no-libgcc "$tarball_arm" 'b["components"].remove(component["libgcc"])'
bad_sbom no-gdtoa "$zip64" 'b["components"].remove(component["gdtoa"])'
bad_sbom no-liburing "$tarball_arm" 'b["components"].remove(component["liburing"])'
bad_sbom liburing-not-mit "$tarball_arm" 'component["liburing"]["licenses"] = [{"license": {"id": "ISC"}}]'
bad_sbom no-msvcrt "$zip64" 'b["components"].remove(component["msvcrt.dll"])'
bad_sbom binary-purl "$tarball_arm" 'component["glibc"]["purl"] = component["glibc"]["purl"].replace("/glibc@", "/libc6-dev@")'
bad_sbom no-supplier "$zip64" 'del component["mingw-w64-runtime"]["supplier"]'
bad_sbom no-tool-purl "$zip64" 'del b["metadata"]["component"]["purl"]'

echo "== the notices in the tarballs and zips: the Debian copyright files and licence texts, and where the source is"
for package in dist/*.tar.gz dist/*.zip; do
    # The source archive holds the source, not a program.
    [ "$package" != "dist/$source_archive" ] || continue
    name=${package##*/}
    folder=${name%.tar.gz}
    folder=${folder%.zip}
    mkdir "$scratch/notices-$folder"
    (cd "$scratch/notices-$folder" && cmake -E tar xf "$top/$package")
    /usr/bin/python3 - "$scratch/notices-$folder/$folder/licenses" "$package.cdx.json" "$(git rev-parse HEAD)" <<'EOF'
import json, os, sys
folder, bill, commit = sys.argv[1:]
windows = bill.endswith(".zip.cdx.json")
suffix = ".txt" if windows else ""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def shipped(data):  # as a Windows user gets it: with Windows line ends
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") if windows else data


def prop(component, name):
    return next((p["value"] for p in component.get("properties", []) if p["name"] == name), None)


built_in = [c for c in json.load(open(bill))["components"] if prop(c, "split_image:provided") == "built-in"]
assert built_in, bill
sources = read(os.path.join(folder, "SOURCES" + suffix)).decode()
assert f"\ncommit {commit} of its source." in sources.replace("\r\n", "\n"), "SOURCES names another commit"
expected = {"SOURCES" + suffix}
for component in built_in:
    package = prop(component, "split_image:debian-package").split(" ")[0].split(":")[0]
    notice = "copyright-" + package + suffix
    expected.add(notice)
    assert read(os.path.join(folder, notice)) == shipped(read(f"/usr/share/doc/{package}/copyright")), notice
    texts = {"LGPL-2.1-or-later": "LGPL-2.1", "GPL-3.0-or-later": "GPL-3"}
    for licence, text in texts.items():
        if licence in component["licenses"][0].get("expression", ""):
            expected.add(text + suffix)
            assert read(os.path.join(folder, text + suffix)) == shipped(read(f"/usr/share/common-licenses/{text}")), text
    if component["name"] == "gdtoa":
        assert b"Files: mingw-w64-crt/gdtoa/*" in read(os.path.join(folder, notice)), "no gdtoa notice"
    source, version = prop(component, "split_image:debian-source").split(" ")
    assert f"apt-get source {source}={version}" in sources, f"SOURCES tells not where {source} {version} is"
if any(c["name"] == "glibc" for c in built_in):
    assert "Using another build of glibc" in sources, "SOURCES tells not how to relink"
assert set(os.listdir(folder)) == expected, sorted(set(os.listdir(folder)) ^ expected)
print(f"{bill}: notices of {', '.join(c['name'] for c in built_in)}")
EOF
done

echo "== the notices in the .debs and RPMs: liburing's wherever its bill says the program holds it"
/usr/bin/python3 - "$scratch/package-notices" dist/*.deb dist/*.rpm <<'EOF'
import json, os, re, subprocess, sys
scratch, packages = sys.argv[1], sys.argv[2:]
debian = open("/usr/share/doc/liburing-dev/copyright", "rb").read()
# Who holds the copyright of liburing's own code, as Debian's notice says.
holders = re.search(r"^Files:\n \*\nCopyright:\n((?: .*\n)+)", debian.decode(), re.M).group(1)
holders = [line.strip() for line in holders.splitlines()]
for package in packages:
    bill = json.load(open(package + ".cdx.json"))
    built_in = {c["name"] for c in bill["components"]
                if {"name": "split_image:provided", "value": "built-in"} in c.get("properties", [])}
    into = os.path.join(scratch, os.path.basename(package))
    os.makedirs(into)
    if package.endswith(".deb"):
        subprocess.run(["dpkg-deb", "-x", package, into], check=True)
        arch = subprocess.run(["dpkg-deb", "-f", package, "Architecture"], check=True,
                              capture_output=True, text=True).stdout.strip()
        # One copyright file for every architecture, which says that
        # riscv64's program alone holds no liburing.
        assert ("liburing" in built_in) == (arch != "riscv64"), (package, sorted(built_in))
        text = open(os.path.join(into, "usr/share/doc/split-image/copyright"), encoding="utf-8").read()
        assert "On every architecture but riscv64, it also holds liburing" in text, package
        for holder in holders:
            assert holder in text, (package, holder)
    else:
        rpm2cpio = subprocess.Popen(["rpm2cpio", package], stdout=subprocess.PIPE)
        subprocess.run(["cpio", "-idm", "--quiet"], stdin=rpm2cpio.stdout, cwd=into, check=True)
        assert rpm2cpio.wait() == 0, package
        notice = os.path.join(into, "usr/share/licenses/split-image/copyright-liburing-dev")
        assert os.path.exists(notice) == ("liburing" in built_in), (package, sorted(built_in))
        if os.path.exists(notice):
            assert open(notice, "rb").read() == debian, package
    print(f"{package}: {'liburing built in, its notice carried' if 'liburing' in built_in else 'no liburing'}")
EOF

echo "== the C library in each static program: the one its bill names, and Debian's own where there is one"
# The CPU as the tarball names it, and the package of the C library the
# program is linked with.
for target in "x86_64 libc6-dev:amd64" "aarch64 libc6-dev:arm64" "armv7 libc6-dev:armhf" \
    "riscv64 libc6-dev-riscv64-cross"; do
    read -r cpu libc_package <<<"$target"
    folder=split_image-${version}-linux-${cpu}
    held=$(tar -xzOf "dist/$folder.tar.gz" "$folder/split_image" \
        | grep -ao 'GNU C Library (Debian GLIBC [^)]*)' | sed 's/.*GLIBC \(.*\))/\1/')
    recorded=$(/usr/bin/python3 -c 'import json, sys
print(*[c["version"] for c in json.load(open(sys.argv[1]))["components"] if c["name"] == "glibc"])' \
        "dist/$folder.tar.gz.cdx.json")
    installed=$(dpkg-query -W -f='${Version}' "$libc_package" | sed 's/cross[0-9]*$//')
    echo "$cpu: holds $held, its bill names $recorded, $libc_package is $installed"
    [ -n "$held" ] && [ "$held" = "$recorded" ] && [ "$held" = "$installed" ]
done
[ "$(dpkg-query -W -f='${Version}' libc6-dev:arm64)" = "$(dpkg-query -W -f='${Version}' libc6-dev:amd64)" ]
[ "$(dpkg-query -W -f='${Version}' libc6-dev:armhf)" = "$(dpkg-query -W -f='${Version}' libc6-dev:amd64)" ]

echo "== licence and copyright of every file (REUSE)"
reuse lint
