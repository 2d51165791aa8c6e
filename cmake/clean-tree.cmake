# A release names the commit it was built from, so it is made from that
# commit alone: a tree whose tracked files differ from it is refused. A
# tree unpacked from the source archive has no .git to ask: it is taken to
# be the commit that the archive names (source.cmake).
#   require_clean_tree(<what> <top> <out>)  sets <out> to the commit
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/source.cmake")

function(require_clean_tree what top out)
    if(NOT EXISTS "${top}/.git")
        source_commit("${top}" commit time)
        set(${out} "${commit}" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND git -C "${top}" rev-parse HEAD
        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what}: ${top}: not a git checkout with a commit: ${error}")
    endif()
    # The index refreshed first, so a file only touched is not a change.
    execute_process(COMMAND git -C "${top}" update-index -q --refresh
        OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND git -C "${top}" status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what}: ${top}: git status failed: ${error}")
    endif()
    if(NOT changes STREQUAL "")
        string(REGEX REPLACE "\n+$" "" changes "${changes}")
        string(REPLACE "\n" ", " changes "${changes}")
        message(FATAL_ERROR "${what}: ${top}: tracked files differ from commit ${commit}; commit or stash them first: ${changes}")
    endif()
    set(${out} "${commit}" PARENT_SCOPE)
endfunction()
