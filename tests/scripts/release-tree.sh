#!/usr/bin/env bash
# A release names the commit it was built from, so a tree whose tracked
# files differ from that commit gets no bill of materials, no build record
# and no signature. Run in a git repository of its own holding the
# release's scripts, with a signing key made for the test:
#   tests/scripts/release-tree.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "release-tree: $*" >&2
    exit 1
}

tree=$work/tree
mkdir "$tree"
cp -r "$top/cmake" "$top/CMakeLists.txt" "$top/.gitignore" "$tree/"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" -c user.name=test -c user.email=test@split-image.invalid \
    commit -q -m "the release's scripts"
commit=$(git -C "$tree" rev-parse HEAD)
minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null
mkdir "$tree/dist"
echo "0000000000000000000000000000000000000000000000000000000000000000  split_image.zip" \
    >"$tree/dist/SHA256SUMS"

# Each step of a release after the builds, run as release.cmake runs it,
# with an address for the project; prints its messages and leaves its
# status in $status.
step() {  # name, the project's address (none by default)
    local script=$1 address=${2-https://split-image.example/split_image}
    set +e
    (cd "$tree" && env -u SPLIT_IMAGE_ADDRESS cmake -Dtop="$tree" -Dworkflows=release-static \
        -DSPLIT_IMAGE_MINISIGN_KEY="$work/key" -DSPLIT_IMAGE_ADDRESS="$address" -P "cmake/$script.cmake") \
        >"$work/out" 2>&1
    status=$?
    set -e
}

# The changes a tree may hold: each is refused.
changes=(
    "edited:echo '# changed' >>CMakeLists.txt"
    "edited and staged:echo '# changed' >>CMakeLists.txt && git add CMakeLists.txt"
    "removed:rm cmake/install.cmake"
    "made executable:chmod +x cmake/install.cmake"
)
for change in "${changes[@]}"; do
    what=${change%%:*}
    (cd "$tree" && eval "${change#*:}")
    listed=$(git -C "$tree" status --porcelain --untracked-files=no | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')
    for script in sbom build-record sign; do
        echo "== a tracked file $what: cmake/$script.cmake refuses"
        step "$script"
        cat "$work/out"
        [ "$status" -ne 0 ] || fail "$script.cmake went ahead in a tree with a file $what"
        # CMake wraps a message's lines at spaces.
        tr -s ' \n' '  ' <"$work/out" >"$work/flat"
        grep -qF " $script: $tree: tracked files differ from commit $commit; commit or stash them first: $listed " \
            "$work/flat" || fail "$script.cmake did not say why it refused, naming the change ($listed)"
        if ls "$tree/dist" | grep -v '^SHA256SUMS$'; then
            fail "$script.cmake left files in dist/ of a tree with a file $what"
        fi
    done
    git -C "$tree" reset -q --hard
done

echo "== a clean tree with no address of the project: cmake/sign.cmake refuses to sign"
step sign ""
cat "$work/out"
[ "$status" -ne 0 ] || fail "sign.cmake signed with no address of the project"
tr -s ' \n' '  ' <"$work/out" | grep -qF "sign: no address of the project" \
    || fail "sign.cmake did not say that it wants the project's address"
[ ! -e "$tree/dist/SHA256SUMS.minisig" ] || fail "sign.cmake left a signature"

echo "== a clean tree, beside files git does not track: signed, with the commit in the trusted comment"
touch "$tree/untracked"
step sign
cat "$work/out"
[ "$status" -eq 0 ] || fail "sign.cmake refused a clean tree"
minisign -Vm "$tree/dist/SHA256SUMS" -p "$work/key.pub" | tee "$work/verified"
grep -qx "Trusted comment: file:SHA256SUMS split_image [0-9.]* commit $commit" "$work/verified" \
    || fail "the trusted comment does not name commit $commit"
echo "release-tree: all checks passed"
