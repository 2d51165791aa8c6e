# The pages against the sources and CI: the image maps and README.txt's
# list of files against the slice table, the commands to build and test
# and to fetch the bills' schemas against CI's, the README's contents and
# the links between the pages, and the example of a skipped case against
# the suite.
# Part of tests/scripts/check-docs.sh, which sources it from the top of the
# tree with its helpers (fault, flat, markdown_section, pages) set.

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

# Every command that removes the outputs, on either system, names the
# table's files in its order; and so does the packages' description.
table_names=$(awk '{ printf "%s%s", sep, $1; sep = " " }' <<<"$table_rows")
while IFS=: read -r file line; do
    listed=$(sed -E 's/^.*(rm -f|del \/F) //; s/\r$//' <<<"$line")
    [ "$listed" = "$table_names" ] || fault "$file: a command removes \"$listed\", not the table's files ($table_names)"
done < <(grep -HE '(rm -f|del /F) [A-Za-z0-9_]+\.C( |$)' README.md docs/*.md src/split_image.1.in packaging/README-windows.txt)
described=$(sed -n '/^set(CPACK_PACKAGE_DESCRIPTION$/,/")$/p' cmake/package.cmake | tr -s ' \n' '  ')
described_names=$(awk '{ n = split($0, f, " "); for (i = 1; i <= n; i++) {
        out = out (i == 1 ? "" : (i == n ? " and " : ", ")) f[i] } print out }' <<<"$table_names")
[[ $described == *"$described_names. "* ]] \
    || fault "cmake/package.cmake: the packages' description does not name the table's files ($described_names)"

# The README's commands to build and to test, wherever it or its pages give
# them, are the ones CI runs, which add only warnings as errors and a number
# of jobs. A ctest that picks cases (-R) runs some of the suite, not all, and
# a build with a generator of its own (-G) is one on Windows itself.
readme_commands=$(sed -n 's/^ \{4\}\(cmake -S \. -B build .*\|ctest --test-dir build .*\)$/\1/p' "${pages[@]}" \
    | grep -v -e ' -R ' -e ' -G ' | sort -u || true)
build_command='cmake -S . -B build && cmake --build build --parallel "$(nproc)"'
test_command="ctest --test-dir build --output-on-failure"
[ "$readme_commands" = "$(printf '%s\n' "$build_command" "$test_command" | sort)" ] \
    || fault "README.md and docs/ give other commands to build and test than \"$build_command\" and \"$test_command\": $readme_commands"
quick_start=$(markdown_section README.md 'Quick start')
for command in "$build_command" "$test_command"; do
    grep -qxF "    $command" <<<"$quick_start" || fault "README.md's quick start does not give \"$command\""
done
ci_commands=$(grep -E '^ *(cmake -S \. -B build|cmake --build build|ctest --test-dir build)( |$)' .ci/stages/build.sh \
    | sed -e 's/^ *//' -e 's/ *#.*//' -e 's/ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON//' -e 's/ -j "\$jobs"//' | head -3 || true)
[ "$ci_commands" = "$(sed -e 's/ --parallel.*$//' -e 's/ && /\n/' <<<"$build_command"; echo "$test_command")" ] \
    || fault "CI's stage build (.ci/stages/build.sh) does not build and test with the README's commands: $ci_commands"

# The command that fetches the bills' schemas, as CI runs it, into a folder
# of the reader's choosing.
ci_npm=$(grep -hE '^ *npm install ' .ci/stages/*.sh | sed -e 's/^ *//' -e 's/--prefix "[^"]*"/--prefix/' || true)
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

# The skipped case of the page on the suites: a skip with that reason in that
# file, in a case of the group its ctest command picks; and, given the test
# program, a case of that group there is. Where in the file, and the case's
# number to ctest, move with every case added, so the example gives neither.
skip_page=docs/suites.md
skip_example=$(grep -A1 -E '^ +N: tests/[a-z_/]+\.cpp:LINE: Skipped$' "$skip_page" || true)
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
    pattern=$(grep -m1 -o "ctest --test-dir build -V -R [a-z_]*" "$skip_page" | awk '{ print $NF }')
    # The case that holds the skip: the last TEST( line above it.
    skipping_case=$(awk -v written="$written" '
        /^TEST(_P|_F)?\(/ { name = $0 }
        index($0, written) { print name; exit }' "$file" 2>/dev/null || true)
    if [ -z "$skipping_case" ]; then
        fault "$skip_page's skip example: $file has no skip for \"$reason\""
    elif ! [[ -n $pattern && $skipping_case =~ \(([a-z_]+),\ ([a-z_]+)\) ]] \
        || ! [[ "${BASH_REMATCH[1]}.${BASH_REMATCH[2]}" =~ $pattern ]]; then
        fault "$skip_page's skip example: ctest -R ${pattern:-(none)} does not pick the case of $file that skips for \"$reason\" ($skipping_case)"
    fi
    if [ -n "$test_program" ]; then
        # The list is read to its end: under pipefail, a reader that stopped
        # early would fail the program with SIGPIPE, and the check with it.
        listed=$("$test_program" --gtest_list_tests | awk -v pattern="$pattern" '
            /^[^ ]/ { group = $1; next }
            (group $1) ~ pattern { found = 1 }
            END { if (found) print "yes" }')
        [ "$listed" = yes ] || fault "$skip_page's skip example: the test program has no case ctest -R $pattern picks"
    fi
else
    fault "$skip_page shows no skipped case"
fi
