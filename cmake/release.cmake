# Makes a release: every release... workflow preset in CMakePresets.json, in
# the file's order, into an empty dist/, stopping at the first that fails.
# Each package's CPack run adds it to dist/ and writes dist/SHA256SUMS
# again. From the top of the tree:
#   cmake -P cmake/release.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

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

# What dist/ holds is this release and nothing older.
file(REMOVE_RECURSE "${top}/dist")
foreach(name IN LISTS workflows)
    message(STATUS "release: workflow ${name}")
    execute_process(COMMAND "${CMAKE_COMMAND}" --workflow --preset ${name}
                    WORKING_DIRECTORY "${top}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "release: workflow ${name} failed")
    endif()
endforeach()
list(JOIN workflows ", " made)
message(STATUS "release: dist/ holds the packages of ${made}, and SHA256SUMS")
# A bill of materials beside each package, SHA256SUMS over them all, and
# its signatures when keys are given.
include(${CMAKE_CURRENT_LIST_DIR}/sbom.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)
