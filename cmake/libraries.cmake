# The code of others that the linker may take into split_image, and what
# is known of each: the Debian packages whose files it comes in, its
# licence as the Debian copyright file of those packages gives it, the
# licence texts that file points to, and who supplies it. Which of them a
# program holds is read off its link map (split_image.map in the build
# tree, CMakeLists.txt): every object the linker loaded and every archive
# member it took, by the Debian package that installed the file. The
# notices shipped in a package (notices.cmake) and its bill of materials
# (sbom.cmake) both come from here, so a library added to the build needs
# one entry here and nothing else:
#
#   library(<name> PACKAGES <regex> [MEMBERS <regex>] LICENSE <SPDX expression>
#           [TEXTS <file in /usr/share/common-licenses>...]
#           [SOURCE <Debian source package> BUNDLES <regex>])
#
# PACKAGES matches the names of the Debian binary packages whose files are
# the library; MEMBERS, where given, narrows it to the archive members
# ("libmingwex.a(member.o)") that are it, and such an entry wins over one
# without. SOURCE names the Debian source package the library is built
# from where Debian builds the binary package from a bundle of several
# sources (its cross packages): a bundle whose name matches BUNDLES stands
# for SOURCE at the binary package's version without its "crossN".
# Included by notices.cmake and sbom.cmake, in script mode.
cmake_minimum_required(VERSION 3.25)

set(library_names "")
function(library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PACKAGES;MEMBERS;LICENSE;SOURCE;BUNDLES" "TEXTS")
    set(library_names ${library_names} ${name} PARENT_SCOPE)
    foreach(field PACKAGES MEMBERS LICENSE SOURCE BUNDLES TEXTS)
        string(TOLOWER "${field}" lower)
        set(library_${name}_${lower} "${arg_${field}}" PARENT_SCOPE)
    endforeach()
endfunction()

# The C library. Debian's notice gives the library LGPL-2.1-or-later and
# names the other licences of parts of it; those of its utilities (not in
# the library), of its tests, of the Hurd's Mach code and of the Itanium
# maths are left out, being in no Linux program.
library(glibc
    PACKAGES "^libc6-dev(-[a-z0-9]+-cross)?$"
    LICENSE "LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND HPND-DEC AND Inner-Net-2.0 AND SunPro"
    TEXTS LGPL-2.1
    SOURCE glibc BUNDLES "^cross-toolchain-base")
# GCC's stack protector and fortified calls, which MinGW-w64 takes from
# it; the same licence as libgcc's.
library(libssp
    PACKAGES "^gcc-mingw-w64-(x86-64|i686)-(win32|posix)$"
    MEMBERS "^libssp(_nonshared)?\\.a\\("
    LICENSE "GPL-3.0-or-later WITH GCC-exception-3.1"
    TEXTS GPL-3
    SOURCE gcc-12 BUNDLES "^gcc-[0-9]+-cross")
# GCC's runtime: its start files (crtbegin*.o, crtend*.o) and the helpers
# of libgcc.a, under the runtime library exception that Debian's notice
# holds in full.
library(libgcc
    PACKAGES "^(libgcc-[0-9]+-dev(-[a-z0-9]+-cross)?|gcc-mingw-w64-(x86-64|i686)-(win32|posix))$"
    LICENSE "GPL-3.0-or-later WITH GCC-exception-3.1"
    TEXTS GPL-3
    SOURCE gcc-12 BUNDLES "^gcc-[0-9]+-cross")
# David M. Gay's floating-point conversions, part of MinGW-w64's libmingwex
# (mingw-w64-crt/gdtoa), under Lucent's licence.
library(gdtoa
    PACKAGES "^mingw-w64-(x86-64|i686)-dev$"
    MEMBERS "^libmingwex\\.a\\([^)]*-(arithchk|dmisc|dtoa|g__fmt|g_dfmt|g_ffmt|g_xfmt|gdtoa|gethex|gmisc|hd_init|hexnan|misc|qnan|smisc|strtodg|strtodnrp|strtof|strtopx|sum|ulp)\\.o\\)$"
    LICENSE "dtoa")
# The rest of the MinGW-w64 runtime: its start files and C runtime
# (mingw-w64-crt/crt, public domain), its printf (Keith Marshall's), the
# rest of libmingwex and the import libraries (ZPL-2.1).
library(mingw-w64-runtime
    PACKAGES "^mingw-w64-(x86-64|i686)-dev$"
    LICENSE "ZPL-2.1 AND LicenseRef-public-domain AND LicenseRef-Keith-Marshall")

# The io_uring library the commit sends its syncs together with, linked
# statically wherever Debian has it for the target; Debian's notice gives
# its code MIT (its kernel header, GPL-2 with the syscall note or MIT, is
# taken under MIT).
library(liburing
    PACKAGES "^liburing-dev$"
    LICENSE "MIT")

set(library_supplier "Debian")
set(library_supplier_url "https://www.debian.org/")

function(libraries_fail)
    list(JOIN ARGN "" text)
    message(FATAL_ERROR "libraries: ${text}")
endfunction()

function(libraries_run out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        list(JOIN ARGN " " command)
        libraries_fail("${command}: ${error}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The Debian package that installed a file: <prefix>_name, _label (with
# its architecture unless "all"), _dpkg_version, _version (without the
# "crossN" that a cross package adds to the version of the source it was
# built from), _arch, _source and _source_version (the Debian source
# package and version, as dpkg knows them). With OPTIONAL, a file of no
# package leaves <prefix>_name empty; else it is an error.
#   debian_package(<file> <prefix> [OPTIONAL])
function(debian_package file prefix)
    get_filename_component(real "${file}" REALPATH)
    set(owner "")
    # Merged /usr: dpkg may know the file by its path under /bin or /lib.
    string(REGEX REPLACE "^/usr/(s?bin|lib[^/]*)/" "/\\1/" unmerged "${real}")
    foreach(path IN ITEMS "${file}" "${real}" "${unmerged}")
        execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owners
            RESULT_VARIABLE result ERROR_QUIET)
        if(NOT result EQUAL 0)
            continue()
        endif()
        string(REGEX MATCHALL "[^\n]+" owners "${owners}")
        foreach(line IN LISTS owners)
            string(FIND "${line}" ": ${path}" at)
            string(LENGTH "${line}" length)
            string(LENGTH ": ${path}" tail)
            math(EXPR end "${length} - ${tail}")
            if(at GREATER 0 AND at EQUAL end AND NOT line MATCHES "^diversion ")
                string(SUBSTRING "${line}" 0 ${at} owner)
                break()
            endif()
        endforeach()
        if(NOT owner STREQUAL "")
            break()
        endif()
    endforeach()
    if(owner STREQUAL "" AND ARGV2 STREQUAL "OPTIONAL")
        set(${prefix}_name "" PARENT_SCOPE)
        return()
    elseif(owner STREQUAL "")
        libraries_fail("${real}: no Debian package holds it")
    endif()
    # One file may be in several architectures' copies of a package.
    string(REGEX REPLACE ",.*" "" owner "${owner}")
    libraries_run(fields dpkg-query -W
        "-f=\${Package}\\t\${Version}\\t\${Architecture}\\t\${source:Package}\\t\${source:Version}" "${owner}")
    string(REPLACE "\t" ";" fields "${fields}")
    list(GET fields 0 name)
    list(GET fields 1 dpkg_version)
    list(GET fields 2 arch)
    list(GET fields 3 source)
    list(GET fields 4 source_version)
    string(REGEX REPLACE "cross[0-9]+$" "" version "${dpkg_version}")
    set(label "${name}")
    if(NOT arch STREQUAL "all")
        set(label "${name}:${arch}")
    endif()
    foreach(field name label version dpkg_version arch source source_version)
        set(${prefix}_${field} "${${field}}" PARENT_SCOPE)
    endforeach()
endfunction()

# A purl of a Debian source package at a version, in Debian 12.
function(debian_purl name version out)
    string(REPLACE "%" "%25" version "${version}")
    string(REPLACE "+" "%2B" version "${version}")
    string(REPLACE ":" "%3A" version "${version}")
    set(${out} "pkg:deb/debian/${name}@${version}?distro=debian-12" PARENT_SCOPE)
endfunction()

# What the link map says the linker put into the program: each object
# file it loaded whole, as "path", and each archive member it took, as
# "path(member)", with every path absolute and real; the program's own
# objects, named relative to the build tree, are left out.
function(linked_inputs map out)
    if(NOT EXISTS "${map}")
        libraries_fail("${map}: no link map")
    endif()
    file(STRINGS "${map}" lines)
    set(inputs "")
    set(in_members FALSE)
    foreach(line IN LISTS lines)
        if(line STREQUAL "Archive member included to satisfy reference by file (symbol)")
            set(in_members TRUE)
            continue()
        elseif(line MATCHES "^[A-Z][a-z]+ ")
            set(in_members FALSE)
        endif()
        if(in_members AND line MATCHES "^(/[^ ()]+\\.a)\\(([^)]+)\\)")
            get_filename_component(archive "${CMAKE_MATCH_1}" REALPATH)
            list(APPEND inputs "${archive}(${CMAKE_MATCH_2})")
        elseif(line MATCHES "^LOAD (/[^ ]+\\.o(bj)?)$")
            get_filename_component(object "${CMAKE_MATCH_1}" REALPATH)
            list(APPEND inputs "${object}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES inputs)
    list(SORT inputs)
    set(${out} "${inputs}" PARENT_SCOPE)
endfunction()

# The libraries of the table that a program holds, by its link map, in the
# table's order: <out> lists their names, and for each name N,
# <prefix>_N_inputs lists what of it went in and <prefix>_N_package names
# the Debian package (name version) it came from; the package's fields are
# in <prefix>_N_pkg_*, as debian_package() gives them, with _purl.
# Anything the linker took in that no entry of the table claims is an
# error: a program must not hold what its notices and bill leave out.
function(libraries_linked map prefix out)
    linked_inputs("${map}" inputs)
    set(found "")
    set(known_files "")
    foreach(input IN LISTS inputs)
        string(REGEX REPLACE "\\(.*\\)$" "" file "${input}")
        string(MAKE_C_IDENTIFIER "${file}" key)
        if(NOT key IN_LIST known_files)
            debian_package("${file}" file_${key})
            list(APPEND known_files ${key})
        endif()
        get_filename_component(leaf "${input}" NAME)
        set(claimed "")
        foreach(name IN LISTS library_names)
            if(NOT file_${key}_name MATCHES "${library_${name}_packages}")
                continue()
            endif()
            if(library_${name}_members)
                if(leaf MATCHES "${library_${name}_members}")
                    set(claimed ${name})
                    break()
                endif()
            elseif(claimed STREQUAL "")
                set(claimed ${name})
            endif()
        endforeach()
        if(claimed STREQUAL "")
            libraries_fail("${input}, from ${file_${key}_label}, is in the program, and no library of cmake/libraries.cmake is it")
        endif()
        list(APPEND ${claimed}_inputs "${input}")
        if(NOT DEFINED ${claimed}_key)
            set(${claimed}_key ${key})
        elseif(NOT file_${key}_label STREQUAL file_${${claimed}_key}_label)
            libraries_fail("${claimed} comes from ${file_${key}_label} and ${file_${${claimed}_key}_label} at once")
        endif()
    endforeach()
    foreach(name IN LISTS library_names)
        if(NOT DEFINED ${name}_inputs)
            continue()
        endif()
        list(APPEND found ${name})
        set(${prefix}_${name}_inputs "${${name}_inputs}" PARENT_SCOPE)
        set(key ${${name}_key})
        foreach(field name label version dpkg_version arch source source_version)
            set(${prefix}_${name}_pkg_${field} "${file_${key}_${field}}" PARENT_SCOPE)
        endforeach()
        set(source "${file_${key}_source}")
        set(source_version "${file_${key}_source_version}")
        if(library_${name}_bundles AND source MATCHES "${library_${name}_bundles}")
            set(source "${library_${name}_source}")
            set(source_version "${file_${key}_version}")
        endif()
        set(${prefix}_${name}_source "${source}" PARENT_SCOPE)
        set(${prefix}_${name}_source_version "${source_version}" PARENT_SCOPE)
        debian_purl("${source}" "${source_version}" purl)
        set(${prefix}_${name}_purl "${purl}" PARENT_SCOPE)
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The Debian packages, as "name:arch version" (or "name version" for one
# of all architectures), that installed the files given, in one query of
# dpkg for them all; a link counts with its own package and that of the
# file it leads to. <out> lists them, sorted; <out>_unowned lists the
# files of no package.
function(debian_packages_of out)
    set(paths "")
    foreach(file IN LISTS ARGN)
        get_filename_component(real "${file}" REALPATH)
        foreach(path IN ITEMS "${file}" "${real}")
            string(REGEX REPLACE "^/usr/(s?bin|lib[^/]*)/" "/\\1/" unmerged "${path}")
            list(APPEND paths "${path}" "${unmerged}")
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES paths)
    # Files of no package make dpkg-query fail; it still names the others.
    execute_process(COMMAND dpkg-query -S ${paths} OUTPUT_VARIABLE lines ERROR_QUIET)
    string(REGEX MATCHALL "[^\n]+" lines "${lines}")
    set(owners "")
    set(owned_paths "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^diversion " OR NOT line MATCHES "^([^ ]+): (/.*)$")
            continue()
        endif()
        set(path "${CMAKE_MATCH_2}")
        string(REPLACE ", " ";" names "${CMAKE_MATCH_1}")
        if(path IN_LIST paths)
            list(APPEND owners ${names})
            list(APPEND owned_paths "${path}")
        endif()
    endforeach()
    set(unowned "")
    foreach(file IN LISTS ARGN)
        get_filename_component(real "${file}" REALPATH)
        set(found FALSE)
        foreach(path IN ITEMS "${file}" "${real}")
            string(REGEX REPLACE "^/usr/(s?bin|lib[^/]*)/" "/\\1/" unmerged "${path}")
            if(path IN_LIST owned_paths OR unmerged IN_LIST owned_paths)
                set(found TRUE)
            endif()
        endforeach()
        if(NOT found)
            list(APPEND unowned "${real}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES owners)
    set(packages "")
    if(owners)
        libraries_run(fields dpkg-query -W "-f=\${Package}:\${Architecture} \${Version}\\n" ${owners})
        string(REGEX MATCHALL "[^\n]+" packages "${fields}")
        list(TRANSFORM packages REPLACE "^([^ ]+):all " "\\1 ")
        list(REMOVE_DUPLICATES packages)
        list(SORT packages)
    endif()
    list(REMOVE_DUPLICATES unowned)
    set(${out} "${packages}" PARENT_SCOPE)
    set(${out}_unowned "${unowned}" PARENT_SCOPE)
endfunction()
