# Run by cpack once the files are staged: the folders get the usual mode,
# whatever the umask made them (the install's own folder mode does not
# reach the folders of a .deb).
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
        file(CHMOD "${path}" PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    endif()
endforeach()

# rpmbuild only brings time stamps after SOURCE_DATE_EPOCH down to it; an
# earlier one, such as a file copied from an older checkout or built before
# the last commit keeps, would go into the package as it is. So every
# staged file and folder gets that time here (the other generators write
# it into their archives themselves).
if(CPACK_GENERATOR STREQUAL "RPM" AND DEFINED ENV{SOURCE_DATE_EPOCH} AND staged)
    execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} ${staged}
                    COMMAND_ERROR_IS_FATAL ANY)
endif()
