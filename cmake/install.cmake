# What `cmake --install` puts where, for a plain install and for each kind
# of package.

# Folders made by the install get the usual mode, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual page names the version it belongs to.
configure_file(src/split_image.1.in split_image.1 @ONLY)
set(manual_page ${PROJECT_BINARY_DIR}/split_image.1)

# The project's address (packaging/address), which the .deb's copyright,
# the RPM's URL and SOURCES name.
include(cmake/source.cmake)
project_address(${PROJECT_SOURCE_DIR} project_home)

if(SPLIT_IMAGE_PACKAGE STREQUAL "archive")
    # One folder, everything side by side.
    set(program_dir .)
    if(WIN32)
        # Opened in Notepad and the like, so with Windows line ends; a
        # page in Windows' words, not the Linux user's Markdown.
        configure_file(packaging/README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
        configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
        install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
                DESTINATION .)
    else()
        # The README links the pages behind it, which come along.
        install(FILES ${manual_page} README.md LICENSE DESTINATION .)
        install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
    endif()
    # The notices of the libraries built into the program, read off its
    # link map after every link, and where their source is.
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        set(notices ${PROJECT_BINARY_DIR}/notices)
        add_custom_target(notices ALL
            COMMAND ${CMAKE_COMMAND} -DMAP=${PROJECT_BINARY_DIR}/split_image.map -DOUT=${notices}
                -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION} -DWINDOWS=${WIN32}
                -DADDRESS=${project_home} -DADDRESS_GIVEN=${project_home_GIVEN}
                -P ${PROJECT_SOURCE_DIR}/cmake/notices.cmake
            VERBATIM)
        add_dependencies(notices split_image)
        install(DIRECTORY ${notices}/ DESTINATION licenses)
    endif()
elseif(SPLIT_IMAGE_PACKAGE MATCHES "^(deb|rpm)$")
    # A distribution's layout, its documents compressed the most and with
    # no time stored. rpmbuild would compress the manual page itself, but
    # Debian's brp-compress uses bash's `read -d` under sh and compresses
    # nothing.
    find_program(GZIP gzip REQUIRED)
    set(documents ${manual_page})
    if(SPLIT_IMAGE_PACKAGE STREQUAL "deb")
        list(APPEND documents ${PROJECT_SOURCE_DIR}/packaging/changelog)
    endif()
    set(compressed)
    foreach(source ${documents})
        get_filename_component(name ${source} NAME)
        set(copy ${PROJECT_BINARY_DIR}/${SPLIT_IMAGE_PACKAGE}/${name})
        add_custom_command(OUTPUT ${copy}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
            COMMAND ${GZIP} -9nf ${copy}
            DEPENDS ${source}
            VERBATIM)
        list(APPEND compressed ${copy}.gz)
    endforeach()
    add_custom_target(compressed_documents ALL DEPENDS ${compressed})
    set(program_dir ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_BINARY_DIR}/${SPLIT_IMAGE_PACKAGE}/split_image.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(SPLIT_IMAGE_PACKAGE STREQUAL "deb")
        configure_file(packaging/copyright deb/copyright @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/split-image)
    else()
        # Marked as the licence in the file list (package.cmake); the
        # changelog is the package's own (rpm -q --changelog). The MIT
        # licence of liburing, linked in statically, asks for its notice
        # in every copy: Debian's, whose build of it the program holds.
        install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/split-image)
        if(SPLIT_IMAGE_SYNC_BATCH)
            install(FILES /usr/share/doc/liburing-dev/copyright
                    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/split-image
                    RENAME copyright-liburing-dev)
        endif()
    endif()
elseif(SPLIT_IMAGE_PACKAGE STREQUAL "")
    set(program_dir ${CMAKE_INSTALL_BINDIR})
    if(NOT WIN32)
        install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
else()
    message(FATAL_ERROR "SPLIT_IMAGE_PACKAGE is deb, rpm, archive or empty, not '${SPLIT_IMAGE_PACKAGE}'")
endif()

install(TARGETS split_image RUNTIME DESTINATION ${program_dir})
# Stripped, the program also loses what Debian's own tools strip from what
# they package: the toolchain's identification (.comment) and .note.
if(NOT WIN32)
    if(IS_ABSOLUTE "${program_dir}")
        set(program "\$ENV{DESTDIR}${program_dir}/$<TARGET_FILE_NAME:split_image>")
    else()
        set(program "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program_dir}/$<TARGET_FILE_NAME:split_image>")
    endif()
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                \"${program}\" COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endif()
