#!/usr/bin/env bash
# The make and CMake recipes of docs/make-and-cmake.md, taken from the page as
# they are and run for real over two folders: a first build runs the tool
# once in each, a second does nothing, a touched image runs it once more
# and then nothing, a new image gives its own slices, a file removed by
# hand is made again, and clean removes what the recipe made.
#   tests/scripts/build-recipes.sh TOOL
# SPLIT_IMAGE in the environment names another command to run instead, as
# for the rest of the suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# As a line of a shell script: SPLIT_IMAGE's words, or the path as one.
if [ -n "${SPLIT_IMAGE:-}" ]; then
    tool=$SPLIT_IMAGE
else
    tool=$(printf '%q' "${1:?the built split_image}")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "build-recipes: $*" >&2
    exit 1
}

# A fenced block of the page, by its language.
recipe() {  # language
    awk -v fence="\`\`\`$1" '$0 == fence { on = 1; next } on && $0 == "```" { exit } on' "$top/docs/make-and-cmake.md"
}
make_recipe=$(recipe make)
cmake_recipe=$(recipe cmake)
[ -n "$make_recipe" ] || fail "docs/make-and-cmake.md has no \`\`\`make block"
[ -n "$cmake_recipe" ] || fail "docs/make-and-cmake.md has no \`\`\`cmake block"

# The tool, with every run it makes noted in runs.log, by folder.
runs=$work/runs.log
: >"$runs"
cat >"$work/counting" <<EOF
#!/usr/bin/env bash
basename "\$PWD" >>"$runs"
exec $tool "\$@"
EOF
chmod 755 "$work/counting"

folders=(firmware demo)
# Each output, and its range in the image: offset and length.
outputs=() ranges=()
while read -r name offset length; do
    outputs+=("$name")
    ranges+=("$offset $length")
done < <("$top/tests/scripts/slice-rows.sh")
image_size=$("$top/tests/scripts/slice-rows.sh" --end)

new_image() {  # folder
    head -c "$image_size" /dev/urandom >"$1/player_new.bin"
}
# The folder's outputs hold the slices of IMAGE, and the stamp is there.
check_slices() {  # folder, image, what
    local i offset length
    for i in "${!outputs[@]}"; do
        read -r offset length <<<"${ranges[$i]}"
        cmp <(tail -c +$((offset + 1)) "$2" | head -c "$length") "$1/${outputs[$i]}" \
            || fail "$3: $1/${outputs[$i]} is not its slice of $2"
    done
    [ -f "$1/split_image.stamp" ] || fail "$3: $1 has no stamp"
}
# Every file of the folders' images and outputs, with its time to the
# nanosecond (sources and out are run_steps' own).
snapshot() {
    find "$sources" "$out" -path "$out/CMakeFiles" -prune -o -type f -printf '%p %T@\n' | LC_ALL=C sort -u
}
# The runs made since the last call, one folder name a line, sorted.
new_runs() {
    LC_ALL=C sort "$runs"
    : >"$runs"
}
expect_runs() {  # what, folders expected to have been run in...
    local what=$1 seen
    shift
    seen=$(new_runs | tr '\n' ' ')
    [ "$seen" = "$(printf '%s\n' "$@" | LC_ALL=C sort | grep . | tr '\n' ' ' || true)" ] \
        || fail "$what: the tool ran in [${seen% }], where [$*] was expected"
}
# A build that has nothing to do: no run, and not one file's time changed.
expect_settled() {  # what, build command...
    local what=$1 before
    shift
    before=$(snapshot)
    "$@" || fail "$what: the build failed"
    expect_runs "$what"
    [ "$(snapshot)" = "$before" ] || fail "$what: a build with nothing to do changed files"
}

# The six steps, for a recipe whose images are in SOURCES and whose
# outputs are in OUTPUTS (a folder of each name in both).
run_steps() {  # name, sources, outputs, clean command, build command...
    local name=$1 sources=$2 out=$3 clean=$4 folder
    shift 4
    for folder in "${folders[@]}"; do
        mkdir -p "$sources/$folder"
        new_image "$sources/$folder"
    done

    echo "== $name: a first build, two folders side by side"
    "$@" || fail "$name: the first build failed"
    expect_runs "$name: the first build" "${folders[@]}"
    for folder in "${folders[@]}"; do
        check_slices "$out/$folder" "$sources/$folder/player_new.bin" "$name: the first build"
    done

    echo "== $name: a second build does nothing"
    expect_settled "$name: the second build" "$@"

    echo "== $name: a touched image runs the tool once more, then nothing"
    touch "$sources/firmware/player_new.bin"
    "$@" || fail "$name: the build after a touch failed"
    expect_runs "$name: the build after a touch" firmware
    check_slices "$out/firmware" "$sources/firmware/player_new.bin" "$name: the build after a touch"
    expect_settled "$name: the build after that" "$@"

    echo "== $name: a new image gives its own slices, then nothing"
    new_image "$sources/firmware"
    "$@" || fail "$name: the build of a new image failed"
    expect_runs "$name: the build of a new image" firmware
    check_slices "$out/firmware" "$sources/firmware/player_new.bin" "$name: the build of a new image"
    check_slices "$out/demo" "$sources/demo/player_new.bin" "$name: the build of a new image"
    expect_settled "$name: the build after that" "$@"

    echo "== $name: a file removed by hand is made again, then nothing"
    rm -f "$out/demo/bank3.C"
    "$@" || fail "$name: the build after a removal failed"
    expect_runs "$name: the build after a removal" demo
    check_slices "$out/demo" "$sources/demo/player_new.bin" "$name: the build after a removal"
    expect_settled "$name: the build after that" "$@"

    echo "== $name: clean removes what the recipe made"
    eval "$clean" || fail "$name: clean failed"
    for folder in "${folders[@]}"; do
        [ "$(ls -A "$out/$folder")" = player_new.bin ] \
            || fail "$name: clean left $(ls -A "$out/$folder" | tr '\n' ' ')in $out/$folder"
    done
    "$@" || fail "$name: the build after clean failed"
    expect_runs "$name: the build after clean" "${folders[@]}"
}

project=$work/make
mkdir "$project"
printf '%s\n' "$make_recipe" >"$project/Makefile"
run_steps make "$project" "$project" 'make -C "$project" SPLIT_IMAGE="$work/counting" clean' \
    make -C "$project" -j8 SPLIT_IMAGE="$work/counting"

project=$work/cmake
mkdir "$project"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(recipe NONE)\n%s\n' "$cmake_recipe" >"$project/CMakeLists.txt"
mkdir "$project/source"
mv "$project/CMakeLists.txt" "$project/source/"
cmake -S "$project/source" -B "$project/build" -DSPLIT_IMAGE="$work/counting" \
    || fail "cmake: the project with the recipe does not configure"
run_steps cmake "$project/source" "$project/build" 'cmake --build "$project/build" --target clean' \
    cmake --build "$project/build" --parallel 8

echo "build-recipes: both recipes settle"
