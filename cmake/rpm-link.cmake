# CPack refuses to make an RPM in a folder whose path holds a space, as
# rpmbuild cannot work there. Such a build makes it through a link to its
# package folder, from a folder of its own under /tmp; CPack copies the
# package out through that link after its last script has run, so the
# link goes once cpack is done (release.cmake), or before the next cpack
# of the same build makes another. PACKAGE_DIR/rpm-link names it.

# Removes the link that PACKAGE_DIR/rpm-link names, and its folder.
function(remove_rpm_link package_dir)
    if(NOT EXISTS "${package_dir}/rpm-link")
        return()
    endif()
    file(READ "${package_dir}/rpm-link" link_dir)
    # The link itself, never what it leads to.
    file(REMOVE "${link_dir}/packages")
    file(REMOVE_RECURSE "${link_dir}")
    file(REMOVE "${package_dir}/rpm-link")
endfunction()

# The package folder CPack may work in: PACKAGE_DIR, or a link to it.
function(rpm_package_dir package_dir out)
    remove_rpm_link("${package_dir}")
    if(NOT package_dir MATCHES " ")
        set(${out} "${package_dir}" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND mktemp -d /tmp/split_image-rpm.XXXXXX
        OUTPUT_VARIABLE link_dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(CREATE_LINK "${package_dir}" "${link_dir}/packages" SYMBOLIC)
    file(WRITE "${package_dir}/rpm-link" "${link_dir}")
    set(${out} "${link_dir}/packages" PARENT_SCOPE)
endfunction()
