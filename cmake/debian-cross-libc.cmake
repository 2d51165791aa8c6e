# Points dpkg-shlibdeps at the C library of a machine whose libc6 cannot be
# installed here beside the machine's own: Debian 12 has no libc6:riscv64,
# only the cross compiler's copy under /usr/riscv64-linux-gnu/lib.
#
# dpkg-shlibdeps asks dpkg which package a library comes from. The copy
# comes from libc6-riscv64-cross, whose shlibs file would make the .deb
# depend on "libc6:riscv64 (>= 2.36)": a name with an architecture, and the
# version the copy was built from rather than the one the program needs.
# So the copy's C library and the loader it needs are linked (or copied)
# into a tree of the build that no package owns, beside a symbols file,
# DEBIAN/symbols, that gives every symbol of version GLIBC_2.x the minimum
# version 2.x, as Debian's own libc6 symbols files do. Found there through
# -l (CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS), they make
# dpkg-shlibdeps write "libc6 (>= 2.x)" for the newest GLIBC_2.x among the
# program's version needs: what `readelf -V` lists under .gnu.version_r.
set(cross_libc_tree ${PROJECT_BINARY_DIR}/cross-libc6)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6
    OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(libc ${libc} REALPATH)
get_filename_component(libc_dir ${libc} DIRECTORY)
if(CMAKE_READELF)
    set(readelf ${CMAKE_READELF})
else()
    find_program(readelf readelf REQUIRED)
endif()
execute_process(COMMAND ${readelf} --dynamic --wide ${libc}
    OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE ".*\\[(.+)\\]" "\\1")

file(REMOVE_RECURSE ${cross_libc_tree})
file(MAKE_DIRECTORY ${cross_libc_tree}/DEBIAN ${cross_libc_tree}/lib)
set(symbols "")
foreach(name libc.so.6 ${needed})
    file(CREATE_LINK ${libc_dir}/${name} ${cross_libc_tree}/lib/${name} COPY_ON_ERROR)
    execute_process(COMMAND ${readelf} --dyn-syms --wide ${libc_dir}/${name}
        OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[^\n]+" lines "${table}")
    set(entries "")
    foreach(line IN LISTS lines)
        # Defined here (not UND), in a public version of the C library.
        if(NOT line MATCHES " UND " AND line MATCHES " ([^ @]+)@@?GLIBC_(2[.0-9]+)$")
            list(APPEND entries " ${CMAKE_MATCH_1}@GLIBC_${CMAKE_MATCH_2} ${CMAKE_MATCH_2}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES entries)
    list(SORT entries)
    list(JOIN entries "\n" entries)
    string(APPEND symbols "${name} libc6 #MINVER#\n${entries}\n")
endforeach()
file(WRITE ${cross_libc_tree}/DEBIAN/symbols "${symbols}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${cross_libc_tree}/lib)
