// The outputs: created exclusively and with no sharing, marked once
// complete, and removed, by the run that holds them, when they fail.
#include "platform_windows.h"

namespace platform {

using namespace windows;

namespace {

// What the look at the name finds, when the name cannot be opened with no
// sharing: a refusal, or 0 for a writable file that someone has open, or
// for a name that has gone meanwhile (`gone`), which is free to create.
error_code refusal_of_busy(const char* path, bool& gone)
{
    system_file existing(look_at(path));
    if (!existing) {
        const DWORD error = GetLastError();
        gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return gone ? 0 : error;
    }
    return refusal_noted(existing.get(), path);
}

bool set_read_only(HANDLE file, bool read_only)
{
    FILE_BASIC_INFO info;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info) == 0)
        return false;
    // Times of zero are left as the system keeps them.
    info.CreationTime.QuadPart = 0;
    info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = 0;
    info.ChangeTime.QuadPart = 0;
    DWORD attributes = info.FileAttributes
                     & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY);
    if (read_only)
        attributes |= FILE_ATTRIBUTE_READONLY;
    info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

// Puts the number's decimal digits at `at`, and returns where they end.
wchar_t* put_number(wchar_t* at, unsigned long number)
{
    wchar_t digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

// Renames the file that the handle, with delete access, has open to a
// name of its own in the same folder, which no other run uses and no
// existing file is replaced by.
bool move_aside(HANDLE file)
{
    static unsigned long moved = 0;
    static const wchar_t prefix[] = L"split_image-removed-";
    for (int tries = 0; tries < most_looks; ++tries) {
        // A name alone, with no folder, renames the file within its own.
        wchar_t name[64];
        wchar_t* end = name + (sizeof prefix / sizeof prefix[0] - 1);
        std::memcpy(name, prefix, sizeof prefix - sizeof(wchar_t));
        end = put_number(end, GetCurrentProcessId());
        *end++ = L'-';
        end = put_number(end, moved++);
        const auto length = static_cast<std::size_t>(end - name);
        alignas(FILE_RENAME_INFO) unsigned char space[sizeof(FILE_RENAME_INFO) + sizeof name];
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(space);
        std::memset(space, 0, sizeof space);
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
        std::memcpy(rename->FileName, name, length * sizeof(wchar_t));
        if (SetFileInformationByHandle(file, FileRenameInfo, rename, sizeof space) != 0)
            return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

// Asks for the file's delete through a handle with delete access. Where
// the system knows it, the name goes at once even if another handle is
// still open; elsewhere (Wine) it goes when the last handle is closed.
bool ask_delete(HANDLE file)
{
    // FileDispositionInfoEx, newer than the headers at hand.
    const auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX now = {FILE_DISPOSITION_FLAG_DELETE
                                    | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(file, disposition_ex, &now, sizeof now) != 0)
        return true;
    if (GetLastError() != ERROR_INVALID_PARAMETER && GetLastError() != ERROR_NOT_SUPPORTED
        && GetLastError() != ERROR_INVALID_FUNCTION)
        return false;
    // Another handle that reads attributes alone (another run's look at
    // the name) would keep the name taken until it is closed, and runs
    // that look again and again would keep it taken for good: the file
    // first leaves the name for one of its own in the same folder.
    if (!move_aside(file))
        return false;
    FILE_DISPOSITION_INFO at_close = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close) != 0;
}

// The name whose last _lcreat created a file there or removed one, so that
// what stands there now is not taken for a file kept as it was.
const char* touched_path = nullptr;

// The name under which the last _lcreat left a file it created and could
// not remove, and why it could not.
const char* left_behind_path = nullptr;
error_code left_behind_error = 0;

// Makes way for a new file under the name. A writable regular file that
// nobody has open is removed at once; one that another run writes or
// another program has open is waited for. 0 when the create may be tried
// again, otherwise why the name is refused. `waited` tells a pause, and
// `dangling` a name that is taken but leads nowhere.
error_code make_way(const char* path, patience& wait, bool& waited, bool& dangling)
{
    waited = false;
    dangling = false;
    // With no sharing the open succeeds only where no other handle may
    // read, write or delete the file; and what is removed is what was
    // looked at.
    system_file existing(CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, as_it_is, nullptr));
    if (!existing) {
        const DWORD error = GetLastError();
        bool gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        // A read-only file that may not be deleted is still compared, and
        // whatever else is there refused as it is.
        if (!gone) {
            if (const error_code refused = refusal_of_busy(path, gone))
                return refused;
        }
        // A dangling link, or a file that another run has just removed.
        if (gone) {
            dangling = true;
            return 0;
        }
        if (error != ERROR_SHARING_VIOLATION)
            return error;
        waited = true;
        return wait.pause() ? 0 : file_in_use;
    }
    if (const error_code refused = refusal_noted(existing.get(), path))
        return refused;
    if (!ask_delete(existing.get()))
        return GetLastError();
    touched_path = path;
    return 0;
}

// An output from _lcreat(path, 1), from its create until its close, or
// until remove_output when the write or the close failed.
struct output {
    file_handle file = bad_handle;
    bool closed = false;         // a failed close has taken the handle
    const char* path = nullptr;  // nullptr: the slot is free
    file_id id;
};

// The tool has one output open at a time; a few slots leave room.
output outputs[4];

output* free_output()
{
    for (output& slot : outputs) {
        if (slot.path == nullptr)
            return &slot;
    }
    return nullptr;
}

output* output_of(file_handle file, bool closed)
{
    for (output& slot : outputs) {
        if (slot.path != nullptr && slot.file == file && slot.closed == closed
            && file != bad_handle)
            return &slot;
    }
    return nullptr;
}

// Removes an output's file through a handle with delete access, the
// read-only mark taken off first, since Windows deletes no read-only file.
bool delete_output(HANDLE file)
{
    // Where the mark could not be set, it need not be taken off either.
    (void)set_read_only(file, false);
    return ask_delete(file);
}

}  // namespace

file_handle _lcreat(const char* path, int attribute)
{
    output* out = nullptr;
    if ((attribute & 1) != 0 && (out = free_output()) == nullptr)
        return fail_with(ERROR_TOO_MANY_OPEN_FILES);

    // The system's _lcreat empties whatever is there, through a link too;
    // CREATE_NEW is the exclusive create, and its handle is an HFILE like
    // any other. No sharing: the file is this run's alone until its close.
    patience wait;
    int looks = 0;
    bool dangling = false;
    touched_path = nullptr;
    left_behind_path = nullptr;
    while (looks < most_looks) {
        system_file created(CreateFileA(path,
                                        GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES
                                            | FILE_WRITE_ATTRIBUTES,
                                        0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (created) {
            touched_path = path;
            if (out != nullptr) {
                if (!identify(created.get(), out->id)) {
                    const DWORD error = GetLastError();
                    if (!ask_delete(created.get())) {
                        left_behind_path = path;
                        left_behind_error = GetLastError();
                    }
                    return fail_with(error);
                }
                out->file = narrowed(created.get());
                out->closed = false;
                out->path = path;
            }
            return narrowed(created.release());
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return bad_handle;
        bool waited = false;
        if (const error_code refused = make_way(path, wait, waited, dangling))
            return fail_with(refused);
        if (!waited)
            ++looks;
    }
    // A name that keeps being taken and leading nowhere is a dangling link.
    return fail_with(dangling ? symbolic_link : ERROR_FILE_EXISTS);
}

unsigned int _lwrite(file_handle file, const char* data, unsigned int count)
{
    // A short count from the system is a failure to the caller.
    const UINT written = ::_lwrite(file, data, count);
    if (written != count && written != bad_count) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_DISK_FULL);
        return bad_count;
    }
    return written;
}

file_handle _lclose(file_handle file)
{
    output* out = output_of(file, false);
    if (out == nullptr)
        return ::_lclose(file) == HFILE_ERROR ? bad_handle : 0;
    // Kept open on failure, for remove_output. The data goes to the disk
    // before the mark: after a power cut the file is then either complete
    // or writable, and a writable one is replaced.
    if (FlushFileBuffers(system_handle(file)) == 0 && GetLastError() != ERROR_INVALID_FUNCTION)
        return bad_handle;
    // A file system that refuses the attribute (FAT through FUSE, under
    // Wine) is told by the look below, as one that ignores it is.
    (void)set_read_only(system_handle(file), true);
    // Nobody can delete or rename the file while this handle is open, but
    // a program of the host under Wine can.
    if (!name_leads_to(out->path, out->id))
        return fail_with(name_taken);
    // A file system may take the attribute and keep none of it.
    FILE_BASIC_INFO marked;
    if (GetFileInformationByHandleEx(system_handle(file), FileBasicInfo, &marked, sizeof marked) == 0)
        return bad_handle;
    const bool mark_kept = (marked.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (::_lclose(file) == HFILE_ERROR) {
        out->closed = true;
        return bad_handle;
    }
    *out = output{};
    return mark_kept ? 0 : fail_with(mark_not_kept);
}

bool remove_output(file_handle file)
{
    output* out = output_of(file, false);
    if (out == nullptr)
        out = output_of(file, true);
    if (out == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD error = 0;
    if (!out->closed) {
        if (name_leads_to(out->path, out->id) && !delete_output(system_handle(file)))
            error = GetLastError();
        CloseHandle(system_handle(file));
    } else {
        // The handle is gone with the failed close; the name is opened
        // again, with no sharing, and only the output's own file removed.
        system_file again(CreateFileA(out->path,
                                      DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                                      nullptr, OPEN_EXISTING, as_it_is, nullptr));
        file_id id;
        if (!again) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                error = GetLastError();
        } else if (identify(again.get(), id) && same_file(id, out->id) && !delete_output(again.get())) {
            error = GetLastError();
        }
    }
    *out = output{};
    SetLastError(error);
    return error == 0;
}

// Windows flushes a file's buffers only through a handle that may write it.
bool keep_output(file_handle kept, const char* /*path*/)
{
    (void)_lclose(kept);
    return true;
}

bool commit_outputs(commit_failure /*failed*/)
{
    // Each output was flushed and marked as it was closed. The file systems
    // Windows writes to keep their folders in a journal of their own, and a
    // folder's buffers are flushed only through the whole volume's, which
    // takes an administrator.
    return true;
}

error_code left_behind(const char* path)
{
    return left_behind_path != nullptr && std::strcmp(left_behind_path, path) == 0
        ? left_behind_error : 0;
}

bool kept_as_it_was(const char* path)
{
    // One this run created or removed under the name is not what was there.
    if (touched_path != nullptr && std::strcmp(touched_path, path) == 0)
        return false;
    system_file file(look_at(path));
    FILE_ATTRIBUTE_TAG_INFO info;
    return file
        && GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info) != 0
        && (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
        && GetFileType(file.get()) == FILE_TYPE_DISK
        && own_name_check(file.get(), path) == 0;
}

}  // namespace platform
