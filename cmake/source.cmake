# Where a release's source comes from, for every step that names it:
#   source_commit(<top> <commit-out> <time-out>)
#       the commit and its time (seconds since 1970): git's, in a
#       checkout; in a tree unpacked from the source archive, which has no
#       .git, what `git archive` wrote into packaging/source-commit
#       (.gitattributes marks it export-subst)
#   project_address(<top> <out>)
#       the project's home and git address: SPLIT_IMAGE_ADDRESS (a CMake
#       variable or the environment), else the first line of
#       packaging/address that is not a comment. <out>_GIVEN is FALSE
#       when there is none, and <out> the placeholder under the reserved
#       .invalid that names no one's site.
cmake_minimum_required(VERSION 3.25)

function(source_commit top commit_out time_out)
    if(EXISTS "${top}/.git")
        execute_process(COMMAND git -C "${top}" log -1 --format=%H%n%ct
            OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE result ERROR_VARIABLE error)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "${top}: not a git checkout with a commit: ${error}")
        endif()
        string(REPLACE "\n" ";" stamp "${stamp}")
    elseif(EXISTS "${top}/packaging/source-commit")
        file(STRINGS "${top}/packaging/source-commit" stamp LIMIT_COUNT 2)
    else()
        set(stamp "")
    endif()
    list(LENGTH stamp count)
    if(count EQUAL 2)
        list(GET stamp 0 commit)
        list(GET stamp 1 time)
    endif()
    if(NOT count EQUAL 2 OR NOT commit MATCHES "^[0-9a-f]+$" OR NOT time MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${top}: neither a git checkout nor unpacked from a source archive made by `git archive`")
    endif()
    set(${commit_out} "${commit}" PARENT_SCOPE)
    set(${time_out} "${time}" PARENT_SCOPE)
endfunction()

set(project_address_placeholder "https://split-image.invalid/")
function(project_address top out)
    if(NOT DEFINED SPLIT_IMAGE_ADDRESS AND DEFINED ENV{SPLIT_IMAGE_ADDRESS})
        set(SPLIT_IMAGE_ADDRESS "$ENV{SPLIT_IMAGE_ADDRESS}")
    endif()
    if(NOT DEFINED SPLIT_IMAGE_ADDRESS AND EXISTS "${top}/packaging/address")
        file(STRINGS "${top}/packaging/address" lines REGEX "^[^#]")
        list(POP_FRONT lines SPLIT_IMAGE_ADDRESS)
    endif()
    string(STRIP "${SPLIT_IMAGE_ADDRESS}" address)
    if(address STREQUAL "")
        set(${out} "${project_address_placeholder}" PARENT_SCOPE)
        set(${out}_GIVEN FALSE PARENT_SCOPE)
        return()
    endif()
    # Written into JSON, control files and RPM tags as it is.
    if(NOT address MATCHES "^https://[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+$")
        message(FATAL_ERROR "the project's address is an https:// URL, not '${address}'")
    endif()
    set(${out} "${address}" PARENT_SCOPE)
    set(${out}_GIVEN TRUE PARENT_SCOPE)
endfunction()
