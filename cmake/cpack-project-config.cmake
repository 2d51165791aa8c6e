# Read by cpack before each generator: every time stamp in a package is the
# last commit's, unless SOURCE_DATE_EPOCH says otherwise. Worked out here,
# not at configure time, so that it follows the commits.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND git -C "${CPACK_SPLIT_IMAGE_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE commit_time
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_result
        ERROR_QUIET)
    if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
    else()
        message(WARNING "no commit to take time stamps from; set SOURCE_DATE_EPOCH for a package that can be made again")
    endif()
endif()
# A zip stores local times.
set(ENV{TZ} UTC)
if(CPACK_GENERATOR STREQUAL "RPM")
    include("${CPACK_SPLIT_IMAGE_SOURCE_DIR}/cmake/rpm-link.cmake")
    rpm_package_dir("${CPACK_PACKAGE_DIRECTORY}" CPACK_PACKAGE_DIRECTORY)
endif()
