# Given a release's folder (dist), each package holds the files the docs
# say it holds.
# Part of tests/scripts/check-docs.sh, which sources it from the top of the
# tree with its helpers (fault, flat, markdown_section, pages) set.

# What the docs say each package holds. Each claim names the sentence that
# makes it, which must still be there, and the files; {} is the package's
# own folder.
package_files() {  # package
    case $1 in
    *.tar.gz) tar -tzf "$1" ;;
    *.zip) cmake -E tar tf "$1" ;;
    *.deb) dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./||' ;;
    *.rpm) rpm -qpl "$1" | sed 's|^/||' ;;
    esac
}
claim() {  # document, sentence, packages (a pattern in DIST), files...
    local document=$1 sentence=$2 pattern=$3 package folder file listing found=0
    shift 3
    [[ $(flat <"$document") == *"$sentence"* ]] || fault "$document no longer says \"$sentence\""
    for package in "$dist"/$pattern; do
        [ -e "$package" ] || continue
        found=1
        folder=$(basename "$package" .tar.gz)
        folder=${folder%.zip}
        listing=$(package_files "$package")
        for file in "$@"; do
            grep -qxF -- "${file//\{\}/$folder}" <<<"$listing" \
                || fault "$document says \"$sentence\", but $package holds no ${file//\{\}/$folder}"
        done
    done
    ((found)) || fault "$dist holds no package $pattern, of which $document says \"$sentence\""
}
if [ -n "$dist" ]; then
    shipped_pages=()
    for page in docs/*.md; do
        shipped_pages+=("{}/$page")
    done
    claim README.md "holds a static program that needs no shared library, not even the C library, with its manual page, this README and the pages behind it (\`docs/\`), the licence and the notices of the libraries built into it (\`licenses/\`)" \
        'split_image-*-linux-*.tar.gz' '{}/split_image' '{}/split_image.1' '{}/README.md' "${shipped_pages[@]}" \
        '{}/LICENSE' '{}/licenses/SOURCES' '{}/licenses/LGPL-2.1'
    claim README.md "It holds \`split_image.exe\`, a \`README.txt\` for Windows users, the licence and the notices of the libraries built into it (\`licenses\\\`)" \
        'split_image-*-windows-*.zip' '{}/split_image.exe' '{}/README.txt' '{}/LICENSE.txt' \
        '{}/licenses/SOURCES.txt' '{}/licenses/GPL-3.txt'
    claim docs/packages.md "whose copyright and licence the .debs give in \`/usr/share/doc/split-image/copyright\`" '*.deb' \
        usr/share/doc/split-image/copyright
    claim docs/packages.md "and the RPMs in \`/usr/share/licenses/split-image/copyright-liburing-dev\`" '*.rpm' \
        usr/share/licenses/split-image/copyright-liburing-dev
    claim README.md "the hardened program with its manual page" '*.deb' \
        usr/bin/split_image usr/share/man/man1/split_image.1.gz
    claim README.md "the same hardened program with its manual page" '*.rpm' \
        usr/bin/split_image usr/share/man/man1/split_image.1.gz
    claim README.md "\`man split_image\` (from the .debs, the RPMs and the tarballs)" '*.deb' \
        usr/share/man/man1/split_image.1.gz
    claim README.md "\`man split_image\` (from the .debs, the RPMs and the tarballs)" '*.rpm' \
        usr/share/man/man1/split_image.1.gz
    claim packaging/README-windows.txt "README.md, comes with its source and in each Linux tarball" \
        'split_image-*-linux-*.tar.gz' '{}/README.md'
    claim packaging/README-windows.txt "docs/safety.md tells at length how the program keeps your files safe" \
        'split_image-*-linux-*.tar.gz' '{}/docs/safety.md'
    for pattern in '*.deb' '*.rpm'; do
        claim packaging/README-windows.txt ".debs and RPMs hold the manual page instead" "$pattern" \
            usr/share/man/man1/split_image.1.gz
    done
    claim packaging/README-windows.txt "LICENSE.txt is the licence" 'split_image-*-windows-*.zip' '{}/LICENSE.txt'
fi
