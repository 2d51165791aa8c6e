// The look at what stands under a name, shared by the image, the outputs
// and the kept files: which file a handle reached, whether the name is that
// file's own, and why what stands there is not replaced.
#include <cwchar>

#include "platform_windows.h"

namespace platform::windows {

namespace {

// The longest path the system hands back, with room for its end.
constexpr DWORD longest_path = 32768;

// The final path of what a handle reached, "\\?\C:\dir\name", in the
// on-disk case of every part.
bool final_path(HANDLE handle, wchar_t (&path)[longest_path])
{
    const DWORD size = GetFinalPathNameByHandleW(handle, path, longest_path,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return size > 0 && size < longest_path;
}

// The times and length of a file, which tell two files apart where their
// volume is not known.
bool same_times_and_length(HANDLE a, HANDLE b)
{
    FILE_BASIC_INFO a_times;
    FILE_BASIC_INFO b_times;
    FILE_STANDARD_INFO a_size;
    FILE_STANDARD_INFO b_size;
    return GetFileInformationByHandleEx(a, FileBasicInfo, &a_times, sizeof a_times) != 0
        && GetFileInformationByHandleEx(b, FileBasicInfo, &b_times, sizeof b_times) != 0
        && GetFileInformationByHandleEx(a, FileStandardInfo, &a_size, sizeof a_size) != 0
        && GetFileInformationByHandleEx(b, FileStandardInfo, &b_size, sizeof b_size) != 0
        && a_times.CreationTime.QuadPart == b_times.CreationTime.QuadPart
        && a_times.LastWriteTime.QuadPart == b_times.LastWriteTime.QuadPart
        && a_times.ChangeTime.QuadPart == b_times.ChangeTime.QuadPart
        && a_size.EndOfFile.QuadPart == b_size.EndOfFile.QuadPart;
}

}  // namespace

failure stream_refusal(HANDLE existing, unsigned* matched)
{
    if (!any_stream_on_disk)
        return {};
    static const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    file_id id;
    if (!identify(existing, id))
        return last_failure();
    for (int i = 0; i < 3; ++i) {
        const file_id& stream = stream_files[i].id;
        if (!stream_files[i].on_disk
            || std::memcmp(stream.index.Identifier, id.index.Identifier, sizeof id.index.Identifier) != 0)
            continue;
        // Wine gives a handle its parent passed on the volume 0, since it
        // cannot tell its mount; the same file then has the same times
        // and length as well as the same id.
        if (stream.volume != 0 && id.volume != 0 ? stream.volume == id.volume
                                                 : same_times_and_length(GetStdHandle(streams[i]), existing)) {
            if (matched == nullptr)
                return own_failure(stream_refusals[i]);
            *matched |= 1U << i;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (matched != nullptr && (*matched & (1U << i)) != 0)
            return own_failure(stream_refusals[i]);
    }
    return {};
}

bool identify(HANDLE handle, file_id& id)
{
    // The file's own id, which Wine answers from the host's device and
    // inode; the older call asks its mount manager for the volume first.
    FILE_ID_INFO info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) != 0) {
        id = {info.VolumeSerialNumber, info.FileId};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION old;
    if (GetFileInformationByHandle(handle, &old) == 0)
        return false;
    id = {old.dwVolumeSerialNumber, {}};
    std::memcpy(id.index.Identifier, &old.nFileIndexLow, sizeof old.nFileIndexLow);
    std::memcpy(id.index.Identifier + sizeof old.nFileIndexLow, &old.nFileIndexHigh,
                sizeof old.nFileIndexHigh);
    return true;
}

bool attributes_of(HANDLE handle, DWORD& attributes)
{
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) == 0)
        return false;
    attributes = info.FileAttributes;
    return true;
}

failure link_or_folder(HANDLE handle, DWORD& attributes)
{
    if (!attributes_of(handle, attributes))
        return last_failure();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return own_failure(reason::symbolic_link);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return system_failure(ERROR_ACCESS_DENIED);
    return {};
}

bool name_leads_to(const char* path, const file_id& id)
{
    system_file named(look_at(path));
    file_id named_id;
    DWORD attributes = 0;
    return named && identify(named.get(), named_id) && same_file(named_id, id)
        && attributes_of(named.get(), attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

failure own_name_check(HANDLE file, const char* path)
{
    // The tool's names are its own; the folder's, which may hold any
    // character, is never spelt out here, only opened as the current one.
    static wchar_t name[MAX_PATH];
    const failure cannot_tell = own_failure(reason::cannot_tell_link);
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, name, MAX_PATH) == 0)
        return cannot_tell;
    wchar_t* leaf = name;
    for (wchar_t* c = name; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/' || *c == L':')
            leaf = c + 1;
    }
    if (*leaf == L'\0' || std::wcscmp(leaf, L".") == 0 || std::wcscmp(leaf, L"..") == 0)
        return cannot_tell;
    static wchar_t folder_name[MAX_PATH];
    if (leaf == name) {
        lstrcpyW(folder_name, L".");
    } else {
        lstrcpynW(folder_name, name, static_cast<int>(leaf - name) + 1);
    }

    system_file folder(CreateFileW(folder_name, FILE_READ_ATTRIBUTES, full_sharing, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    static wchar_t expected[longest_path];
    static wchar_t reached[longest_path];
    if (!folder || !final_path(folder.get(), expected) || !final_path(file, reached))
        return cannot_tell;
    const std::size_t folder_length = std::wcslen(expected);
    const std::size_t leaf_length = std::wcslen(leaf);
    const bool separated = folder_length > 0 && expected[folder_length - 1] == L'\\';
    if (folder_length + 1 + leaf_length >= longest_path)
        return cannot_tell;
    if (!separated)
        lstrcatW(expected, L"\\");
    lstrcatW(expected, leaf);

    if (std::wcscmp(expected, reached) == 0)
        return {};
    // The system would open either name for the other; which file is meant
    // cannot be told, so neither is taken for the tool's.
    if (CompareStringOrdinal(expected, -1, reached, -1, TRUE) == CSTR_EQUAL)
        return own_failure(reason::name_in_other_case);
    return own_failure(reason::symbolic_link);
}

failure refusal(HANDLE existing, const char* path)
{
    // First, so that a read-only output that is also the tool's standard
    // output is never counted as written, and then appended to.
    if (const failure stream = stream_refusal(existing))
        return stream;
    DWORD attributes = 0;
    if (const failure refused = link_or_folder(existing, attributes))
        return refused;
    if (GetFileType(existing) != FILE_TYPE_DISK)
        return own_failure(reason::not_regular_file);
    if (const failure not_own = own_name_check(existing, path))
        return not_own;
    // Looked at here, since a system that lets the administrator delete a
    // read-only file (Wine run as root) would replace it otherwise.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return own_failure(reason::read_only_file);
    return {};
}

failure refusal_noted(HANDLE existing, const char* path, seen_file& read_only)
{
    const failure refused = refusal(existing, path);
    read_only = seen_file{};
    file_id id;
    if (refused == reason::read_only_file && identify(existing, id))
        read_only = seen_as(id);
    return refused;
}

}  // namespace platform::windows

namespace platform {

using namespace windows;

bool regular_file_stands(const char* path)
{
    system_file file(look_at(path));
    DWORD attributes = 0;
    return file && attributes_of(file.get(), attributes)
        && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
        && GetFileType(file.get()) == FILE_TYPE_DISK && !own_name_check(file.get(), path);
}

}  // namespace platform
