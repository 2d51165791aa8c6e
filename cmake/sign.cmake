# Signs dist/SHA256SUMS, which lists every package and bill of materials,
# with the keys the release is given, each as a CMake variable (-D before
# -P) or an environment variable of the same name:
#   SPLIT_IMAGE_MINISIGN_KEY  a minisign secret key file: SHA256SUMS.minisig
#   SPLIT_IMAGE_GPG_KEY       a GPG key id or fingerprint: SHA256SUMS.asc,
#                             and copies of the RPMs signed with it in
#                             dist/signed/, for rpm -K
#   SPLIT_IMAGE_AUTHENTICODE_CERT, SPLIT_IMAGE_AUTHENTICODE_KEY
#                             a code-signing certificate (its chain) and
#                             its private key, PEM files: copies of the
#                             zips in dist/signed/ whose .exes carry an
#                             Authenticode signature
#   SPLIT_IMAGE_TIMESTAMP_URL an RFC 3161 timestamp authority's address:
#                             the Authenticode signatures carry its
#                             timestamp, and so go on validating once the
#                             certificate has expired
# A signed release names where its source is: it is refused without the
# project's address (packaging/address, SPLIT_IMAGE_ADDRESS).
# The signatures are files of their own, so the packages are the same bytes
# signed or not. Included by release.cmake once SHA256SUMS is final; on its
# own, it signs the dist/ at the top of the tree:
#   cmake -DSPLIT_IMAGE_MINISIGN_KEY=~/.minisign/split_image.key -P cmake/sign.cmake
# A tree with changes not committed gets no signature: its trusted comment
# names the commit.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED top)
    get_filename_component(top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/clean-tree.cmake)
require_clean_tree(sign "${top}" commit)
if(NOT DEFINED dist)
    set(dist "${top}/dist")
endif()
set(sums "${dist}/SHA256SUMS")
if(NOT EXISTS "${sums}")
    message(FATAL_ERROR "sign: ${sums}: missing; make a release first")
endif()

foreach(key SPLIT_IMAGE_MINISIGN_KEY SPLIT_IMAGE_GPG_KEY SPLIT_IMAGE_AUTHENTICODE_CERT SPLIT_IMAGE_AUTHENTICODE_KEY
        SPLIT_IMAGE_TIMESTAMP_URL)
    if(NOT DEFINED ${key} AND DEFINED ENV{${key}})
        set(${key} "$ENV{${key}}")
    endif()
endforeach()
# Signatures of an earlier SHA256SUMS would not match this one.
file(REMOVE "${sums}.minisig" "${sums}.asc" "${dist}/apt/dists/stable/InRelease"
    "${dist}/apt/dists/stable/Release.gpg")
file(REMOVE_RECURSE "${dist}/signed")

if(NOT SPLIT_IMAGE_MINISIGN_KEY AND NOT SPLIT_IMAGE_GPG_KEY AND NOT SPLIT_IMAGE_AUTHENTICODE_CERT)
    message(STATUS "release: no signing key given (SPLIT_IMAGE_MINISIGN_KEY, SPLIT_IMAGE_GPG_KEY); SHA256SUMS is unsigned")
    return()
endif()
project_address("${top}" address)
if(NOT address_GIVEN)
    message(FATAL_ERROR "sign: no address of the project (packaging/address, SPLIT_IMAGE_ADDRESS): a signed release names where its source is")
endif()
if(SPLIT_IMAGE_AUTHENTICODE_CERT AND NOT SPLIT_IMAGE_AUTHENTICODE_KEY)
    message(FATAL_ERROR "sign: SPLIT_IMAGE_AUTHENTICODE_CERT is given without its SPLIT_IMAGE_AUTHENTICODE_KEY")
endif()

file(STRINGS "${top}/CMakeLists.txt" project_line REGEX "^project\\(split_image VERSION ")
string(REGEX REPLACE "^project\\(split_image VERSION ([0-9.]+).*" "\\1" version "${project_line}")

if(SPLIT_IMAGE_MINISIGN_KEY)
    find_program(minisign minisign REQUIRED)
    # A fixed trusted comment, not minisign's default with the time in
    # it: an Ed25519 signature of the same bytes by the same key is then
    # the same signature.
    execute_process(COMMAND "${minisign}" -S -s "${SPLIT_IMAGE_MINISIGN_KEY}" -m "${sums}"
        -x "${sums}.minisig" -c "signature of split_image ${version}'s SHA256SUMS"
        -t "file:SHA256SUMS split_image ${version} commit ${commit}"
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        file(REMOVE "${sums}.minisig")
        message(FATAL_ERROR "sign: minisign could not sign ${sums} with ${SPLIT_IMAGE_MINISIGN_KEY}")
    endif()
    message(STATUS "release: dist/SHA256SUMS.minisig, by ${SPLIT_IMAGE_MINISIGN_KEY}")
endif()

if(SPLIT_IMAGE_GPG_KEY)
    find_program(gpg gpg REQUIRED)
    execute_process(COMMAND "${gpg}" --yes --local-user "${SPLIT_IMAGE_GPG_KEY}" --armor
        --detach-sign --output "${sums}.asc" "${sums}"
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        file(REMOVE "${sums}.asc")
        message(FATAL_ERROR "sign: gpg could not sign ${sums} with key ${SPLIT_IMAGE_GPG_KEY}")
    endif()
    message(STATUS "release: dist/SHA256SUMS.asc, by GPG key ${SPLIT_IMAGE_GPG_KEY}")
endif()

# The provenance's envelope, signed by each key given over DSSE's
# pre-authentication encoding of its statement: minisign's signature (the
# whole .minisig, its comments fixed, so that it is the same each time)
# and GPG's, each base64 in the envelope. Its statement, and so SHA256SUMS
# and every subject, stay the unsigned release's bytes.
set(provenance "${dist}/split_image-${version}.intoto.jsonl")
if(EXISTS "${provenance}" AND (SPLIT_IMAGE_MINISIGN_KEY OR SPLIT_IMAGE_GPG_KEY))
    set(work "${top}/build/provenance-signing")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}")
    file(READ "${provenance}" envelope)
    string(JSON payload_type GET "${envelope}" payloadType)
    string(JSON payload GET "${envelope}" payload)
    file(WRITE "${work}/payload.b64" "${payload}")
    execute_process(COMMAND base64 -d "${work}/payload.b64" OUTPUT_FILE "${work}/statement.json"
        COMMAND_ERROR_IS_FATAL ANY)
    file(SIZE "${work}/statement.json" length)
    string(LENGTH "${payload_type}" type_length)
    file(WRITE "${work}/head" "DSSEv1 ${type_length} ${payload_type} ${length} ")
    execute_process(COMMAND cat "${work}/head" "${work}/statement.json" OUTPUT_FILE "${work}/pae"
        COMMAND_ERROR_IS_FATAL ANY)
    set(signatures "")
    if(SPLIT_IMAGE_MINISIGN_KEY)
        execute_process(COMMAND "${minisign}" -S -s "${SPLIT_IMAGE_MINISIGN_KEY}" -m "${work}/pae"
            -x "${work}/pae.minisig" -c "signature of split_image ${version}'s provenance"
            -t "DSSE provenance of split_image ${version} commit ${commit}"
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "sign: minisign could not sign the provenance with ${SPLIT_IMAGE_MINISIGN_KEY}")
        endif()
        execute_process(COMMAND base64 -w0 "${work}/pae.minisig" OUTPUT_VARIABLE sig COMMAND_ERROR_IS_FATAL ANY)
        list(APPEND signatures "{\"keyid\":\"minisign\",\"sig\":\"${sig}\"}")
    endif()
    if(SPLIT_IMAGE_GPG_KEY)
        execute_process(COMMAND "${gpg}" --yes --local-user "${SPLIT_IMAGE_GPG_KEY}"
            --detach-sign --output "${work}/pae.sig" "${work}/pae"
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "sign: gpg could not sign the provenance with key ${SPLIT_IMAGE_GPG_KEY}")
        endif()
        execute_process(COMMAND base64 -w0 "${work}/pae.sig" OUTPUT_VARIABLE sig COMMAND_ERROR_IS_FATAL ANY)
        list(APPEND signatures "{\"keyid\":\"openpgp\",\"sig\":\"${sig}\"}")
    endif()
    list(JOIN signatures "," signatures)
    file(WRITE "${provenance}.new"
        "{\"payloadType\":\"${payload_type}\",\"payload\":\"${payload}\",\"signatures\":[${signatures}]}\n")
    file(RENAME "${provenance}.new" "${provenance}")
    file(REMOVE_RECURSE "${work}")
    message(STATUS "release: dist/split_image-${version}.intoto.jsonl, signed")
endif()

# The RPMs signed in their own header, as rpm -K checks them, as copies:
# the RPMs that SHA256SUMS lists stay the bytes it names. An RPM signature
# holds the time it was made, so these are not made again bit for bit.
file(GLOB rpms LIST_DIRECTORIES false "${dist}/*.rpm")
if(SPLIT_IMAGE_GPG_KEY AND rpms)
    find_program(rpmsign rpmsign REQUIRED)
    file(MAKE_DIRECTORY "${dist}/signed")
    file(COPY ${rpms} DESTINATION "${dist}/signed")
    file(GLOB signed_rpms "${dist}/signed/*.rpm")
    set(gpg_home "")
    if(DEFINED ENV{GNUPGHOME})
        set(gpg_home --define "_gpg_path $ENV{GNUPGHOME}")
    endif()
    # Debian's rpm looks for gpg2, which Debian does not have.
    execute_process(COMMAND "${rpmsign}" --define "__gpg ${gpg}" --define "_gpg_name ${SPLIT_IMAGE_GPG_KEY}" ${gpg_home}
        --addsign ${signed_rpms}
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        file(REMOVE_RECURSE "${dist}/signed")
        message(FATAL_ERROR "sign: rpmsign could not sign the RPMs with key ${SPLIT_IMAGE_GPG_KEY}")
    endif()
    message(STATUS "release: dist/signed/, the RPMs signed by GPG key ${SPLIT_IMAGE_GPG_KEY}")
endif()

# The repositories' indexes signed by the GPG key, and the RPM one made
# again with the signed RPMs.
if(SPLIT_IMAGE_GPG_KEY AND EXISTS "${dist}/apt")
    include(${CMAKE_CURRENT_LIST_DIR}/repositories.cmake)
    source_commit("${top}" commit_hash commit_time)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(commit_time "$ENV{SOURCE_DATE_EPOCH}")
    endif()
    sign_apt_repository("${dist}" "${gpg}" "${SPLIT_IMAGE_GPG_KEY}")
    if(rpms)
        rpm_repository("${dist}" ${commit_time} "${gpg}" "${SPLIT_IMAGE_GPG_KEY}" ${signed_rpms})
    endif()
    message(STATUS "release: dist/apt/ and dist/rpm/, signed by GPG key ${SPLIT_IMAGE_GPG_KEY}")
endif()

# The zips again, their .exes signed with Authenticode, as copies. The
# signing time is the last commit's, as every time in the packages is, or
# the certificate's first day if that is later: a signature cannot have
# been made before its certificate was. Without a timestamp the same
# commit, certificate and key give the same bytes; a timestamp holds the
# authority's own time. The copies are packed again with fixed modes and
# times, in name order.
file(GLOB zips LIST_DIRECTORIES false "${dist}/*.zip")
if(SPLIT_IMAGE_AUTHENTICODE_CERT AND zips)
    find_program(osslsigncode osslsigncode REQUIRED)
    find_program(zip_program zip REQUIRED)
    find_program(openssl openssl REQUIRED)
    if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
        source_commit("${top}" commit_hash commit_time)
        set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
    endif()
    execute_process(COMMAND "${openssl}" x509 -in "${SPLIT_IMAGE_AUTHENTICODE_CERT}" -noout -startdate
        OUTPUT_VARIABLE not_before OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "^notBefore=" "" not_before "${not_before}")
    execute_process(COMMAND date -u -d "${not_before}" +%s
        OUTPUT_VARIABLE not_before OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(signing_time $ENV{SOURCE_DATE_EPOCH})
    if(not_before GREATER signing_time)
        set(signing_time ${not_before})
    endif()
    set(timestamp "")
    set(timestamp_said "")
    if(SPLIT_IMAGE_TIMESTAMP_URL)
        set(timestamp -ts "${SPLIT_IMAGE_TIMESTAMP_URL}")
        set(timestamp_said " and a timestamp of ${SPLIT_IMAGE_TIMESTAMP_URL}")
    endif()
    file(MAKE_DIRECTORY "${dist}/signed")
    foreach(zip IN LISTS zips)
        get_filename_component(name "${zip}" NAME)
        set(work "${top}/build/authenticode/${name}")
        file(REMOVE_RECURSE "${work}")
        file(MAKE_DIRECTORY "${work}")
        execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${work}"
            COMMAND_ERROR_IS_FATAL ANY)
        file(GLOB_RECURSE exes "${work}/*.exe")
        foreach(exe IN LISTS exes)
            execute_process(COMMAND "${osslsigncode}" sign -certs "${SPLIT_IMAGE_AUTHENTICODE_CERT}"
                -key "${SPLIT_IMAGE_AUTHENTICODE_KEY}" -n split_image -h sha256 -time ${signing_time} ${timestamp}
                -in "${exe}" -out "${exe}.signed"
                RESULT_VARIABLE result OUTPUT_QUIET)
            if(NOT result EQUAL 0)
                file(REMOVE_RECURSE "${dist}/signed")
                message(FATAL_ERROR "sign: osslsigncode could not sign ${exe} with ${SPLIT_IMAGE_AUTHENTICODE_CERT}${timestamp_said}")
            endif()
            file(RENAME "${exe}.signed" "${exe}")
        endforeach()
        file(GLOB_RECURSE members LIST_DIRECTORIES true RELATIVE "${work}" "${work}/*")
        set(files "")
        foreach(member IN LISTS members)
            if(IS_DIRECTORY "${work}/${member}")
                file(CHMOD "${work}/${member}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
            else()
                file(CHMOD "${work}/${member}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
                list(APPEND files "${member}")
            endif()
        endforeach()
        list(SORT files)
        # zip -X stores no access and change times, which no one can set.
        execute_process(COMMAND touch --date=@$ENV{SOURCE_DATE_EPOCH} ${files}
            WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${zip_program}" -X -D -q -9
            "${dist}/signed/${name}" ${files}
            WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE_RECURSE "${work}")
    endforeach()
    message(STATUS "release: dist/signed/, the zips with their .exes signed by ${SPLIT_IMAGE_AUTHENTICODE_CERT}${timestamp_said}")
endif()
