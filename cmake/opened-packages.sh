#!/bin/bash
# The Debian packages of the files a release opened and executed (the list
# watch-opens writes), one a line, in name order:
#   NAME[:ARCH] VERSION SUITES
# ARCH is left out for a package of every architecture; VERSION is the
# installed one; SUITES, comma-separated, the suites of apt's lists that
# offer that very version (bookworm, bookworm-security, ...), or
# bookworm-backports for a backport installed from no list, or "-" where
# no list offers it. A path is looked up as opened, and by its name under
# /bin or /lib, where a package installed before /usr was merged lists it;
# an executed program also by every link to it in /usr/bin and /usr/sbin
# that a package holds (the name it was started by, as g++ for g++-12).
# What no package holds (generated files, caches) is counted on standard
# error, not listed. Used by build-record.cmake.
#   opened-packages.sh OPENED
set -euo pipefail
export LC_ALL=C.UTF-8
opened=$1

paths() {
    local path
    sed 's/^exec //' "$opened"
    sed -n 's,^\(exec \)\{0\,1\}/usr/\(s\{0\,1\}bin\|lib[^/]*\)/,/\2/,p' "$opened"
    # Links to the programs run, from the folders programs are started from.
    find /usr/bin /usr/sbin -maxdepth 1 -type l -print0 \
        | xargs -0 -r sh -c 'for l; do printf "%s %s\n" "$(readlink -f "$l")" "$l"; done' sh \
        | LC_ALL=C sort >"$opened.links"
    sed -n 's/^exec //p' "$opened" | LC_ALL=C sort -u | join -o 2.2 - "$opened.links" \
        | while read -r path; do
            printf '%s\n' "$path"
            printf '%s\n' "$path" | sed 's,^/usr/,/,'
        done
    rm -f "$opened.links"
}

# dpkg-query -S takes many paths at once: "pkg[:arch][, ...]: path".
owners=$(paths | LC_ALL=C sort -u | xargs -r -d '\n' dpkg-query -S 2>/dev/null | grep -v '^diversion ' || true)
host=$(dpkg --print-architecture)
# A file that every architecture of a package installed holds alike (its
# /usr/share) counts for those of them already found by files of their
# own, else for this machine's.
packages=$(printf '%s\n' "$owners" | sed -n 's/^\(.*\): \/.*$/\1/p' | awk -v host="$host" '
    { n = split($0, p, ", "); same = 1; base = p[1]; sub(/:.*/, "", base)
      for (i = 2; i <= n; i++) { b = p[i]; sub(/:.*/, "", b); if (b != base) same = 0 }
      if (n == 1 || !same) { for (i = 1; i <= n; i++) single[p[i]] = 1 } else shared[NR] = $0 }
    END {
        for (k in single) print k
        for (r in shared) {
            n = split(shared[r], p, ", "); hit = 0
            for (i = 1; i <= n; i++) if (p[i] in single) hit = 1
            if (!hit) for (i = 1; i <= n; i++) if (p[i] == base_of(p[i]) ":" host) { print p[i]; hit = 1 }
            if (!hit) for (i = 1; i <= n; i++) print p[i]
        }
    }
    function base_of(q) { sub(/:.*/, "", q); return q }' | LC_ALL=C sort -u)
found=$(printf '%s\n' "$owners" | sed -n 's/^.*: \(\/.*\)$/\1/p' | LC_ALL=C sort -u)
unowned=$(sed 's/^exec //' "$opened" | LC_ALL=C sort -u | LC_ALL=C comm -23 - <(printf '%s\n' "$found") \
    | LC_ALL=C comm -23 - <(printf '%s\n' "$found" | sed 's,^/\(s\{0\,1\}bin\|lib[^/]*\)/,/usr/\1/,' | LC_ALL=C sort -u) \
    | wc -l)
echo "opened-packages: $(wc -l <"$opened") files opened, $unowned in no package" >&2
[ -n "$packages" ] || { echo "opened-packages: no package found" >&2; exit 1; }

# Each package once, by its name and architecture.
installed=$(printf '%s\n' "$packages" | xargs -r dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' \
    | LC_ALL=C sort -u)
# apt-cache policy names a package of this machine's architecture without
# it; of the version installed, the suites whose lists hold it.
printf '%s\n' "$installed" | cut -d' ' -f1 | sed "s/:all\$//; s/:$host\$//" \
    | xargs -r apt-cache policy 2>/dev/null \
    | awk -v host="$host" '
        /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1); if (name !~ /:/) name = name ":" host; mine = 0; next }
        /^ \*\*\* / { mine = 1; next }
        /^     [^ ]/ { mine = 0; next }
        mine && $2 ~ /^[a-z]+:\/\// { split($3, s, "/"); print name, s[1] }' \
    | LC_ALL=C sort -u >"$opened.suites"
printf '%s\n' "$installed" | while read -r label version; do
    name=${label%:all}
    qualified=$label
    [ "${label%:all}" = "$label" ] || qualified="${label%:all}:$host"
    suites=$(awk -v n="$qualified" '$1 == n { print $2 }' "$opened.suites" | paste -sd, -)
    if [ -z "$suites" ]; then
        case $version in
            *~bpo12+*) suites=bookworm-backports ;;
            *) suites=- ;;
        esac
    fi
    printf '%s %s %s\n' "$name" "$version" "$suites"
done | LC_ALL=C sort
rm -f "$opened.suites"
