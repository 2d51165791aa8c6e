# Makes a release: every release... workflow preset in CMakePresets.json,
# side by side, as many at once as the machine has cores (RELEASE_JOBS
# sets another number), into an empty dist/. CTest schedules them; each
# workflow's output goes to build/release-logs/NAME.log, and the log of one
# that fails is printed. No new workflow starts after a failure. The
# packages are made in folders of their own, so running them at once
# changes none of their bytes; dist/SHA256SUMS is written once, at the end.
# From the top of the tree:
#   cmake -P cmake/release.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# One workflow, as CTest starts it below.
if(DEFINED RELEASE_WORKFLOW)
    execute_process(COMMAND "${CMAKE_COMMAND}" --workflow --preset ${RELEASE_WORKFLOW}
                    WORKING_DIRECTORY "${top}" RESULT_VARIABLE result
                    OUTPUT_FILE "${RELEASE_LOG}" ERROR_FILE "${RELEASE_LOG}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "release: workflow ${RELEASE_WORKFLOW} failed (${result}); its log: ${RELEASE_LOG}")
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

if(DEFINED ENV{RELEASE_JOBS})
    set(jobs "$ENV{RELEASE_JOBS}")
else()
    # nproc counts the cores this process may run on (taskset, a
    # container's CPU set); CMake's own count is the machine's.
    execute_process(COMMAND nproc OUTPUT_VARIABLE jobs RESULT_VARIABLE result
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT result EQUAL 0)
        cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
endif()
# The builds inside each workflow, when no build preset says otherwise.
if(NOT DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} "${jobs}")
endif()
# Each package's CPack run would write SHA256SUMS while others are still
# being copied to dist/.
set(ENV{SPLIT_IMAGE_RELEASE_WRITES_SUMS} 1)

# What dist/ holds is this release and nothing older.
file(REMOVE_RECURSE "${top}/dist")
set(driver "${top}/build/release-driver")
set(logs "${top}/build/release-logs")
file(REMOVE_RECURSE "${driver}" "${logs}")
file(MAKE_DIRECTORY "${driver}" "${logs}")
set(tests "")
foreach(name IN LISTS workflows)
    string(APPEND tests "add_test(${name} \"${CMAKE_COMMAND}\" -DRELEASE_WORKFLOW=${name}"
                        " \"-DRELEASE_LOG=${logs}/${name}.log\" -P \"${CMAKE_CURRENT_LIST_FILE}\")\n")
endforeach()
file(WRITE "${driver}/CTestTestfile.cmake" "${tests}")

list(LENGTH workflows total)
message(STATUS "release: ${total} workflows, ${jobs} at a time; logs in ${logs}")
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${driver}" --parallel ${jobs}
                        --stop-on-failure --no-tests=error
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    set(failed "")
    if(EXISTS "${driver}/Testing/Temporary/LastTestsFailed.log")
        file(STRINGS "${driver}/Testing/Temporary/LastTestsFailed.log" lines)
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[0-9]+:" "" name "${line}")
            list(APPEND failed ${name})
        endforeach()
    endif()
    foreach(name IN LISTS failed)
        message(STATUS "release: the log of ${name}, ${logs}/${name}.log:")
        execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${logs}/${name}.log")
    endforeach()
    list(JOIN failed ", " failed)
    message(FATAL_ERROR "release: failed: ${failed}")
endif()

set(DIST "${top}/dist")
include("${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake")
list(JOIN workflows ", " made)
message(STATUS "release: dist/ holds the packages of ${made}, and SHA256SUMS")
# A bill of materials beside each package, the record of what built them,
# SHA256SUMS over them all, and the signatures when keys are given.
include(${CMAKE_CURRENT_LIST_DIR}/sbom.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/build-record.cmake)
include("${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake")
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)
