# dist/split_image-<version>.intoto.jsonl: the release's provenance, one
# DSSE envelope on one line, whose payload is an in-toto Statement v1 with
# the SLSA v1.0 provenance predicate: every file SHA256SUMS lists, with its
# sha256; the commit and the project's address; the entry point; and every
# Debian package of the build record, as a purl with the sha256 of its
# .deb from apt's lists. It holds no time, so a commit's statement is the
# same bytes in every release; unsigned, the envelope has no signatures,
# and sign.cmake signs it. Included by release.cmake after SHA256SUMS, with
# top, commit and recorded_packages (build-record.cmake) set.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/source.cmake)

file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(split_image VERSION ")
string(REGEX REPLACE "^project\\(split_image VERSION ([0-9.]+).*" "\\1" version "${project_line}")
project_address("${top}" address)
string(REGEX REPLACE "/+$" "" home "${address}")
if(NOT DEFINED DIST)
    set(DIST "${top}/dist")
endif()
set(work "${top}/build/provenance")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(json_append list_var item)
    string(JSON at LENGTH "${${list_var}}")
    string(JSON out SET "${${list_var}}" ${at} "${item}")
    set(${list_var} "${out}" PARENT_SCOPE)
endfunction()

set(subjects "[]")
file(STRINGS "${DIST}/SHA256SUMS" sums)
foreach(line IN LISTS sums)
    string(REGEX MATCH "^([0-9a-f]+)  (.+)$" matched "${line}")
    json_append(subjects "{\"name\":\"${CMAKE_MATCH_2}\",\"digest\":{\"sha256\":\"${CMAKE_MATCH_1}\"}}")
endforeach()

set(source "{\"uri\":\"git+${address}\",\"digest\":{\"gitCommit\":\"${commit}\"}}")
set(dependencies "[]")
json_append(dependencies "${source}")
# What apt's lists say of each package at its version: the .deb's sha256.
set(wanted "")
foreach(entry IN LISTS recorded_packages)
    string(REGEX REPLACE "^([^ ]+) (.+)$" "\\1=\\2" entry "${entry}")
    list(APPEND wanted "${entry}")
endforeach()
execute_process(COMMAND apt-cache show --no-all-versions ${wanted}
    OUTPUT_VARIABLE records ERROR_QUIET)
string(REGEX MATCHALL "(^|\n)Package: [^\n]+(\n[^\n]+)*" records "${records}")
foreach(record IN LISTS records)
    string(REGEX MATCH "Package: ([^\n]+)" found "${record}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\nArchitecture: ([^\n]+)" found "${record}")
    set(arch "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\nVersion: ([^\n]+)" found "${record}")
    set(record_version "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\nSHA256: ([0-9a-f]+)" found "${record}")
    set(deb_sha256_${name}_${arch}_${record_version} "${CMAKE_MATCH_1}")
endforeach()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE host_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(unlisted "")
foreach(entry IN LISTS recorded_packages)
    if(NOT entry MATCHES "^([^ :]+)(:([^ ]+))? (.+)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(arch "${CMAKE_MATCH_3}")
    set(package_version "${CMAKE_MATCH_4}")
    if(arch STREQUAL "")
        set(arch all)
    endif()
    # A purl's version escapes what is not a plain character.
    string(REPLACE "%" "%25" purl_version "${package_version}")
    string(REPLACE "+" "%2B" purl_version "${purl_version}")
    string(REPLACE ":" "%3A" purl_version "${purl_version}")
    set(dependency "{\"uri\":\"pkg:deb/debian/${name}@${purl_version}?arch=${arch}&distro=debian-12\"}")
    set(digest "${deb_sha256_${name}_${arch}_${package_version}}")
    if(digest)
        string(JSON dependency SET "${dependency}" digest "{\"sha256\":\"${digest}\"}")
    else()
        list(APPEND unlisted "${name}:${arch} ${package_version}")
    endif()
    json_append(dependencies "${dependency}")
endforeach()
if(unlisted)
    list(JOIN unlisted ", " unlisted)
    message(STATUS "provenance: in no apt list, so named without the digest of their .deb: ${unlisted}")
endif()

set(definition "{}")
string(JSON definition SET "${definition}" buildType "\"${home}/docs/publishing.md#build-type\"")
string(JSON definition SET "${definition}" externalParameters
    "{\"source\":${source},\"entryPoint\":\"cmake -P cmake/release.cmake\"}")
string(JSON definition SET "${definition}" internalParameters "{\"builderArchitecture\":\"${host_arch}\"}")
string(JSON definition SET "${definition}" resolvedDependencies "${dependencies}")
set(predicate "{}")
string(JSON predicate SET "${predicate}" buildDefinition "${definition}")
string(JSON predicate SET "${predicate}" runDetails
    "{\"builder\":{\"id\":\"${home}/docs/publishing.md#builder\"}}")
set(statement "{}")
string(JSON statement SET "${statement}" _type "\"https://in-toto.io/Statement/v1\"")
string(JSON statement SET "${statement}" subject "${subjects}")
string(JSON statement SET "${statement}" predicateType "\"https://slsa.dev/provenance/v1\"")
string(JSON statement SET "${statement}" predicate "${predicate}")
file(WRITE "${work}/statement.json" "${statement}\n")
execute_process(COMMAND base64 -w0 "${work}/statement.json"
    OUTPUT_VARIABLE payload COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${DIST}/split_image-${version}.intoto.jsonl"
    "{\"payloadType\":\"application/vnd.in-toto+json\",\"payload\":\"${payload}\",\"signatures\":[]}\n")
message(STATUS "release: dist/split_image-${version}.intoto.jsonl, the provenance of every file of SHA256SUMS")
