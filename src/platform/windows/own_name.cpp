// Whether a name is the file's own: the file that a handle reached, under
// that very name, not through a link of the host's that Wine shows as the
// file it points to, and not under a name that differs in case only.
#include <cwchar>

#include "platform/windows/layer.h"
#include "platform/windows/paths.h"

namespace platform::windows {

namespace {

// Whether a parent's entry is a folder whose name reads as `spelt` does,
// in either case, up to its first unreadable character, `known` characters
// in, and has one such character after that. Wine spells what follows
// that character one way at the end of a path and another within one.
bool reads_as(const FILE_ID_BOTH_DIR_INFO& entry, const wchar_t* spelt, std::size_t known)
{
    const std::size_t length = entry.FileNameLength / sizeof(wchar_t);
    return (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && length > known
        && CompareStringOrdinal(entry.FileName, static_cast<int>(known), spelt, static_cast<int>(known),
                                TRUE) == CSTR_EQUAL
        && std::wmemchr(entry.FileName + known, L'\uFFFD', length - known) != nullptr;
}

// Where Wine cannot spell a folder's name that is not valid UTF-8, it
// puts one character in place of what it could not read, and every name
// under the folder goes where that spelling leads: to a folder of that
// very name if there is one, else to the first that reads so in either
// case. The reached file's folder, a child of `parent` spelt `spelt`, is
// then the one the run started in only where it is the one child that
// reads so, and that child is the folder the names lead to.
failure only_such_child(HANDLE parent, const wchar_t* spelt, HANDLE folder)
{
    const wchar_t* unreadable = std::wcschr(spelt, L'\uFFFD');
    if (unreadable == nullptr)
        return own_failure(reason::cannot_tell_link);
    const std::size_t known = static_cast<std::size_t>(unreadable - spelt);
    file_id folder_id;
    if (!identify(folder, folder_id))
        return own_failure(reason::cannot_tell_link);
    constexpr std::size_t entries_size = 65536;
    const scratch<unsigned char, entries_size> entries;
    if (!entries)
        return own_failure(reason::cannot_tell_link);
    bool found_folder = false;
    int alike = 0;
    for (FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;;
         what = FileIdBothDirectoryInfo) {
        if (GetFileInformationByHandleEx(parent, what, entries.get(), entries_size) == 0)
            break;
        for (const unsigned char* at = entries.get();;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            if (reads_as(*entry, spelt, known)) {
                ++alike;
                found_folder = found_folder
                    || std::memcmp(&entry->FileId, folder_id.index, sizeof entry->FileId) == 0;
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    if (GetLastError() != ERROR_NO_MORE_FILES || alike > 1)
        return own_failure(reason::cannot_tell_link);
    return found_folder ? failure{} : own_failure(reason::symbolic_link);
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
bool final_paths_agree(HANDLE folder, HANDLE file, const wchar_t* leaf, wchar_t* reached)
{
    const path_space space;
    wchar_t* const expected = space.get();
    if (!space || !final_path(folder, expected) || !final_path(file, reached) || !spelt_whole(expected))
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

// Whether the current folder, as the system spells it for every relative
// name, leads to the folder the run started in. Where the spelling is whole
// it is that folder's own. Where it is not, the folder's final path must
// read the same, so that the listing of its parent tells which folder that
// is; a link in the way could spell it whole elsewhere. Wine starts in its
// Windows folder where it can neither spell nor open the folder it was
// started in.
bool current_folder_told(HANDLE folder)
{
    const path_space current_space;
    wchar_t* const current = current_space.get();
    wchar_t windows_folder[MAX_PATH];
    if (!current_space)
        return false;
    DWORD size = GetCurrentDirectoryW(longest_path, current);
    if (size == 0 || size >= longest_path)
        return false;
    if (size > 3 && current[size - 1] == L'\\')
        current[--size] = L'\0';
    const HMODULE system = GetModuleHandleW(L"ntdll.dll");
    const DWORD windows_size = GetWindowsDirectoryW(windows_folder, MAX_PATH);
    if (system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr
        && (windows_size == 0 || windows_size >= MAX_PATH
            || CompareStringOrdinal(current, -1, windows_folder, -1, TRUE) == CSTR_EQUAL))
        return false;
    if (spelt_whole(current))
        return true;
    const path_space reached;
    const wchar_t* const prefix = L"\\\\?\\";
    return reached && final_path(folder, reached.get()) && std::wcsncmp(reached.get(), prefix, 4) == 0
        && std::wcscmp(reached.get() + 4, current) == 0;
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

// A folder whose name the system cannot spell: its parent is told by
// what it is, and then the folder among the parent's children.
failure told_by_parent(wchar_t* reached, wchar_t* folder_name, bool in_current, HANDLE folder)
{
    wchar_t* reached_folder = std::wcsrchr(reached, L'\\');
    if (reached_folder == nullptr || reached_folder == reached)
        return own_failure(reason::cannot_tell_link);
    *reached_folder++ = L'\0';
    lstrcatW(folder_name, in_current ? L"\\.." : L"..");
    system_file parent(CreateFileW(folder_name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   full_sharing, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent)
        return own_failure(reason::cannot_tell_link);
    bool opened = false;
    if (!spelt_whole(reached) || !folder_is(reached, parent.get(), opened))
        return own_failure(opened ? reason::symbolic_link : reason::cannot_tell_link);
    return only_such_child(parent.get(), reached_folder, folder);
}

}  // namespace

failure own_name_check(HANDLE file, const char* path)
{
    // The tool's names are its own; the folder's, which may hold any
    // character, is never spelt out here, only opened as the current one.
    wchar_t name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, name, MAX_PATH) == 0)
        return own_failure(reason::cannot_tell_link);
    const wchar_t* const leaf = leaf_of(name);
    if (*leaf == L'\0' || std::wcscmp(leaf, L".") == 0 || std::wcscmp(leaf, L"..") == 0)
        return own_failure(reason::cannot_tell_link);
    wchar_t folder_name[MAX_PATH + 3];
    if (leaf == name) {
        lstrcpyW(folder_name, L".");
    } else {
        lstrcpynW(folder_name, name, static_cast<int>(leaf - name) + 1);
    }

    system_file folder(CreateFileW(folder_name, FILE_READ_ATTRIBUTES, full_sharing, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const path_space reached_space;
    wchar_t* const reached = reached_space.get();
    if (!reached_space || !folder || (leaf == name && !current_folder_told(folder.get())))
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
    return told_by_parent(reached, folder_name, leaf == name, folder.get());
}

failure started_folder_refusal()
{
    system_file folder(CreateFileW(L".", FILE_READ_ATTRIBUTES, full_sharing, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const path_space current_space;
    wchar_t* const current = current_space.get();
    if (!current_space)
        return own_failure(reason::cannot_tell_link);
    const DWORD size = GetCurrentDirectoryW(longest_path, current);
    if (!folder || !current_folder_told(folder.get()) || size == 0 || size >= longest_path)
        return own_failure(reason::cannot_tell_link);
    if (spelt_whole(current))
        return {};
    // Spelt as its final path reads: its parent, which the system spells
    // whole, is told by where it is, and the folder among its children.
    const path_space parent_space;
    wchar_t* const parent_path = parent_space.get();
    wchar_t* const name = std::wcsrchr(current, L'\\');
    if (!parent_space || name == nullptr || !final_path(folder.get(), parent_path))
        return own_failure(reason::cannot_tell_link);
    wchar_t* const parent_end = std::wcsrchr(parent_path, L'\\');
    if (parent_end == nullptr)
        return own_failure(reason::cannot_tell_link);
    *parent_end = L'\0';
    bool opened = false;
    system_file parent(CreateFileW(L"..", FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, full_sharing,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent || !spelt_whole(parent_path) || !folder_is(parent_path, parent.get(), opened))
        return own_failure(reason::cannot_tell_link);
    return only_such_child(parent.get(), name + 1, folder.get());
}

}  // namespace platform::windows
