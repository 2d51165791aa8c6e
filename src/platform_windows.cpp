// On Windows the handle-based file calls are the system's own; this file
// adds what the tool needs around them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace platform {

namespace {

file_handle fail_with(DWORD error)
{
    SetLastError(error);
    return bad_handle;
}

// An HFILE is the system's file handle, narrowed; widening it back is how
// the system itself turns one into the other.
HANDLE system_handle(file_handle file)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file));  // NOLINT(performance-no-int-to-ptr)
}

// Handles from _lcreat(path, 1) that get the read-only mark at their close.
// The tool has one output open at a time; a few slots leave room.
file_handle marked_at_close[4] = {bad_handle, bad_handle, bad_handle, bad_handle};

file_handle* find_slot(file_handle file)
{
    for (file_handle& slot : marked_at_close) {
        if (slot == file)
            return &slot;
    }
    return nullptr;
}

file_handle* free_slot() { return find_slot(bad_handle); }
file_handle* slot_of(file_handle file) { return file == bad_handle ? nullptr : find_slot(file); }

// Closes a system handle on every way out.
class system_file {
public:
    explicit system_file(HANDLE opened) : handle_(opened) {}
    ~system_file()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    system_file(const system_file&) = delete;
    system_file& operator=(const system_file&) = delete;
    system_file(system_file&&) = delete;
    system_file& operator=(system_file&&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// The final path of what a handle reached, "\\?\C:\dir\name".
bool final_path(HANDLE handle, char (&path)[MAX_PATH + 8])
{
    DWORD size = GetFinalPathNameByHandleA(handle, path, sizeof path,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return size > 0 && size < sizeof path;
}

// False when the name led to a file of another name: a link. Wine shows
// the host's symbolic links as the files they point to, and its delete
// removes the file pointed to; only the final path tells them apart. The
// folder is resolved the same way, so that a link higher up changes
// nothing.
bool opened_by_its_own_name(HANDLE file, const char* path)
{
    char full[MAX_PATH + 8];
    char* name = nullptr;
    const DWORD size = GetFullPathNameA(path, sizeof full, full, &name);
    if (size == 0 || size >= sizeof full || name == nullptr)
        return true;  // nothing to compare with; the attributes have spoken
    char reached[MAX_PATH + 8];
    if (!final_path(file, reached))
        return true;

    char leaf[MAX_PATH + 8];
    lstrcpynA(leaf, name, sizeof leaf);
    *name = '\0';
    system_file folder(CreateFileA(full, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    char expected[2 * MAX_PATH + 16];
    if (!folder || !final_path(folder.get(), full))
        return true;
    const std::size_t length = std::strlen(full);
    // Sized for both parts, so never cut short.
    (void)std::snprintf(expected, sizeof expected, "%s%s%s", full,
                        length > 0 && full[length - 1] == '\\' ? "" : "\\", leaf);
    return lstrcmpiA(expected, reached) == 0;
}

// Why what the handle reached under an output's name is not replaced, or
// 0 when it is a regular file that may be.
error_code refusal(HANDLE existing, const char* path)
{
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileInformationByHandleEx(existing, FileAttributeTagInfo, &info, sizeof info) == 0)
        return GetLastError();
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return symbolic_link;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_ACCESS_DENIED;
    if (GetFileType(existing) != FILE_TYPE_DISK)
        return not_regular_file;
    if (!opened_by_its_own_name(existing, path))
        return symbolic_link;
    // Looked at here, since a system that lets the administrator delete a
    // read-only file (Wine run as root) would replace it otherwise.
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return read_only_file;
    return 0;
}

bool mark_read_only(file_handle file)
{
    FILE_BASIC_INFO info;
    if (GetFileInformationByHandleEx(system_handle(file), FileBasicInfo, &info, sizeof info) == 0)
        return false;
    // Times of zero are left as the system keeps them.
    info.CreationTime.QuadPart = 0;
    info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = 0;
    info.ChangeTime.QuadPart = 0;
    info.FileAttributes = (info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))
                        | FILE_ATTRIBUTE_READONLY;
    return SetFileInformationByHandle(system_handle(file), FileBasicInfo, &info, sizeof info) != 0;
}

}  // namespace

bool start_up()
{
    // The outputs live on system handles, which never take the place of a
    // standard stream that is missing; and there are no signals to ignore.
    return true;
}

file_handle _lopen(const char* path, int mode)
{
    return ::_lopen(path, mode);
}

file_handle _lcreat(const char* path, int attribute)
{
    file_handle* slot = nullptr;
    if ((attribute & 1) != 0 && (slot = free_slot()) == nullptr)
        return fail_with(ERROR_TOO_MANY_OPEN_FILES);

    // The system's _lcreat empties whatever is there, through a link too;
    // CREATE_NEW is the exclusive create, and its handle is an HFILE like
    // any other. Another try or two covers a name that comes and goes.
    bool dangling = false;
    for (int tries = 0; tries < 3; ++tries) {
        HANDLE created = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created != INVALID_HANDLE_VALUE) {
            const auto file = static_cast<file_handle>(reinterpret_cast<std::intptr_t>(created));
            if (slot != nullptr)
                *slot = file;
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return bad_handle;

        // What is there is looked at and removed through one handle, so that
        // what is removed is what was looked at.
        system_file existing(CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
        if (!existing) {
            // A name that is taken but leads nowhere: a dangling link.
            dangling = GetLastError() == ERROR_FILE_NOT_FOUND
                    || GetLastError() == ERROR_PATH_NOT_FOUND;
            if (dangling)
                continue;
            return bad_handle;
        }
        if (const error_code refused = refusal(existing.get(), path))
            return fail_with(refused);
        FILE_DISPOSITION_INFO disposition = {TRUE};
        if (SetFileInformationByHandle(existing.get(), FileDispositionInfo, &disposition,
                                       sizeof disposition) == 0)
            return bad_handle;
    }
    return fail_with(dangling ? symbolic_link : ERROR_FILE_EXISTS);
}

unsigned int _lread(file_handle file, void* data, unsigned int count)
{
    // One system read may bring less than the file holds (a pipe, a slow
    // device), so read on until the request is full or the file ends.
    char* next = static_cast<char*>(data);
    unsigned int done = 0;
    while (done < count) {
        const UINT got = ::_lread(file, next + done, count - done);
        if (got == bad_count) {
            // A pipe whose writer has gone is at its end.
            if (GetLastError() == ERROR_BROKEN_PIPE)
                break;
            return bad_count;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

unsigned int _lwrite(file_handle file, const char* data, unsigned int count)
{
    // A short count from the system is a failure to the caller.
    UINT written = ::_lwrite(file, data, count);
    if (written != count && written != bad_count) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_DISK_FULL);
        return bad_count;
    }
    return written;
}

file_handle _lclose(file_handle file)
{
    if (file_handle* slot = slot_of(file)) {
        *slot = bad_handle;
        if (!mark_read_only(file)) {
            const DWORD error = GetLastError();
            ::_lclose(file);
            return fail_with(error);
        }
    }
    return ::_lclose(file) == HFILE_ERROR ? bad_handle : 0;
}

error_code last_error()
{
    return GetLastError();
}

const char* error_text(error_code code)
{
    switch (code) {
    case read_only_file: code = ERROR_ACCESS_DENIED; break;
    case symbolic_link: return "Is a symbolic link";
    case not_regular_file: return "Not a regular file";
    default: break;
    }
    static char text[512];
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(code),
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                text, sizeof text, nullptr);
    if (size == 0) {
        (void)std::snprintf(text, sizeof text, "Error %lu", code);
        return text;
    }
    // The system ends its messages as sentences, "Access is denied.\r\n";
    // in "split_image: file: reason" the reason ends the line.
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r'
                        || text[size - 1] == ' ' || text[size - 1] == '.'))
        text[--size] = '\0';
    return text;
}

bool is_file(const char* path)
{
    system_file file(CreateFileA(path, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_ATTRIBUTE_TAG_INFO info;
    return file
        && GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info) != 0
        && (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
        && GetFileType(file.get()) == FILE_TYPE_DISK
        && opened_by_its_own_name(file.get(), path);
}

bool remove_file(const char* path)
{
    // Windows refuses to delete a read-only file.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0
        && SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) == 0)
        return false;
    return DeleteFileA(path) != 0;
}

}  // namespace platform
