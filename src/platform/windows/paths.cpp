// Where the system says a file is, and whether two folders are one.
#include "platform/windows/paths.h"

namespace platform::windows {

namespace {

bool final_path_as(HANDLE handle, wchar_t* path, DWORD kind)
{
    const DWORD size = GetFinalPathNameByHandleW(handle, path, longest_path, kind | VOLUME_NAME_DOS);
    return size > 0 && size < longest_path;
}

// Whether two handles reached one folder. Their volume and file id tell
// it only where the volume is known: Wine gives 0 for tmpfs and for a drive
// letter on a plain folder, and the roots of two such mounts have one
// number. Otherwise where the system says each is tells it.
bool same_folder(HANDLE a, HANDLE b)
{
    file_id a_id;
    file_id b_id;
    if (identify(a, a_id) && identify(b, b_id) && a_id.volume != 0 && b_id.volume != 0)
        return same_file(a_id, b_id);
    const path_space a_path;
    const path_space b_path;
    return a_path && b_path && final_path(a, a_path.get()) && final_path(b, b_path.get())
        && spelt_whole(a_path.get()) && std::wcscmp(a_path.get(), b_path.get()) == 0;
}

}  // namespace

bool final_path(HANDLE handle, wchar_t* path)
{
    return final_path_as(handle, path, FILE_NAME_NORMALIZED)
        || final_path_as(handle, path, FILE_NAME_OPENED);
}

bool reached_path(HANDLE handle, wchar_t* path)
{
    if (final_path(handle, path))
        return true;
    // As new[] gives it, aligned for any type.
    constexpr std::size_t space_size = sizeof(FILE_NAME_INFO) + longest_path * sizeof(wchar_t);
    const scratch<unsigned char, space_size> space;
    if (!space)
        return false;
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(space.get());
    if (GetFileInformationByHandleEx(handle, FileNameInfo, info, space_size - sizeof(wchar_t)) == 0)
        return false;
    const std::size_t length = info->FileNameLength / sizeof(wchar_t);
    if (length == 0 || length >= longest_path)
        return false;
    std::memcpy(path, info->FileName, length * sizeof(wchar_t));
    path[length] = L'\0';
    return true;
}

bool folder_is(const wchar_t* name, HANDLE folder, bool& opened)
{
    system_file other(CreateFileW(name, FILE_READ_ATTRIBUTES, full_sharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    opened = static_cast<bool>(other);
    return other && same_folder(other.get(), folder);
}

}  // namespace platform::windows
