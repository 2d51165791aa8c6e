# How many jobs this machine takes at once: no more than the cores this
# process may run on, and no more than its available memory holds at
# 512 MiB a job (a compiler of the suite takes some 330 MB, a case under
# Wine about as much), 1 GiB kept for the rest; one at least. Sets `jobs`
# where it is included; run as a script it prints the number:
#   cmake -P cmake/jobs.cmake
# nproc counts the cores this process may run on (taskset, a container's
# CPU set); CMake's own count is the machine's.
execute_process(COMMAND nproc OUTPUT_VARIABLE jobs RESULT_VARIABLE result
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT result EQUAL 0)
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(available_kib "")
if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo available_kib REGEX "^MemAvailable:")
    string(REGEX REPLACE "^MemAvailable: *([0-9]+) kB$" "\\1" available_kib "${available_kib}")
endif()
if(NOT available_kib MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT available_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
    math(EXPR available_kib "${available_mib} * 1024")
endif()
math(EXPR memory_jobs "(${available_kib} - 1048576) / 524288")
if(memory_jobs LESS jobs)
    set(jobs ${memory_jobs})
endif()
if(jobs LESS 1)
    set(jobs 1)
endif()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${jobs}")
endif()
