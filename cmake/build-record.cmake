# Writes dist/split_image-<version>-build-record.txt: the commit a release
# was built from and the Debian packages, at their versions, of everything
# that built, tested, packaged and signed it, so that a rebuilder can set
# up the same machine (tests/scripts/rebuild.sh does). What counts is what
# the release really opened and executed, as watch-opens saw it, mapped to
# the packages that hold those files (opened-packages.sh): only package
# names, versions and suites, in name order, so that two releases of a
# commit on one machine write the same bytes. Included by release.cmake
# once every package, repository and signature rehearsal is made, with top
# set; a tree with changes not committed gets none.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/clean-tree.cmake)
if(NOT DEFINED DIST)
    set(DIST "${top}/dist")
endif()

require_clean_tree(build-record "${top}" commit)
file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(split_image VERSION ")
string(REGEX REPLACE "^project\\(split_image VERSION ([0-9.]+).*" "\\1" version "${project_line}")

# What the release opened and executed so far, as the watch around it
# (release.cmake) writes it when asked, everything queued before included.
if(NOT DEFINED ENV{WATCH_OPENS})
    message(FATAL_ERROR "build-record: the release is not watched (release.cmake starts it under watch-opens)")
endif()
string(REGEX MATCH "^([0-9]+) (.+)$" watch "$ENV{WATCH_OPENS}")
set(opened "${CMAKE_MATCH_2}")
file(REMOVE "${opened}")
execute_process(COMMAND kill -USR1 ${CMAKE_MATCH_1} COMMAND_ERROR_IS_FATAL ANY)
foreach(try RANGE 600)
    if(EXISTS "${opened}")
        break()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
endforeach()
if(NOT EXISTS "${opened}")
    message(FATAL_ERROR "build-record: the watch wrote no ${opened}")
endif()
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/opened-packages.sh" "${opened}"
    OUTPUT_VARIABLE lines COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${lines}")
# The provenance names them too (provenance.cmake), without the suites.
set(recorded_packages "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE " [^ ]+$" "" package "${line}")
    list(APPEND recorded_packages "${package}")
endforeach()
list(JOIN lines "\n" packages)

file(READ /etc/debian_version debian_version)
string(STRIP "${debian_version}" debian_version)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${DIST}/split_image-${version}-build-record.txt"
"split_image ${version}, built from commit ${commit}
on Debian ${debian_version} (${arch}) by cmake -P cmake/release.cmake,
which used the files of these Debian packages, each at the version
installed and with the suites of the archive that offer it:

${packages}
")
message(STATUS "build-record: dist/split_image-${version}-build-record.txt")
