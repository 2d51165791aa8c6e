# Run by cpack once a package is made; only the package goes to dist/.
#
# CPack gives the members of a .deb's outer ar archive the modes the umask
# left on them; binutils' deterministic mode writes them again with fixed
# modes, owners and times, in the same order.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        set(members debian-binary control.tar.gz data.tar.xz)
        set(work "${CPACK_TOPLEVEL_DIRECTORY}/ar-members")
        file(REMOVE_RECURSE "${work}")
        file(MAKE_DIRECTORY "${work}")
        execute_process(COMMAND "${CPACK_SPLIT_IMAGE_AR}" x "${package}" ${members}
                        WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE "${package}")
        execute_process(COMMAND "${CPACK_SPLIT_IMAGE_AR}" rcD "${package}" ${members}
                        WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
# A release gathers its packages in a folder of its own, which becomes
# dist/ once all of them and their sums are there.
if(DEFINED ENV{SPLIT_IMAGE_RELEASE_DIST})
    set(DIST "$ENV{SPLIT_IMAGE_RELEASE_DIST}")
else()
    set(DIST "${CPACK_SPLIT_IMAGE_DIST_DIR}")
endif()
file(MAKE_DIRECTORY "${DIST}")
file(COPY ${CPACK_PACKAGE_FILES} DESTINATION "${DIST}")

# dist/SHA256SUMS, made again after each package so that it never lags;
# the release, whose packages are made side by side, writes it once at its
# end instead.
if(NOT DEFINED ENV{SPLIT_IMAGE_RELEASE_DIST})
    include("${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake")
endif()
