# Builds against the target architecture's own Debian C library,
# libc6-dev:<arch> under /usr/lib/<triplet> and /usr/include/<triplet>,
# rather than the cross compiler's copy under /usr/<triplet>: the cross
# package (libc6-dev-<arch>-cross) is made once per Debian release and
# carries none of its security updates, while libc6-dev:<arch> is the same
# source package as this machine's own, at the same patched version. It
# matters to a static program, which keeps the library it was linked with.
# Included by a toolchain file once it has set cross_prefix.
set(multiarch_libdir /usr/lib/${cross_prefix})
if(NOT EXISTS ${multiarch_libdir}/libc.a OR NOT EXISTS /usr/include/${cross_prefix}/bits)
    execute_process(COMMAND dpkg-architecture -t ${cross_prefix} -q DEB_HOST_ARCH
        OUTPUT_VARIABLE debian_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    message(FATAL_ERROR "${multiarch_libdir}/libc.a: missing: install libc6-dev:${debian_arch}")
endif()

# The compiler's own header folders, in its order, less the cross C
# library's; the rest (its C++ library's, its own, then /usr/include/<triplet>
# and /usr/include) already holds libc6-dev:<arch>'s headers. Given again
# after -nostdinc, the order is kept, which #include_next needs.
execute_process(COMMAND ${cross_prefix}-g++ -xc++ -E -v /dev/null
    OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT search MATCHES "#include <...> search starts here:\n(.*)\nEnd of search list")
    message(FATAL_ERROR "${cross_prefix}-g++: cannot tell where it looks for headers")
endif()
string(REGEX MATCHALL "[^\n]+" folders "${CMAKE_MATCH_1}")
get_filename_component(cross_include /usr/${cross_prefix}/include REALPATH)
set(include_flags "-nostdinc")
foreach(folder IN LISTS folders)
    string(STRIP "${folder}" folder)
    get_filename_component(folder "${folder}" REALPATH)
    if(NOT folder STREQUAL cross_include)
        string(APPEND include_flags " -isystem ${folder}")
    endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${include_flags}")
# -B puts the folder first for start files (crt1.o, crti.o) and libraries
# alike, ahead of the cross copies the compiler would take.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${multiarch_libdir}/")
