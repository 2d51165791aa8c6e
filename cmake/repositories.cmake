# The release's repositories, plain files any static host can serve from
# the URL of dist/ (SPLIT_IMAGE_REPOSITORY_URL; none given, a placeholder
# under the reserved .invalid), which a user adds once:
#   dist/apt/  the .debs in pool/, and dists/stable/ with Release and each
#              architecture's Packages, by apt-ftparchive; signed
#              (InRelease, Release.gpg) by sign_apt_repository
#   dist/rpm/  the RPMs and their repodata/, by createrepo_c; made again by
#              sign.cmake with the signed RPMs, and repomd.xml.asc
# and beside each, the lines that add it (split-image.sources, deb822,
# and split-image.repo), which check every signature. Unsigned, they are
# the same bytes each time: every time in them is the commit's.
cmake_minimum_required(VERSION 3.25)

set(apt_architectures amd64 arm64 armhf riscv64)
if(DEFINED ENV{SPLIT_IMAGE_REPOSITORY_URL})
    set(repository_url "$ENV{SPLIT_IMAGE_REPOSITORY_URL}")
else()
    set(repository_url "https://split-image.invalid/dist")
endif()
string(REGEX REPLACE "/+$" "" repository_url "${repository_url}")

function(apt_repository dist time)
    set(repo "${dist}/apt")
    set(pool "${repo}/pool/main/s/split-image")
    file(REMOVE_RECURSE "${repo}")
    file(MAKE_DIRECTORY "${pool}")
    file(GLOB debs "${dist}/*.deb")
    file(COPY ${debs} DESTINATION "${pool}")
    find_program(ftparchive apt-ftparchive REQUIRED)
    foreach(arch IN LISTS apt_architectures)
        set(index "${repo}/dists/stable/main/binary-${arch}")
        file(MAKE_DIRECTORY "${index}")
        execute_process(COMMAND "${ftparchive}" --arch ${arch} packages pool WORKING_DIRECTORY "${repo}"
            OUTPUT_FILE "${index}/Packages" COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND gzip -9nkf "${index}/Packages" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    execute_process(COMMAND date -u -d @${time} "+%a, %d %b %Y %H:%M:%S +0000"
        OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    list(JOIN apt_architectures " " architectures)
    set(field APT::FTPArchive::Release)
    execute_process(COMMAND "${ftparchive}" -o ${field}::Origin=split_image -o ${field}::Label=split_image
        -o ${field}::Suite=stable -o ${field}::Codename=stable -o "${field}::Architectures=${architectures}"
        -o ${field}::Components=main -o "${field}::Description=split_image's packages"
        -o "${field}::Date=${date}" release dists/stable
        WORKING_DIRECTORY "${repo}" OUTPUT_FILE "${repo}/Release.new" COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME "${repo}/Release.new" "${repo}/dists/stable/Release")
    file(WRITE "${repo}/split-image.sources" "Types: deb
URIs: ${repository_url}/apt
Suites: stable
Components: main
Signed-By: /usr/share/keyrings/split_image.asc
")
endfunction()

# InRelease and Release.gpg, by GPG key <key>.
function(sign_apt_repository dist gpg key)
    set(release "${dist}/apt/dists/stable/Release")
    execute_process(COMMAND "${gpg}" --yes --local-user "${key}" --clearsign --output "${dist}/apt/dists/stable/InRelease"
        "${release}" RESULT_VARIABLE clear_result)
    execute_process(COMMAND "${gpg}" --yes --local-user "${key}" --armor --detach-sign
        --output "${release}.gpg" "${release}" RESULT_VARIABLE detached_result)
    if(NOT clear_result EQUAL 0 OR NOT detached_result EQUAL 0)
        file(REMOVE "${dist}/apt/dists/stable/InRelease" "${release}.gpg")
        message(FATAL_ERROR "sign: gpg could not sign ${release} with key ${key}")
    endif()
endfunction()

# dist/rpm/ with the RPMs given; with a GPG key, repomd.xml.asc too.
function(rpm_repository dist time gpg key)
    set(repo "${dist}/rpm")
    file(REMOVE_RECURSE "${repo}")
    file(MAKE_DIRECTORY "${repo}")
    file(COPY ${ARGN} DESTINATION "${repo}")
    # Its metadata holds each package's modification time.
    file(GLOB rpms "${repo}/*.rpm")
    execute_process(COMMAND touch --date=@${time} ${rpms} COMMAND_ERROR_IS_FATAL ANY)
    find_program(createrepo createrepo_c REQUIRED)
    execute_process(COMMAND "${createrepo}" --quiet --no-database --revision ${time} --set-timestamp-to-revision
        "${repo}" COMMAND_ERROR_IS_FATAL ANY)
    if(key)
        execute_process(COMMAND "${gpg}" --yes --local-user "${key}" --armor --detach-sign
            --output "${repo}/repodata/repomd.xml.asc" "${repo}/repodata/repomd.xml" RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "sign: gpg could not sign ${repo}/repodata/repomd.xml with key ${key}")
        endif()
    endif()
    file(WRITE "${repo}/split-image.repo" "[split-image]
name=split_image
baseurl=${repository_url}/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-split_image
")
endfunction()
