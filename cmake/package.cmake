# The packages `cpack` makes: a .deb, a tarball of the static Linux
# program and a zip of the Windows one, each copied into dist/ at the top
# of the tree. The bytes depend on the sources alone: time stamps come from
# the last commit (cpack-project-config.cmake), modes are set here and in
# the pre- and post-build scripts.
set(CPACK_PACKAGE_NAME split_image)
set(CPACK_PACKAGE_VENDOR "the split_image authors")
set(CPACK_PACKAGE_CONTACT "split_image developers <split-image@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"split_image is started in a directory that holds the image file
player_new.bin. It reads the image's first 500000 bytes and writes seven
fixed byte ranges of it into seven raw files beside it: bank0.C, bank1.C,
bank3.C, bank4.C, bank6.C, const.C and vars.C. Each file is marked
read-only once it is complete. A rerun on the same image succeeds and
changes nothing, and a link or special file under an output's name is
refused, never written through.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT WIN32)
    # The .exe is stripped as it is linked (CMakeLists.txt).
    set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_THREADS 0)

# CPack stages in its package folder too, so the packages land in the build
# tree and only the finished files are copied out.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SPLIT_IMAGE_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-pre-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-post-build.cmake)
set(CPACK_SPLIT_IMAGE_AR ${CMAKE_AR})
set(CPACK_SPLIT_IMAGE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project-config.cmake)

if(WIN32)
    set(system windows)
else()
    string(TOLOWER ${CMAKE_SYSTEM_NAME} system)
endif()
string(TOLOWER ${CMAKE_SYSTEM_PROCESSOR} processor)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${system}-${processor})
if(WIN32)
    set(CPACK_GENERATOR ZIP)
elseif(SPLIT_IMAGE_PACKAGE STREQUAL "deb")
    set(CPACK_GENERATOR DEB)
else()
    set(CPACK_GENERATOR TGZ)
endif()

# Debian package names take no underscore.
set(CPACK_DEBIAN_PACKAGE_NAME split-image)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Left unset, CPack takes the architecture of the machine that builds.
if(CMAKE_CROSSCOMPILING AND SPLIT_IMAGE_PACKAGE STREQUAL "deb")
    execute_process(
        COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
        OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
