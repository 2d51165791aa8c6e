# dist/SHA256SUMS lists every package in dist/ as `sha256sum --check` reads
# it, in name order. Written to a new file and renamed over the old, so a
# reader never sees half of it. Run with -DDIST=folder, or included with
# DIST set.
if(NOT DIST)
    message(FATAL_ERROR "sha256sums: DIST names the folder of the packages")
endif()
file(GLOB packages RELATIVE "${DIST}" "${DIST}/*")
list(FILTER packages EXCLUDE REGEX "^SHA256SUMS")
list(SORT packages)
set(sums "")
foreach(name IN LISTS packages)
    file(SHA256 "${DIST}/${name}" hash)
    string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${DIST}/SHA256SUMS.new" "${sums}")
file(RENAME "${DIST}/SHA256SUMS.new" "${DIST}/SHA256SUMS")
