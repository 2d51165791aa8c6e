# Read by cpack before each generator: every time stamp in a package is the
# last commit's (or, built from the source archive, the commit's it names),
# unless SOURCE_DATE_EPOCH says otherwise. Worked out here, not at
# configure time, so that it follows the commits.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    include("${CPACK_SPLIT_IMAGE_SOURCE_DIR}/cmake/source.cmake")
    source_commit("${CPACK_SPLIT_IMAGE_SOURCE_DIR}" commit commit_time)
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
# A zip stores local times.
set(ENV{TZ} UTC)
if(CPACK_GENERATOR STREQUAL "RPM")
    include("${CPACK_SPLIT_IMAGE_SOURCE_DIR}/cmake/rpm-link.cmake")
    rpm_package_dir("${CPACK_PACKAGE_DIRECTORY}" CPACK_PACKAGE_DIRECTORY)
endif()
