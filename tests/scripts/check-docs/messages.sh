# Every line the tool can print is explained where a user looks for it:
# "If something goes wrong" (a page behind the README), the manual page,
# and the zips' README.txt for those the Windows build prints; and so are
# the systems' own words for the failures the suite makes.
# Part of tests/scripts/check-docs.sh, which sources it from the top of the
# tree with its helpers (fault, flat, markdown_section, pages) set.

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
