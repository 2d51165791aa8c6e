# dist/SHA256SUMS lists every file in dist/ as `sha256sum --check` reads
# it, in name order. Written to a new file and renamed over the old, so a
# reader never sees half of it. Run with -DDIST=folder, or included with
# DIST set.
if(NOT DIST)
    message(FATAL_ERROR "sha256sums: DIST names the folder of the packages")
endif()
# Files only: a signed release keeps its signed RPMs in a folder of their
# own, outside the sums.
file(GLOB packages LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(FILTER packages EXCLUDE REGEX "^SHA256SUMS")
# The provenance lists these files, and so is not among them.
list(FILTER packages EXCLUDE REGEX "\\.intoto\\.jsonl$")
list(SORT packages)
set(sums "")
foreach(name IN LISTS packages)
    file(SHA256 "${DIST}/${name}" hash)
    string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${DIST}/SHA256SUMS.new" "${sums}")
file(RENAME "${DIST}/SHA256SUMS.new" "${DIST}/SHA256SUMS")
