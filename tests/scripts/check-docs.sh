#!/usr/bin/env bash
# Holds the docs to what they state as facts, where a script can tell:
#   - every line the tool can print is explained where a user looks for
#     it: "If something goes wrong" (a page behind the README), the manual
#     page, and the zips' README.txt for those the Windows build prints;
#   - the image map of the README's pages and of the manual page, and the
#     list of files of README.txt, give the slice table's rows, in order;
#   - the commands the README and its pages give to build and test are
#     those CI runs, and their command for the bills' schemas is CI's;
#   - every page in docs/ is linked from the README's contents, and every
#     link between the README and its pages leads to a page and heading
#     that exist;
#   - the example of a skipped case in CONTRIBUTING.md is one the suite has;
#   - given a release's folder, each package holds the files the docs say
#     it holds.
#
#   tests/scripts/check-docs.sh [--tests TEST_PROGRAM] [DIST]
#
# TEST_PROGRAM (the built split_image_tests) lets the skipped case be
# looked for among those the program has as well. Every fault is told; the exit status is 1 if there
# was one.
set -euo pipefail
cd "$(dirname "$0")/../.."

test_program=
if [ "${1-}" = --tests ]; then
    test_program=$2
    shift 2
fi
dist=${1-}

faults=0
fault() {
    echo "check-docs: $*" >&2
    faults=$((faults + 1))
}

# A page as one line, every run of white space one space, so that a text
# broken across lines is found all the same.
flat() {
    tr -s ' \t\r\n' ' '
}
# The part of a Markdown page under a heading of any level, up to the next
# of its level or higher.
markdown_section() {  # file, the heading's title
    awk -v title="$2" '
        !on && /^#+ / && substr($0, index($0, " ") + 1) == title { on = 1; level = index($0, " "); next }
        on && /^#+ / && index($0, " ") <= level { exit }
        on' "$1"
}
# The README and the pages behind it, which tell the user what the README
# has no room for.
pages=(README.md docs/*.md)
# The page that holds a heading, into $heading_page; there must be exactly
# one.
page_with_heading() {  # the heading's title
    local page found=()
    heading_page=
    for page in "${pages[@]}"; do
        grep -qxE "#+ $1" "$page" && found+=("$page")
    done
    if [ "${#found[@]}" -eq 1 ]; then
        heading_page=${found[0]}
    else
        fault "not one page but ${#found[@]} (${found[*]-}) of README.md and docs/ have a heading \"$1\""
    fi
}
# The text of the manual page's source as it reads: each macro line without
# its macros, quotes and escapes gone.
manual_text() {
    sed -e 's/^\.[A-Z][a-z]*\( \(Dq\|Ql\|Li\|Sy\|Pa\|Pq\|Ic\|Em\|No\)\)* //' -e 's/^\.[A-Z][a-z]*$//' \
        -e 's/\\&//g' -e 's/\\-/-/g' -e 's/"//g' -e 's/ \([,.;:)]\)\( \|$\)/\1\2/g' src/split_image.1.in
}

page_with_heading 'If something goes wrong'
help_page=${heading_page:-README.md}
readme_help=$(markdown_section "$help_page" 'If something goes wrong' | flat)
manual=$(manual_text | flat)
windows_page=$(flat <packaging/README-windows.txt)
[ -z "$heading_page" ] || [ -n "$readme_help" ] || fault "$help_page's \"If something goes wrong\" is empty"

told() {  # what must be told, for Windows too (yes/no), where it comes from
    local text=$1 windows=$2 source=$3
    [[ $readme_help == *"$text"* ]] \
        || fault "$help_page's \"If something goes wrong\" does not tell \"$text\" ($source)"
    [[ $manual == *"$text"* ]] || fault "src/split_image.1.in does not tell \"$text\" ($source)"
    if [ "$windows" = yes ] && [[ $windows_page != *"$text"* ]]; then
        fault "packaging/README-windows.txt does not tell \"$text\" ($source)"
    fi
}
told_on_windows() {  # what the Windows build alone prints, where it comes from
    [[ $readme_help == *"$1"* ]] \
        || fault "$help_page's \"If something goes wrong\" does not tell \"$1\" ($2)"
    [[ $windows_page == *"$1"* ]] || fault "packaging/README-windows.txt does not tell \"$1\" ($2)"
}

# Every text in the tool's sources. Those that never reach the user are
# named here; anything else is a line, or part of one, that the user may
# see.
not_shown=(
    "" "/" "." ".." "\\\\" "\\\\.." "\\\\\\\\?\\\\" "%s" "%s%.*s" "/proc/self/fd/%d" "/proc"  # paths the tool makes to open
    "/dev/null" "NUL"                                       # told as the file a start-up failed at
    "/proc/self/status" "Seccomp:"                          # where Linux tells of a seccomp filter
    "explorer.exe"                                          # the starter it looks for
    "*" "0123456789abcdef"                                  # a listing's pattern, a name's digits
    "user32.dll" "ntdll.dll" "wine_get_version" "IsWindowVisible" "CONOUT\$" "CONIN\$" "r" "w"  # what it asks Windows for
    "split_image: %s: %s\n" "split_image: %s: %s, %s\n"     # the form of every failure line
    "player_new.bin"                                        # the image's name
)
is_shown() {
    local text
    for text in "${not_shown[@]}"; do
        [ "$1" = "$text" ] && return 1
    done
    return 0
}
# Windows prints a code of the tool's own only where its layer uses it.
used_on_windows() {  # code name
    grep -qw -- "$1" src/platform/windows/*.cpp src/platform/windows/layer.h
}

for source in $(find src -name "*.cpp" | LC_ALL=C sort); do
    case $source in
    src/platform/linux/*) windows=no ;;
    *) windows=yes ;;
    esac
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]*// ]] && continue
        [[ $line =~ ^#include ]] && continue
        rest=$line
        while [[ $rest =~ \"(([^\"\\]|\\.)*)\" ]]; do
            text=${BASH_REMATCH[1]}
            rest=${rest#*"${BASH_REMATCH[0]}"}
            # Who is told about: a file name, or what the start-up failed at.
            if [[ $line =~ (report_failure|failed)\(\""$text"\" || $line =~ \{false,\ \""$text"\" ]]; then
                text="split_image: $text:"
            elif ! is_shown "$text"; then
                continue
            fi
            text=${text%\\n}
            text=${text//%d/-1}   # the length line, as it tells a failed read
            text=${text//%lu/N}   # a number Windows gives no words for
            text=${text% }
            shown_on_windows=$windows
            if [ "$source" = src/core/error_words.cpp ] && [[ $line =~ case\ reason::([a-z_]+): ]]; then
                used_on_windows "${BASH_REMATCH[1]}" || shown_on_windows=no
            fi
            if [[ $source == src/platform/windows/* ]]; then
                told_on_windows "$text" "$source"
                [[ $manual == *"$text"* ]] || fault "src/split_image.1.in does not tell \"$text\" ($source)"
            else
                told "$text" "$shown_on_windows" "$source"
            fi
        done
    done <"$source"
done

# The slice table's rows, "NAME OFFSET END LENGTH" in decimal, as each page
# gives them, and as the table has them.
table_rows=$(tests/scripts/slice-rows.sh | awk '{ print $1, $2, $2 + $3, $3 }')
map_rows() {  # rows of NAME FROM TO BYTES, the numbers as the page writes them
    local name from to length
    while read -r name from to length; do
        echo "$name $((from)) $((to)) $((length))"
    done
}
readme_map=$(for page in "${pages[@]}"; do markdown_section "$page" 'The image map'; done \
    | sed -n 's/^| `\([^`]*\)` *| *\(0x[0-9A-F]*\) *| *\(0x[0-9A-F]*\) *| *\([0-9]*\) *|$/\1 \2 \3 \4/p' | map_rows)
[ "$readme_map" = "$table_rows" ] \
    || fault "the image map of README.md and its pages is not the slice table (src/core/slice_rows.h): $(tr '\n' ';' <<<"$readme_map")"
manual_map=$(sed -n 's/^\.It Pa \([^ ]*\) Ta \(0x[0-9A-F]*\) Ta \(0x[0-9A-F]*\) Ta \([0-9]*\)$/\1 \2 \3 \4/p' \
    src/split_image.1.in | map_rows)
[ "$manual_map" = "$table_rows" ] \
    || fault "src/split_image.1.in's image map is not the slice table (src/core/slice_rows.h): $(tr '\n' ';' <<<"$manual_map")"
# README.txt lists the files in columns, each with its size.
windows_files=$(grep -oE '[A-Za-z0-9_]+\.C +[0-9]+ bytes' packaging/README-windows.txt \
    | awk '{ print $1, $2 }' | sort || true)
[ "$windows_files" = "$(awk '{ print $1, $4 }' <<<"$table_rows" | sort)" ] \
    || fault "packaging/README-windows.txt does not list the slice table's files and sizes: $(tr '\n' ';' <<<"$windows_files")"

# The system's own words for the failures the suite makes the tool meet:
# Linux's, as the suite expects them; Windows' own; and Wine's, as the
# suite expects them of the Windows build.
linux_words=$(sed -n '/static const reason_texts posix = {/,/};/p' tests/harness/wordings.cpp \
    | grep -o '"[^"]*"' | tr -d '"' | sort -u || true)
wine_words=$(sed -n '/static const reason_texts windows = {/,/};/p' tests/harness/wordings.cpp \
    | grep -o '"[^"]*"' | tr -d '"' | sort -u || true)
[ -n "$linux_words" ] && [ -n "$wine_words" ] || fault "tests/harness/wordings.cpp has no table of the systems' reasons"
while IFS= read -r words; do
    [[ $readme_help == *"$words"* ]] \
        || fault "$help_page's \"If something goes wrong\" does not tell \"$words\" (Linux)"
    [[ $manual == *"$words"* ]] || fault "src/split_image.1.in does not tell \"$words\" (Linux)"
done <<<"$linux_words"
windows_words=("The system cannot find the file specified" "Access is denied" "The device is not ready"
    "There is not enough space on the disk")
for words in "${windows_words[@]}"; do
    told_on_windows "$words" "Windows"
done
while IFS= read -r words; do
    told_on_windows "$words" "Wine"
done <<<"$wine_words"

# The README's commands to build and to test, wherever it or its pages give
# them, are the ones CI runs, which add only warnings as errors and a number
# of jobs.
readme_commands=$(sed -n 's/^ \{4\}\(cmake -S \. -B build .*\|ctest --test-dir build .*\)$/\1/p' "${pages[@]}" | sort -u)
build_command='cmake -S . -B build && cmake --build build --parallel "$(nproc)"'
test_command="ctest --test-dir build --output-on-failure"
[ "$readme_commands" = "$(printf '%s\n' "$build_command" "$test_command" | sort)" ] \
    || fault "README.md and docs/ give other commands to build and test than \"$build_command\" and \"$test_command\": $readme_commands"
quick_start=$(markdown_section README.md 'Quick start')
for command in "$build_command" "$test_command"; do
    grep -qxF "    $command" <<<"$quick_start" || fault "README.md's quick start does not give \"$command\""
done
ci_commands=$(grep -E '^(cmake -S \. -B build|cmake --build build|ctest --test-dir build)( |$)' .ci/run \
    | sed -e 's/ *#.*//' -e 's/ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON//' -e 's/ -j "\$jobs"//' | head -3 || true)
[ "$ci_commands" = "$(sed -e 's/ --parallel.*$//' -e 's/ && /\n/' <<<"$build_command"; echo "$test_command")" ] \
    || fault ".ci/run does not build and test with the README's commands: $ci_commands"

# The command that fetches the bills' schemas, as CI runs it, into a folder
# of the reader's choosing.
ci_npm=$(grep -E '^npm install ' .ci/run | sed 's/--prefix "[^"]*"/--prefix/' || true)
readme_npm=$(sed -n 's/^ \{4\}\(npm install .*\)$/\1/p' "${pages[@]}" | sed 's/--prefix [^ ]*/--prefix/')
[ -n "$ci_npm" ] && [ "$ci_npm" = "$readme_npm" ] \
    || fault "the npm command of README.md and docs/ (\"$readme_npm\") is not CI's (\"$ci_npm\")"

# Every page behind the README is in its contents, and every link between
# the pages leads to one that exists, and to a heading there when it names
# one (as the heading's anchor: lower case, the punctuation dropped, a
# hyphen for each space).
anchors_of() {  # page
    sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
contents=$(markdown_section README.md 'Contents')
[ -n "$contents" ] || fault "README.md has no section \"Contents\""
for page in docs/*.md; do
    [[ $contents == *"]($page)"* || $contents == *"]($page#"* ]] \
        || fault "README.md's contents do not link $page"
done
for page in "${pages[@]}"; do
    while IFS= read -r target; do
        [[ $target =~ ^[a-z]+: ]] && continue  # another site's address
        file=${target%%#*}
        anchor=
        [[ $target == *"#"* ]] && anchor=${target#*#}
        if [ -z "$file" ]; then
            file=$page
        else
            file=$(realpath -m --relative-to=. "$(dirname "$page")/$file")
        fi
        if [ ! -e "$file" ]; then
            fault "$page links $target, which is no file"
        elif [ -n "$anchor" ] && ! anchors_of "$file" | grep -qxF -- "$anchor"; then
            fault "$page links $target, but $file has no heading of that anchor"
        fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
done

# The skipped case of CONTRIBUTING.md: a skip with that reason in that
# file, in a case of the group its ctest command picks; and, given the test
# program, a case of that group there is. Where in the file, and the case's
# number to ctest, move with every case added, so the example gives neither.
skip_example=$(grep -A1 -E '^ +N: tests/[a-z_/]+\.cpp:LINE: Skipped$' CONTRIBUTING.md || true)
if [[ $skip_example =~ N:\ (tests/[a-z_/]+\.cpp):LINE:\ Skipped.*N:\ ([^$'\n']*) ]]; then
    file=${BASH_REMATCH[1]} reason=${BASH_REMATCH[2]}
    # The reason as the case writes it: whole, or after the wording that the
    # harness's REQUIRE_ macro puts before it.
    case $reason in
    "a case of the Windows build's "*) written="REQUIRE_WINDOWS_BUILD(\"${reason#"a case of the Windows build's "}\")" ;;
    "a case of the Linux build: "*) written="REQUIRE_LINUX_BUILD(\"${reason#"a case of the Linux build: "}\")" ;;
    "needs root, "*) written="REQUIRE_ROOT(\"${reason#"needs root, "}\")" ;;
    *) written="GTEST_SKIP() << \"$reason\"" ;;
    esac
    pattern=$(grep -m1 -o "ctest --test-dir build -V -R [a-z_]*" CONTRIBUTING.md | awk '{ print $NF }')
    # The case that holds the skip: the last TEST( line above it.
    skipping_case=$(awk -v written="$written" '
        /^TEST(_P|_F)?\(/ { name = $0 }
        index($0, written) { print name; exit }' "$file" 2>/dev/null || true)
    if [ -z "$skipping_case" ]; then
        fault "CONTRIBUTING.md's skip example: $file has no skip for \"$reason\""
    elif ! [[ -n $pattern && $skipping_case =~ \(([a-z_]+),\ ([a-z_]+)\) ]] \
        || ! [[ "${BASH_REMATCH[1]}.${BASH_REMATCH[2]}" =~ $pattern ]]; then
        fault "CONTRIBUTING.md's skip example: ctest -R ${pattern:-(none)} does not pick the case of $file that skips for \"$reason\" ($skipping_case)"
    fi
    if [ -n "$test_program" ]; then
        # The list is read to its end: under pipefail, a reader that stopped
        # early would fail the program with SIGPIPE, and the check with it.
        listed=$("$test_program" --gtest_list_tests | awk -v pattern="$pattern" '
            /^[^ ]/ { group = $1; next }
            (group $1) ~ pattern { found = 1 }
            END { if (found) print "yes" }')
        [ "$listed" = yes ] || fault "CONTRIBUTING.md's skip example: the test program has no case ctest -R $pattern picks"
    fi
else
    fault "CONTRIBUTING.md shows no skipped case"
fi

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
[ -e README.md ] || fault "no README.md in the source"

if ((faults)); then
    echo "check-docs: $faults faults" >&2
    exit 1
fi
echo "check-docs: the docs hold${dist:+, and the packages of $dist with them}"
