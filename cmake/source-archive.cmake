# dist/split_image-<version>-source.tar.gz: the commit's tracked files, as
# `git archive` gives them, under split_image-<version>/, gzipped with no
# name or time in its header, so the same commit gives the same bytes. Its
# packaging/source-commit names the commit and its time (export-subst), so
# a build from it, which has no .git, makes the same packages. A release
# made in such a tree copies the archive it came from, which
# SPLIT_IMAGE_SOURCE_ARCHIVE names, once it is seen to name the same
# commit. Included by release.cmake with top and DIST (the folder that
# becomes dist/) set.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/source.cmake)

file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(split_image VERSION ")
string(REGEX REPLACE "^project\\(split_image VERSION ([0-9.]+).*" "\\1" version "${project_line}")
source_commit("${top}" commit commit_time)
if(NOT DEFINED DIST)
    set(DIST "${top}/dist")
endif()
set(archive "${DIST}/split_image-${version}-source.tar.gz")
if(EXISTS "${top}/.git")
    find_program(gzip gzip REQUIRED)
    execute_process(COMMAND git -C "${top}" archive --format=tar --prefix=split_image-${version}/ ${commit}
        COMMAND "${gzip}" -n -9
        OUTPUT_FILE "${archive}.new" RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0")
        file(REMOVE "${archive}.new")
        message(FATAL_ERROR "release: git archive of commit ${commit} failed (${results})")
    endif()
    file(RENAME "${archive}.new" "${archive}")
else()
    set(given "$ENV{SPLIT_IMAGE_SOURCE_ARCHIVE}")
    execute_process(COMMAND tar -xzOf "${given}" split_image-${version}/packaging/source-commit
        OUTPUT_VARIABLE stamp RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT stamp STREQUAL "${commit}\n${commit_time}\n")
        message(FATAL_ERROR "release: ${given} is not the source archive of commit ${commit}")
    endif()
    file(COPY_FILE "${given}" "${archive}")
endif()
message(STATUS "release: dist/split_image-${version}-source.tar.gz, the source of commit ${commit}")
