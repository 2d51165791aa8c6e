// Whether a name is the file's own: the file that a handle reached, under
// that very name, not through a link of the host's that Wine shows as the
// file it points to, and not under a name that differs in case only.
#include <algorithm>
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

// Whether the system spelt every character of the path. Where it could
// not (a host's folder name that is not valid UTF-8, under Wine), it puts
// one character in place of whatever it could not read, so that folders
// of different names read alike, and the name opens whichever comes first.
bool spelt_whole(const wchar_t* path)
{
    return std::wcschr(path, L'\uFFFD') == nullptr;
}

// The path of what a handle reached, on its volume: the final path, or,
// where the system cannot give that (Wine, past MAX_PATH), the name on
// the volume, which a path opens from the current drive's root.
bool reached_path(HANDLE handle, wchar_t (&path)[longest_path])
{
    if (final_path(handle, path))
        return true;
    alignas(FILE_NAME_INFO) static unsigned char space[sizeof(FILE_NAME_INFO) + longest_path * sizeof(wchar_t)];
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(space);
    if (GetFileInformationByHandleEx(handle, FileNameInfo, info, sizeof space - sizeof(wchar_t)) == 0)
        return false;
    const std::size_t length = info->FileNameLength / sizeof(wchar_t);
    if (length == 0 || length >= longest_path)
        return false;
    std::memcpy(path, info->FileName, length * sizeof(wchar_t));
    path[length] = L'\0';
    return true;
}

// Whether the folder opened under that name is the one the handle stands for.
bool folder_is(const wchar_t* name, HANDLE folder, bool& opened)
{
    system_file other(CreateFileW(name, FILE_READ_ATTRIBUTES, full_sharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    opened = static_cast<bool>(other);
    file_id a;
    file_id b;
    return other && identify(other.get(), a) && identify(folder, b) && same_file(a, b);
}

// Whether the name leads to the reached file, by whatever way.
bool child_holds(const wchar_t* name, const file_id& reached)
{
    system_file other(CreateFileW(name, FILE_READ_ATTRIBUTES, full_sharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    file_id id;
    return other && identify(other.get(), id) && same_file(id, reached);
}

// Whether a parent's entry is a folder whose name reads as `spelt` does
// up to its first unreadable character, `known` characters in, and has
// one such character after that.
bool reads_as(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* spelt, std::size_t known)
{
    const std::size_t length = entry.FileNameLength / sizeof(wchar_t);
    return (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && length > known
        && std::wmemcmp(entry.FileName, spelt, known) == 0
        && std::wmemchr(entry.FileName + known, L'\uFFFD', length - known) != nullptr;
}

// The path of the leaf under a parent's child folder, in `child`; false
// when it is too long for it. The child is named by its short name, which
// Wine makes for a name it cannot spell.
bool path_under(const wchar_t* parent_path, const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* leaf,
                wchar_t (&child)[longest_path])
{
    const std::size_t parent_length = std::wcslen(parent_path);
    const std::size_t short_length = entry.ShortNameLength / sizeof(wchar_t);
    const wchar_t* name = short_length > 0 ? entry.ShortName : entry.FileName;
    const std::size_t name_length = short_length > 0 ? short_length : entry.FileNameLength / sizeof(wchar_t);
    if (parent_length + name_length + std::wcslen(leaf) + 3 >= longest_path)
        return false;
    wchar_t* at = std::copy_n(parent_path, parent_length, child);
    *at++ = L'\\';
    at = std::copy_n(name, name_length, at);
    *at++ = L'\\';
    lstrcpyW(at, leaf);
    return true;
}

// What a listing of the parent that ended tells: the folder is the only
// such child where it was found, and a link otherwise.
failure listing_ended(bool found_folder)
{
    if (GetLastError() != ERROR_NO_MORE_FILES)
        return own_failure(reason::cannot_tell_link);
    return found_folder ? failure{} : own_failure(reason::symbolic_link);
}

// Where Wine cannot spell a folder's name that is not valid UTF-8, the
// name it gives does not open again. The reached file's folder is then a
// child of `parent`, whose name starts as `spelt` does up to the first
// character put in place of what could not be read; it is the folder
// opened when no other such child holds a file under the leaf that is the
// reached file.
failure only_such_child(HANDLE parent, const wchar_t* parent_path, const wchar_t* spelt,
                           HANDLE folder, const wchar_t* leaf, const file_id& reached)
{
    const wchar_t* unreadable = std::wcschr(spelt, L'\uFFFD');
    if (unreadable == nullptr)
        return own_failure(reason::cannot_tell_link);
    const std::size_t known = static_cast<std::size_t>(unreadable - spelt);
    file_id folder_id;
    if (!identify(folder, folder_id))
        return own_failure(reason::cannot_tell_link);
    alignas(FILE_ID_BOTH_DIR_INFO) static unsigned char entries[65536];
    static wchar_t child[longest_path];
    bool found_folder = false;
    for (FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;;
         what = FileIdBothDirectoryInfo) {
        if (GetFileInformationByHandleEx(parent, what, entries, sizeof entries) == 0)
            return listing_ended(found_folder);
        for (const unsigned char* at = entries;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            if (reads_as(*entry, spelt, known)) {
                if (!path_under(parent_path, *entry, leaf, child))
                    return own_failure(reason::cannot_tell_link);
                const bool is_folder = std::memcmp(&entry->FileId, folder_id.index.Identifier,
                                                   sizeof entry->FileId) == 0;
                if (is_folder) {
                    found_folder = true;
                } else if (child_holds(child, reached)) {
                    // Either name may be the link to the other.
                    return own_failure(reason::cannot_tell_link);
                }
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}

// The leaf of a name: what follows its last separator.
const wchar_t* leaf_of(const wchar_t* name)
{
    const wchar_t* leaf = name;
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/' || *c == L':')
            leaf = c + 1;
    }
    return leaf;
}

// Whether the final path of what the handle reached, which it leaves in
// `reached`, is the folder's own with the leaf after it.
bool final_paths_agree(HANDLE folder, HANDLE file, const wchar_t* leaf, wchar_t (&reached)[longest_path])
{
    static wchar_t expected[longest_path];
    if (!final_path(folder, expected) || !final_path(file, reached) || !spelt_whole(expected))
        return false;
    const std::size_t folder_length = std::wcslen(expected);
    const bool separated = folder_length > 0 && expected[folder_length - 1] == L'\\';
    if (folder_length + 1 + std::wcslen(leaf) >= longest_path)
        return false;
    if (!separated)
        lstrcatW(expected, L"\\");
    lstrcatW(expected, leaf);
    return std::wcscmp(expected, reached) == 0;
}

// Why the reached file's leaf is not the name's, if it is not.
failure leaf_differs(const wchar_t* reached_leaf, const wchar_t* leaf)
{
    if (std::wcscmp(reached_leaf, leaf) == 0)
        return {};
    // The system would open either name for the other; which file is
    // meant cannot be told, so neither is taken for the tool's.
    return CompareStringOrdinal(reached_leaf, -1, leaf, -1, TRUE) == CSTR_EQUAL
        ? own_failure(reason::name_in_other_case) : own_failure(reason::symbolic_link);
}

}  // namespace

failure own_name_check(HANDLE file, const char* path)
{
    // The tool's names are its own; the folder's, which may hold any
    // character, is never spelt out here, only opened as the current one.
    static wchar_t name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, name, MAX_PATH) == 0)
        return own_failure(reason::cannot_tell_link);
    const wchar_t* const leaf = leaf_of(name);
    if (*leaf == L'\0' || std::wcscmp(leaf, L".") == 0 || std::wcscmp(leaf, L"..") == 0)
        return own_failure(reason::cannot_tell_link);
    static wchar_t folder_name[MAX_PATH + 3];
    if (leaf == name) {
        lstrcpyW(folder_name, L".");
    } else {
        lstrcpynW(folder_name, name, static_cast<int>(leaf - name) + 1);
    }

    system_file folder(CreateFileW(folder_name, FILE_READ_ATTRIBUTES, full_sharing, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    static wchar_t reached[longest_path];
    if (!folder)
        return own_failure(reason::cannot_tell_link);
    if (final_paths_agree(folder.get(), file, leaf, reached))
        return {};

    // The texts differ, or could not be had: the file is told by where the
    // system says it is, its leaf by name and its folder by what it is.
    if (!reached_path(file, reached))
        return own_failure(reason::cannot_tell_link);
    wchar_t* reached_leaf = std::wcsrchr(reached, L'\\');
    if (reached_leaf == nullptr || reached_leaf == reached)
        return own_failure(reason::cannot_tell_link);
    *reached_leaf++ = L'\0';
    if (const failure other = leaf_differs(reached_leaf, leaf))
        return other;
    bool opened = false;
    if (spelt_whole(reached)) {
        if (folder_is(reached, folder.get(), opened))
            return {};
        if (opened)
            return own_failure(reason::symbolic_link);
    }
    // A folder whose name the system cannot spell: its parent is told by
    // what it is, and then the folder among the parent's children.
    wchar_t* reached_folder = std::wcsrchr(reached, L'\\');
    if (reached_folder == nullptr || reached_folder == reached)
        return own_failure(reason::cannot_tell_link);
    *reached_folder++ = L'\0';
    lstrcatW(folder_name, leaf == name ? L"\\.." : L"..");
    system_file parent(CreateFileW(folder_name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   full_sharing, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent)
        return own_failure(reason::cannot_tell_link);
    if (!spelt_whole(reached) || !folder_is(reached, parent.get(), opened))
        return own_failure(opened ? reason::symbolic_link : reason::cannot_tell_link);
    file_id reached_id;
    if (!identify(file, reached_id))
        return own_failure(reason::cannot_tell_link);
    return only_such_child(parent.get(), reached, reached_folder, folder.get(), leaf, reached_id);
}

}  // namespace platform::windows
