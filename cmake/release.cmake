# Makes a release: every release... workflow preset in CMakePresets.json,
# side by side, into an empty dist/, from a tree whose tracked files are
# as committed. From the top of the tree:
#   cmake -P cmake/release.cmake
#
# GNU Make schedules it, and its jobserver bounds it: no more jobs at once,
# compilers included, than cmake/jobs.cmake finds room for in the cores
# and the memory (RELEASE_JOBS sets another number). Started under a
# jobserver already (by CI, or by a make rule marked `+`), it takes its
# job slots from that one. It runs each workflow's steps (the presets'
# configure, build, test and package) in two passes: first every
# workflow's configure and build, beside one build of the host's test
# suite in build/release-suite (SPLIT_IMAGE_SUITE_BUILD names another
# build whose suite is built already); then each workflow's test step,
# which runs that suite against the workflow's program, natively, under
# qemu or under Wine, and its package. Each workflow's output goes to
# build/release-logs/NAME.log, and the log of one that fails is printed.
# No new step starts after a failure. The packages are made in folders of
# their own, so running them at once changes none of their bytes;
# dist/SHA256SUMS is written once, at the end, and dist/ appears only then,
# whole: a release that fails leaves none (what it made so far is in
# build/release-dist).
cmake_minimum_required(VERSION 3.25)
get_filename_component(top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# A release is a commit's: its bills and signatures name HEAD.
include("${CMAKE_CURRENT_LIST_DIR}/clean-tree.cmake")
require_clean_tree(release "${top}" commit)

# The host's suite, built once for every workflow's test step, or the
# build SPLIT_IMAGE_SUITE_BUILD names, whose suite is built already.
if(DEFINED ENV{SPLIT_IMAGE_SUITE_BUILD})
    set(suite "$ENV{SPLIT_IMAGE_SUITE_BUILD}")
else()
    set(suite "${top}/build/release-suite")
endif()
set(logs "${top}/build/release-logs")
set(signing_keys SPLIT_IMAGE_MINISIGN_KEY SPLIT_IMAGE_GPG_KEY SPLIT_IMAGE_AUTHENTICODE_CERT
    SPLIT_IMAGE_AUTHENTICODE_KEY SPLIT_IMAGE_TIMESTAMP_URL)


# One step of the release, as the scheduler below starts it.
if(DEFINED RELEASE_STEP)
    include("${CMAKE_CURRENT_LIST_DIR}/rpm-link.cmake")
    if(RELEASE_STEP STREQUAL "suite")
        set(first "${CMAKE_COMMAND}" -S "${top}" -B "${suite}")
        set(second "${CMAKE_COMMAND}" --build "${suite}" --target split_image_tests)
    elseif(RELEASE_STEP STREQUAL "build")
        set(ENV{SPLIT_IMAGE_SUITE_BUILD} "${suite}")
        set(first "${CMAKE_COMMAND}" --preset ${RELEASE_WORKFLOW})
        set(second "${CMAKE_COMMAND}" --build --preset ${RELEASE_WORKFLOW})
    elseif(RELEASE_STEP STREQUAL "test")
        set(first "${CMAKE_CTEST_COMMAND}" --preset ${RELEASE_WORKFLOW})
        set(second "${CMAKE_CPACK_COMMAND}" --preset ${RELEASE_WORKFLOW})
    else()
        set(first "")
        set(second "${CMAKE_CPACK_COMMAND}" --preset ${RELEASE_WORKFLOW})
    endif()
    foreach(command IN ITEMS first second)
        if("${${command}}" STREQUAL "")
            continue()
        endif()
        list(JOIN ${command} " " shown)
        message(STATUS "release: ${shown}")
        execute_process(COMMAND ${${command}} WORKING_DIRECTORY "${top}" RESULT_VARIABLE result)
        remove_rpm_link("${top}/build/${RELEASE_WORKFLOW}/packages")
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "release: ${RELEASE_WORKFLOW}: failed (${result}): ${shown}")
        endif()
    endforeach()
    return()
endif()

if(NOT EXISTS "${top}/.git" AND NOT EXISTS "$ENV{SPLIT_IMAGE_SOURCE_ARCHIVE}")
    message(FATAL_ERROR "release: ${top} is not a git checkout: SPLIT_IMAGE_SOURCE_ARCHIVE names the source archive it was unpacked from")
endif()
# The address the packages, bills and provenance name: a signed release
# vouches for it, so it is given (packaging/address, SPLIT_IMAGE_ADDRESS).
# The steps below read it from the environment.
project_address("${top}" address)
if(address_GIVEN)
    set(ENV{SPLIT_IMAGE_ADDRESS} "${address}")
    message(STATUS "release: the project's address: ${address}")
else()
    foreach(key SPLIT_IMAGE_MINISIGN_KEY SPLIT_IMAGE_GPG_KEY SPLIT_IMAGE_AUTHENTICODE_CERT)
        if(${key} OR NOT "$ENV{${key}}" STREQUAL "")
            message(FATAL_ERROR "release: ${key} is given, but no address of the project (packaging/address, SPLIT_IMAGE_ADDRESS): a signed release names where its source is")
        endif()
    endforeach()
    message(STATUS "release: no address of the project given (packaging/address, SPLIT_IMAGE_ADDRESS); the packages name ${address}")
endif()

# The whole release runs under watch-opens, which sees every file its steps
# open and execute, and from which build-record.cmake names the packages
# used: built first, with the compiler the release builds with.
if(NOT DEFINED RELEASE_STEP AND NOT DEFINED ENV{WATCH_OPENS})
    set(watch "${top}/build/release-watch")
    file(REMOVE_RECURSE "${watch}")
    file(MAKE_DIRECTORY "${watch}")
    find_program(cxx NAMES c++ g++ REQUIRED NO_CACHE)
    execute_process(COMMAND "${cxx}" -O2 -o "${watch}/watch-opens" "${CMAKE_CURRENT_LIST_DIR}/watch-opens.cpp"
        COMMAND_ERROR_IS_FATAL ANY)
    # Wine finds its fonts through fontconfig, which reads every font file
    # where the machine's cache of them is missing or old: what a release
    # opens would hang on a cache that no package holds. The release's
    # own, made afresh, has it read them all alike on every machine; in a
    # folder of /tmp, as the suite's runs as nobody read it too, whatever
    # the umask and the tree's path.
    set(fonts_folder "")
    if(EXISTS /etc/fonts/fonts.conf)
        execute_process(COMMAND mktemp -d /tmp/split_image-fonts.XXXXXX
            OUTPUT_VARIABLE fonts_folder OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        file(READ /etc/fonts/fonts.conf fonts)
        string(REGEX REPLACE "<cachedir[^>]*>[^<]*</cachedir>" "" fonts "${fonts}")
        string(REPLACE "<include ignore_missing=\"yes\">conf.d</include>"
            "<include ignore_missing=\"yes\">/etc/fonts/conf.d</include>" fonts "${fonts}")
        string(REPLACE "</fontconfig>" "<cachedir>${fonts_folder}/cache</cachedir>\n</fontconfig>" fonts "${fonts}")
        file(WRITE "${fonts_folder}/fonts.conf" "${fonts}")
        file(MAKE_DIRECTORY "${fonts_folder}/cache")
        file(CHMOD "${fonts_folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
        file(CHMOD "${fonts_folder}/fonts.conf" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        # Sticky and open to all, as /tmp is: nobody's runs keep theirs too.
        execute_process(COMMAND chmod 1777 "${fonts_folder}/cache" COMMAND_ERROR_IS_FATAL ANY)
        set(ENV{FONTCONFIG_FILE} "${fonts_folder}/fonts.conf")
    endif()
    set(forwarded "")
    foreach(key IN LISTS signing_keys)
        if(DEFINED ${key})
            list(APPEND forwarded "-D${key}=${${key}}")
        endif()
    endforeach()
    execute_process(COMMAND "${watch}/watch-opens" "${watch}/opened.txt" /usr/ /etc/ /opt/ /var/lib/
        -- "${CMAKE_COMMAND}" ${forwarded} -P "${CMAKE_CURRENT_LIST_FILE}" RESULT_VARIABLE result)
    if(fonts_folder)
        file(REMOVE_RECURSE "${fonts_folder}")
    endif()
    if(result EQUAL 125)
        message(FATAL_ERROR "release: watch-opens could not watch the release (it needs root, and / a mount), and the build record names what it finds")
    elseif(NOT result EQUAL 0)
        message(FATAL_ERROR "release: failed (${result})")
    endif()
    return()
endif()

file(READ "${top}/CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" workflowPresets)
math(EXPR last "${count} - 1")
set(workflows "")
foreach(i RANGE ${last})
    string(JSON name GET "${presets}" workflowPresets ${i} name)
    if(name MATCHES "^release")
        list(APPEND workflows ${name})
    endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/jobs.cmake")
if(DEFINED ENV{RELEASE_JOBS})
    set(jobs "$ENV{RELEASE_JOBS}")
    set(make_jobs "-j${jobs}")
    set(slots "${jobs} jobs at once")
elseif("$ENV{MAKEFLAGS}" MATCHES "--jobserver-auth=")
    set(make_jobs "")
    set(slots "in the job slots of the jobserver it was started under")
else()
    set(make_jobs "-j${jobs}")
    set(slots "${jobs} jobs at once")
endif()
# The builds inside each step take their job slots from the jobserver; a
# number of their own would start a scheduler of their own.
unset(ENV{CMAKE_BUILD_PARALLEL_LEVEL})
# The same bytes in any locale; and the tools whose words are read, such
# as the Wine suite's, in English.
set(ENV{LC_ALL} C.UTF-8)
unset(ENV{LANGUAGE})
# What dist/ holds is one whole release and nothing older: the packages
# are gathered beside the builds, and that folder becomes dist/ once its
# sums and signatures are written, so a release that fails or is stopped
# leaves no dist/ at all. There, each package's CPack run writes no
# SHA256SUMS, as others are still being copied in.
set(staging "${top}/build/release-dist")
file(REMOVE_RECURSE "${top}/dist" "${staging}")
set(ENV{SPLIT_IMAGE_RELEASE_DIST} "${staging}")
set(driver "${top}/build/release-driver")
file(REMOVE_RECURSE "${driver}" "${logs}")
file(MAKE_DIRECTORY "${driver}" "${logs}")
# Each step appends to its workflow's log, and marks a failure for the
# report below. A rule marked `+` hands the jobserver to what it starts.
function(release_rule target step name done)
    string(APPEND rules ".PHONY: ${target}\n${target}:${ARGN}\n"
        "\t+@\"${CMAKE_COMMAND}\" -DRELEASE_STEP=${step} -DRELEASE_WORKFLOW=${name}"
        " -P \"${CMAKE_CURRENT_LIST_FILE}\" >>\"${logs}/${name}.log\" 2>&1"
        " || { : >\"${logs}/${name}.failed\"; exit 1; }\n"
        "\t@echo \"-- release: ${name}: ${done}\"\n")
    set(rules "${rules}" PARENT_SCOPE)
endfunction()
# Runs the rules; after a failure, prints the logs of what failed and stops.
function(release_pass rules)
    file(WRITE "${driver}/Makefile" "${rules}")
    execute_process(COMMAND make -s ${make_jobs} -C "${driver}" RESULT_VARIABLE result)
    if(result EQUAL 0)
        return()
    endif()
    file(GLOB failed_marks "${logs}/*.failed")
    set(failed "")
    foreach(mark IN LISTS failed_marks)
        get_filename_component(name "${mark}" NAME_WE)
        list(APPEND failed ${name})
        message(STATUS "release: the log of ${name}, ${logs}/${name}.log:")
        execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${logs}/${name}.log")
    endforeach()
    list(JOIN failed ", " failed)
    message(FATAL_ERROR "release: failed (${result}): ${failed}")
endfunction()

list(LENGTH workflows total)
message(STATUS "release: ${total} workflows, ${slots}; logs in ${logs}")
# First every workflow's configure and build, beside the suite's.
set(rules "all: ${workflows}\n")
string(REPLACE ";" " " rules "${rules}")
if(DEFINED ENV{SPLIT_IMAGE_SUITE_BUILD})
    message(STATUS "release: the suite of $ENV{SPLIT_IMAGE_SUITE_BUILD}, built already")
else()
    string(REPLACE "all:" "all: suite" rules "${rules}")
    release_rule(suite suite suite built)
endif()
foreach(name IN LISTS workflows)
    release_rule(${name} build ${name} built)
endforeach()
release_pass("${rules}")

# Then the suite against each workflow's program, and the packages. A
# program of the same bytes as one before it (a .deb's and an RPM's, built
# alike) is the same program: its workflow packages it once that one's
# suite has passed.
# Those that take longest first: under Wine, then under qemu.
set(windows "")
set(emulated "")
set(native "")
foreach(name IN LISTS workflows)
    file(STRINGS "${top}/build/${name}/CMakeCache.txt" toolchain REGEX "^CMAKE_TOOLCHAIN_FILE:")
    if(EXISTS "${top}/build/${name}/split_image.exe")
        list(APPEND windows ${name})
    elseif(toolchain)
        list(APPEND emulated ${name})
    else()
        list(APPEND native ${name})
    endif()
endforeach()
set(workflows ${windows} ${emulated} ${native})
set(rules "all: ${workflows}\n")
string(REPLACE ";" " " rules "${rules}")
set(tested_hashes "")
set(tested_names "")
foreach(name IN LISTS workflows)
    file(GLOB program "${top}/build/${name}/split_image" "${top}/build/${name}/split_image.exe")
    file(SHA256 "${program}" hash)
    list(FIND tested_hashes ${hash} tested)
    if(tested EQUAL -1)
        list(APPEND tested_hashes ${hash})
        list(APPEND tested_names ${name})
        release_rule(${name} test ${name} "tested and packaged")
    else()
        list(GET tested_names ${tested} same)
        release_rule(${name} package ${name} "packaged; its program is ${same}'s, byte for byte" " ${same}")
    endif()
endforeach()
release_pass("${rules}")

set(DIST "${staging}")
set(dist "${staging}")
# The source archive, a bill of materials beside each package, the
# repositories (which their own indexes cover, signed by sign.cmake), the
# record of what built them all, SHA256SUMS over the files, the provenance
# of those, and the signatures when keys are given. The record comes once
# everything but the signing has run, and the signing tools are run first
# on copies (sign-rehearsal.cmake), so that it names them too.
include(${CMAKE_CURRENT_LIST_DIR}/source-archive.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sbom.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/repositories.cmake)
source_commit("${top}" commit commit_time)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(commit_time "$ENV{SOURCE_DATE_EPOCH}")
endif()
apt_repository("${DIST}" ${commit_time})
file(GLOB rpms "${DIST}/*.rpm")
rpm_repository("${DIST}" ${commit_time} "" "" ${rpms})
message(STATUS "release: dist/apt/ and dist/rpm/, the repositories")
include(${CMAKE_CURRENT_LIST_DIR}/sign-rehearsal.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/build-record.cmake)
include("${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake")
include(${CMAKE_CURRENT_LIST_DIR}/provenance.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)
file(RENAME "${staging}" "${top}/dist")
list(JOIN workflows ", " made)
message(STATUS "release: dist/ holds the packages of ${made}")
