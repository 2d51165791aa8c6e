#!/usr/bin/env bash
# CI's stage packages: the packages of this machine as a user installs
# them: each .deb through lintian, the amd64 one installed, run and
# tested, then removed; the RPMs through rpmlint, the x86_64 one installed
# into an empty root and tested by docs/releasing.md's lines; the tarball's
# static program tested, run in an empty root and installed by the
# README's lines; the zips' .exes, their headers and manifests checked,
# tested under Wine side by side (the 32-bit one in a 32-bit prefix).
# Needs the stages build and release. Its parts, in turn, which CI
# interleaves with the stage emulated's.
#   bash .ci/stages/packages.sh [deb | rpm | tarball | zips]...
source "$(dirname "$0")/../lib.sh"
source "$top/.ci/dist.sh"
needs_release
needs build/tests/split_image_tests "the suite built" build
ci_start "$@"

# The manifest: resource type 24 (RT_MANIFEST) under id 1, where Windows
# looks for it, holding the source's bytes, which are well-formed XML.
check_manifest() {  # exe, the MinGW-w64 tools' prefix
    local exe=$1 mingw=$2
    local manifest_leaf manifest_rva manifest_size image_base rsrc_vma rsrc_offset
    manifest_leaf=$("$mingw-objdump" -p "$exe" | awk '
        /Entry: ID: 0x000018,/ { type = 1; next }
        type && /Entry: ID:/ && !named { if ($0 !~ /ID: 0x000001,/) exit; named = 1; next }
        named && /Leaf: Addr:/ { gsub(/,/, ""); print $4, $6; exit }')
    if [ -z "$manifest_leaf" ]; then
        echo "$exe has no manifest" >&2
        exit 1
    fi
    read -r manifest_rva manifest_size <<<"$manifest_leaf"
    image_base=$("$mingw-objdump" -p "$exe" | awk '$1 == "ImageBase" { print $2 }')
    read -r rsrc_vma rsrc_offset < <("$mingw-objdump" -h "$exe" | awk '$2 == ".rsrc" { print $4, $6 }')
    dd if="$exe" of="$scratch/manifest.xml" iflag=skip_bytes,count_bytes status=none \
        skip=$((16#$rsrc_offset + manifest_rva - (16#$rsrc_vma - 16#$image_base))) count=$((manifest_size))
    cmp "$scratch/manifest.xml" packaging/split_image.manifest
    xmllint --noout "$scratch/manifest.xml"
}

part_deb() {
    echo "== the .deb: lintian, hardening, install, run, manual page, removal"
    for package in dist/*.deb; do
        lintian --pedantic --display-info --display-experimental \
            --fail-on error,warning,info,pedantic,experimental "$package" | tee "$scratch/lintian.txt"
        if [ -s "$scratch/lintian.txt" ]; then
            echo "lintian has something to say about $package" >&2
            exit 1
        fi
    done
    dpkg-deb -x "$deb" "$scratch/deb"
    # Debian 12's own start files carry no CET marking, so no program built on
    # it can show one.
    hardening-check --nocfprotection "$scratch/deb/usr/bin/split_image"
    apt-get -o DPkg::Lock::Timeout=900 install -y "./$deb"
    mkdir "$scratch/installed"
    check_sample_run "$scratch/installed" split_image
    man -w split_image
    SPLIT_IMAGE=/usr/bin/split_image ctest --test-dir build --output-on-failure -j "$jobs"
    apt-get -o DPkg::Lock::Timeout=900 remove -y split-image
    if command -v split_image; then
        echo "split_image still installed" >&2
        exit 1
    fi
}

part_rpm() {
    echo "== the RPMs: rpmlint; the x86_64 one's fields, files and dependencies, and the suite against it as installed"
    rpmlint --config packaging/rpmlint.toml dist/*.rpm | tee "$scratch/rpmlint.txt"
    grep -q ' 0 errors, 0 warnings, ' "$scratch/rpmlint.txt"
    check_rpm x86_64
    # docs/releasing.md's lines for trying an RPM, as written there, in a
    # folder of CI's own and with the cases side by side.
    contributing_rpm=$(awk '/^ +root=\$\(mktemp -d\)/ { on = 1 }
                            on && /^$/ { exit }
                            on { sub(/^ +/, ""); print }' docs/releasing.md)
    printf '%s\n' "$contributing_rpm"
    [[ $contributing_rpm == *"$rpm"* ]]
    mkdir "$scratch/contributing-rpm"
    TMPDIR=$scratch/contributing-rpm CTEST_PARALLEL_LEVEL=$jobs bash -euo pipefail -c "$contributing_rpm"
}

part_tarball() {
    echo "== the tarball: a static program, tested, and run in an empty root"
    tar -xzf "$tarball" -C "$scratch"
    static=$scratch/split_image-${version}-linux-x86_64/split_image
    check_static "$static"
    SPLIT_IMAGE=$static ctest --test-dir build --output-on-failure -j "$jobs"
    mkdir "$scratch/empty-root"
    cp "$static" "$scratch/empty-root/"
    check_sample_run "$scratch/empty-root" chroot "$scratch/empty-root" /split_image

    echo "== the tarball installed by the README's own lines, for a new account"
    readme_install=$(awk '/^ +tar -xzf split_image-[0-9.]+-linux-x86_64\.tar\.gz$/ { on = 1 }
                          on && /^$/ { exit }
                          on { sub(/^ +/, ""); print }' README.md)
    printf '%s\n' "$readme_install"
    mkdir "$scratch/home" "$scratch/download" "$scratch/home-run"
    cp "$tarball" "$scratch/download/"
    (
        cd "$scratch/download"
        export HOME=$scratch/home
        bash -euo pipefail -c "$readme_install"
        export PATH=$HOME/.local/bin:$PATH  # as the README asks
        unset MANPATH
        [ "$(command -v split_image)" = "$HOME/.local/bin/split_image" ]
        check_sample_run "$scratch/home-run" split_image
        [ "$(man -w split_image)" = "$HOME/.local/share/man/man1/split_image.1" ]
    )
}

part_zips() {
    echo "== the zips: the Wine suite against each split_image.exe, the 32-bit one in a 32-bit prefix"
    for target in "x86_64 win64 x86_64-w64-mingw32 PE32+" "i686 win32 i686-w64-mingw32 PE32"; do
        read -r cpu winearch mingw format <<<"$target"
        (cd "$scratch" && cmake -E tar xf "$top/dist/split_image-${version}-windows-$cpu.zip")
        exe=$scratch/split_image-${version}-windows-$cpu/split_image.exe
        # The Windows user's own page, with Windows line ends, not the Markdown one.
        cmp "$scratch/split_image-${version}-windows-$cpu/README.txt" \
            <(sed "s/@PROJECT_VERSION@/$version/g; s/\$/\r/" packaging/README-windows.txt)
        file "$exe" | grep -F ": $format executable (console)"
        TZ=UTC "$mingw-objdump" -p "$exe" >"$scratch/header-$cpu.txt"
        if ! grep -x $'Time/Date\t\tThu Jan  1 00:00:00 1970' "$scratch/header-$cpu.txt" >/dev/null; then
            echo "$exe holds a time in its header" >&2
            exit 1
        fi
        # Address space randomised, data not executable.
        grep -x $'\t\t\t\t\tDYNAMIC_BASE' "$scratch/header-$cpu.txt"
        grep -x $'\t\t\t\t\tNX_COMPAT' "$scratch/header-$cpu.txt"
        check_manifest "$exe" "$mingw"
        in_background "windows-zip-$cpu" env WINEARCH="$winearch" WINDOWS_EXE="$exe" LINUX_BUILD="$top/build" \
            SUITE_BUILT=1 tests/scripts/windows-suite.sh
    done
    wait_for windows-zip-x86_64 windows-zip-i686
}

if (($#)); then
    run_parts "$@"
else
    run_parts deb rpm tarball zips
fi
