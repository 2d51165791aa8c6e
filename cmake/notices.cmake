# Writes the notices of what the program holds of others' code into a
# folder that the tarballs and zips carry as licenses/: the Debian
# copyright file of each library's package, the licence texts it points
# to, and SOURCES, which tells where each library's exact source is and
# how to relink the program with another build of it. Run by the build
# after every link (CMakeLists.txt):
#   cmake -DMAP=split_image.map -DOUT=folder -DSOURCE_DIR=top -DVERSION=1.0
#         -DADDRESS=https://... [-DADDRESS_GIVEN=ON] [-DWINDOWS=ON] -P cmake/notices.cmake
# For Windows the files are .txt with Windows line ends, as LICENSE.txt is.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/libraries.cmake")

foreach(variable MAP OUT SOURCE_DIR VERSION ADDRESS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "notices: ${variable} is not given")
    endif()
endforeach()

if(WINDOWS)
    set(suffix .txt)
else()
    set(suffix "")
endif()

set(written "")
# Writes a file of the folder, leaving one with the same bytes untouched.
function(notice_write name text)
    if(WINDOWS)
        string(REPLACE "\r\n" "\n" text "${text}")
        string(REPLACE "\n" "\r\n" text "${text}")
    endif()
    set(path "${OUT}/${name}${suffix}")
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL text)
            set(written ${written} ${name}${suffix} PARENT_SCOPE)
            return()
        endif()
    endif()
    file(WRITE "${path}" "${text}")
    set(written ${written} ${name}${suffix} PARENT_SCOPE)
endfunction()

libraries_linked("${MAP}" linked names)
file(MAKE_DIRECTORY "${OUT}")

set(commit "")
if(EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE status_result ERROR_QUIET)
    set(origin "commit ${commit} of its source")
    if(NOT result EQUAL 0 OR NOT status_result EQUAL 0 OR NOT changes STREQUAL "")
        string(APPEND origin ", with changes to it that were never committed")
    endif()
else()
    # Unpacked from the source archive, which names its commit.
    file(STRINGS "${SOURCE_DIR}/packaging/source-commit" stamp LIMIT_COUNT 1)
    if(stamp MATCHES "^[0-9a-f]+$")
        set(commit "${stamp}")
        set(origin "commit ${commit} of its source")
    else()
        set(origin "a source tree of version ${VERSION} that is not a git checkout")
    endif()
endif()
# Where that source is: the project's repository, and beside the packages.
set(where "The source of every release is beside its packages, as
split_image-${VERSION}-source.tar.gz")
if(ADDRESS_GIVEN AND NOT commit STREQUAL "")
    string(APPEND where ", and in the project's git
repository:
  git clone ${ADDRESS} split_image
  git -C split_image checkout ${commit}
")
elseif(ADDRESS_GIVEN)
    string(APPEND where ", and in the project's git
repository, ${ADDRESS}.
")
else()
    string(APPEND where ".\n")
endif()

set(sources
"What split_image ${VERSION} holds of others' code, and where its source is
===========================================================================

split_image itself is free software under the MIT licence (LICENSE${suffix}).
This program was built from
${origin}.
${where}")
list(LENGTH names count)
if(count EQUAL 0)
    string(APPEND sources "\nIt holds no code of others.\n")
else()
    string(APPEND sources "\nIt also holds, linked in, the following libraries. Each one's notices
are in the Debian copyright file named, in this folder, beside the texts
of the licences it names.\n")
endif()

set(copied "")
set(lesser "")
foreach(name IN LISTS names)
    set(package "${linked_${name}_pkg_name}")
    set(source "${linked_${name}_source}")
    set(source_version "${linked_${name}_source_version}")
    if(NOT package IN_LIST copied)
        file(READ "/usr/share/doc/${package}/copyright" text)
        notice_write("copyright-${package}" "${text}")
        list(APPEND copied "${package}")
    endif()
    foreach(licence IN LISTS library_${name}_texts)
        file(READ "/usr/share/common-licenses/${licence}" text)
        notice_write("${licence}" "${text}")
    endforeach()
    set(texts "")
    if(library_${name}_texts)
        list(TRANSFORM library_${name}_texts APPEND "${suffix}" OUTPUT_VARIABLE texts)
        list(JOIN texts ", " texts)
        set(texts "; licence text: ${texts}")
    endif()
    string(REPLACE "+" "%2B" snapshot_version "${linked_${name}_pkg_source_version}")
    string(REPLACE ":" "%3A" snapshot_version "${snapshot_version}")
    string(APPEND sources "
${name}
  Licence:         ${library_${name}_license}
  Notices:         copyright-${package}${suffix}${texts}
  Debian package:  ${linked_${name}_pkg_label} ${linked_${name}_pkg_dpkg_version}
  Source:          the Debian source package ${linked_${name}_pkg_source} ${linked_${name}_pkg_source_version}")
    if(NOT source STREQUAL linked_${name}_pkg_source)
        string(APPEND sources ",
                   which carries ${source} ${source_version}")
    endif()
    string(APPEND sources ", from Debian 12's
                   archive with
                     apt-get source ${linked_${name}_pkg_source}=${linked_${name}_pkg_source_version}
                   or from
                     https://snapshot.debian.org/package/${linked_${name}_pkg_source}/${snapshot_version}/
")
    if(library_${name}_license MATCHES "LGPL")
        list(APPEND lesser "${name}")
    endif()
endforeach()

if(lesser)
    list(JOIN lesser " and " lesser)
    string(APPEND sources "
Using another build of ${lesser}
---------------------------------------------------------------------------

The GNU Lesser General Public License lets you change ${lesser} and
run split_image with your changed build. split_image's own source is
public under the MIT licence, so the program can be linked again with
it, from the same commit:

1. Get the library's source as above, change it, and build it. In Debian,
   `dpkg-buildpackage -b` in the unpacked source makes the package named
   above, which installed in its place is the one the build takes.
2. Build split_image again, from the commit above, the way the release
   does (docs/releasing.md names the command for each package):
     cmake --workflow --preset release-static
   or, to take the library from a folder of your own that holds it with
   its start files (libc.a, crt1.o or rcrt1.o, crti.o, crtn.o):
     cmake -S . -B build -DSPLIT_IMAGE_STATIC=ON \\
           -DCMAKE_EXE_LINKER_FLAGS=\"-B/your/lib -L/your/lib\"
     cmake --build build
   build/split_image is then the program with your library in it.
")
endif()
notice_write(SOURCES "${sources}")

# Nothing left over from a program that held more.
file(GLOB present RELATIVE "${OUT}" "${OUT}/*")
foreach(name IN LISTS present)
    if(NOT name IN_LIST written)
        file(REMOVE "${OUT}/${name}")
    endif()
endforeach()
