# Writes dist/split_image-<version>-build-record.txt: the commit a release
# was built from and the Debian packages, at their versions, of everything
# that built and tested its packages, so that a rebuilder can set up the
# same machine. What counts is read off the build trees: every program and
# file their CMake caches found (compilers, binutils, CMake, Wine, qemu,
# the test libraries), the compilers' own programs, what the linker took
# in or read (the link maps), and the tools CPack runs. Included by
# release.cmake once every package is in DIST, the folder that becomes
# dist/, with top and workflows set; a tree with changes not committed gets none.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/libraries.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/clean-tree.cmake)
if(NOT DEFINED DIST)
    set(DIST "${top}/dist")
endif()

require_clean_tree(build-record "${top}" commit)
file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(split_image VERSION ")
string(REGEX REPLACE "^project\\(split_image VERSION ([0-9.]+).*" "\\1" version "${project_line}")

set(files "${CMAKE_COMMAND}")
# What CPack runs to make and check the packages, and git for the times.
foreach(tool rpmbuild rpm dpkg-deb dpkg-shlibdeps gzip xz git)
    find_program(tool_path ${tool} NO_CACHE)
    if(tool_path)
        list(APPEND files "${tool_path}")
    endif()
    unset(tool_path)
endforeach()
set(caches "")
foreach(name IN LISTS workflows)
    file(GLOB_RECURSE found "${top}/build/${name}/CMakeCache.txt")
    list(APPEND caches ${found})
endforeach()
# The build of the suite that every workflow's tests ran (release.cmake's
# suite), which alone found the test libraries.
if(DEFINED suite AND EXISTS "${suite}/CMakeCache.txt")
    list(APPEND caches "${suite}/CMakeCache.txt")
endif()
foreach(cache IN LISTS caches)
    file(STRINGS "${cache}" entries REGEX "^[A-Za-z0-9_.-]+:(FILEPATH|PATH|STRING)=/")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE "^[^=]*=" "" value "${entry}")
        # An emulator's options, a list of flags: the program alone.
        string(REGEX REPLACE " .*" "" value "${value}")
        if(value MATCHES "^/usr/" AND EXISTS "${value}" AND NOT IS_DIRECTORY "${value}")
            list(APPEND files "${value}")
        elseif(value MATCHES "^/usr/lib/.*/cmake/" AND IS_DIRECTORY "${value}")
            # A package's CMake files: the package of its config file.
            file(GLOB configs "${value}/*Config.cmake" "${value}/*-config.cmake")
            list(APPEND files ${configs})
        endif()
    endforeach()
    get_filename_component(tree "${cache}" DIRECTORY)
    file(GLOB compiler_records "${tree}/CMakeFiles/*/CMakeCXXCompiler.cmake")
    foreach(record IN LISTS compiler_records)
        file(STRINGS "${record}" cxx REGEX "^set\\(CMAKE_CXX_COMPILER \"")
        string(REGEX REPLACE "^set\\(CMAKE_CXX_COMPILER \"([^\"]+)\"\\)$" "\\1" cxx "${cxx}")
        if(IS_ABSOLUTE "${cxx}")
            list(APPEND files "${cxx}")
            foreach(part cc1plus collect2 as ld)
                execute_process(COMMAND "${cxx}" -print-prog-name=${part}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
                if(NOT IS_ABSOLUTE "${path}")
                    find_program(path_found "${path}" NO_CACHE)
                    set(path "${path_found}")
                    unset(path_found)
                endif()
                if(path)
                    list(APPEND files "${path}")
                endif()
            endforeach()
        endif()
    endforeach()
endforeach()
foreach(name IN LISTS workflows)
    set(build "${top}/build/${name}")
    # The emulator the tests start a program for another machine in.
    if(EXISTS "${build}/CTestTestfile.cmake")
        file(STRINGS "${build}/CTestTestfile.cmake" emulators REGEX "EMULATOR=")
        foreach(line IN LISTS emulators)
            if(line MATCHES "EMULATOR=([^ ;\"]+)")
                find_program(emulator_path "${CMAKE_MATCH_1}" NO_CACHE)
                if(emulator_path)
                    list(APPEND files "${emulator_path}")
                endif()
                unset(emulator_path)
            endif()
        endforeach()
    endif()
    if(EXISTS "${build}/split_image.map")
        file(STRINGS "${build}/split_image.map" loads REGEX "^LOAD /")
        list(TRANSFORM loads REPLACE "^LOAD " "")
        list(APPEND files ${loads})
    endif()
endforeach()

debian_packages_of(packages ${files})
# The provenance names them too (provenance.cmake).
set(recorded_packages "${packages}")
foreach(file IN LISTS packages_unowned)
    list(APPEND packages "${file} (in no Debian package)")
endforeach()
list(JOIN packages "\n" packages)

file(READ /etc/debian_version debian_version)
string(STRIP "${debian_version}" debian_version)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${DIST}/split_image-${version}-build-record.txt"
"split_image ${version}, built from commit ${commit}
on Debian ${debian_version} (${arch}) with these Debian packages, each
at the version given (dpkg-query -W), by cmake -P cmake/release.cmake:

${packages}
")
message(STATUS "build-record: dist/split_image-${version}-build-record.txt")
