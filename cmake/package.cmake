# The packages `cpack` makes: a .deb, an RPM, a tarball of the static Linux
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
elseif(SPLIT_IMAGE_PACKAGE STREQUAL "rpm")
    set(CPACK_GENERATOR RPM)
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
    execute_process(
        COMMAND dpkg-query -W -f=\${Status} libc6:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
        OUTPUT_VARIABLE libc6_status ERROR_QUIET)
    if(NOT libc6_status STREQUAL "install ok installed")
        include(cmake/debian-cross-libc.cmake)
    endif()
endif()
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# RPM package names may hold an underscore, but one name for the package on
# every system is easier to find.
set(CPACK_RPM_PACKAGE_NAME split-image)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "${project_home}")
# RPM summaries start with a capital.
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 initial)
string(TOUPPER "${initial}" initial)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
set(CPACK_RPM_PACKAGE_SUMMARY "${initial}${rest}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Installed where the file list says, never moved elsewhere.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm-changelog)
set(CPACK_RPM_USER_FILELIST "%license ${CMAKE_INSTALL_FULL_DATAROOTDIR}/licenses/split-image/LICENSE")
if(SPLIT_IMAGE_SYNC_BATCH)
    list(APPEND CPACK_RPM_USER_FILELIST
        "%license ${CMAKE_INSTALL_FULL_DATAROOTDIR}/licenses/split-image/copyright-liburing-dev")
endif()
# The system's own folders belong to its filesystem package, not to this one.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    ${CMAKE_INSTALL_FULL_MANDIR} ${CMAKE_INSTALL_FULL_MANDIR}/man1
    ${CMAKE_INSTALL_FULL_DATAROOTDIR}/licenses)
set(CPACK_RPM_COMPRESSION_TYPE xz)
# The package's own time stamps from SOURCE_DATE_EPOCH (the files' are
# set to it in cpack-pre-build.cmake, and clamped to it), no name of the
# machine that built it, and who to ask.
# rpmbuild's clean-up after the install looks at the program with the
# target's binutils, which find it stripped already.
set(CPACK_RPM_SPEC_MORE_DEFINE
"%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define packager ${CPACK_PACKAGE_CONTACT}
%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}")
# Left unset, CPack takes the architecture of the machine that builds;
# Debian's armhf is ARMv7 with hardware floating point, RPM's armv7hl.
if(CMAKE_CROSSCOMPILING AND SPLIT_IMAGE_PACKAGE STREQUAL "rpm")
    if(processor MATCHES "^armv7")
        set(CPACK_RPM_PACKAGE_ARCHITECTURE armv7hl)
    else()
        set(CPACK_RPM_PACKAGE_ARCHITECTURE ${processor})
    endif()
endif()

include(CPack)
