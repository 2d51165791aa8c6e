# The build record names the signing tools of a signed release, but it is
# listed in SHA256SUMS, and so written before anything is signed. So each
# key given first signs copies (an RPM, a zip, the apt repository, stand-ins
# for SHA256SUMS and the provenance) in a folder of their own, thrown away,
# by sign.cmake itself, in a process of its own: the watch around the
# release (release.cmake) sees the tools run as they will. Included by
# release.cmake, with top, DIST and signing_keys set.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(split_image VERSION ")
string(REGEX REPLACE "^project\\(split_image VERSION ([0-9.]+).*" "\\1" version "${project_line}")
set(rehearsed "")
set(defines "")
foreach(key IN LISTS signing_keys)
    if(NOT DEFINED ${key} AND DEFINED ENV{${key}})
        set(${key} "$ENV{${key}}")
    endif()
    if(${key})
        list(APPEND defines "-D${key}=${${key}}")
        list(APPEND rehearsed ${key})
    endif()
endforeach()
if(rehearsed)
    set(rehearsal "${top}/build/sign-rehearsal")
    file(REMOVE_RECURSE "${rehearsal}")
    file(MAKE_DIRECTORY "${rehearsal}")
    file(WRITE "${rehearsal}/SHA256SUMS" "a stand-in\n")
    file(WRITE "${rehearsal}/split_image-${version}.intoto.jsonl"
        "{\"payloadType\":\"application/vnd.in-toto+json\",\"payload\":\"e30K\",\"signatures\":[]}\n")
    foreach(kind rpm zip)
        file(GLOB found LIST_DIRECTORIES false "${DIST}/*.${kind}")
        if(found)
            list(GET found 0 one)
            file(COPY "${one}" DESTINATION "${rehearsal}")
        endif()
    endforeach()
    if(EXISTS "${DIST}/apt")
        file(COPY "${DIST}/apt" DESTINATION "${rehearsal}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -Dtop=${top} -Ddist=${rehearsal} ${defines}
        -P "${CMAKE_CURRENT_LIST_DIR}/sign.cmake"
        OUTPUT_FILE "${rehearsal}.log" ERROR_FILE "${rehearsal}.log" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${rehearsal}.log")
        message(FATAL_ERROR "release: signing copies failed (${result}); the log is above")
    endif()
    file(REMOVE_RECURSE "${rehearsal}")
    list(JOIN rehearsed ", " rehearsed)
    message(STATUS "release: the signing tools run once on copies, for the build record (${rehearsed})")
endif()
