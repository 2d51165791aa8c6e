// On Windows the handle-based file calls are the system's own; this file
// adds what the tool needs around them.
//
// Runs beside each other in one folder tell their outputs apart by the
// share mode: a run opens each output with no sharing at all from its
// create to its close, so that nobody else can read, write, delete or
// rename it meanwhile. A writable file under an output's name that can be
// opened with no sharing has no other handle on it: a leftover of a run
// that was killed, which is removed at once. One that cannot is another
// run's output being written, or a file another program has open; the
// tool waits a moment and looks again, and in the end leaves it alone.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform.h"

namespace platform {

namespace {

// The Windows layer's own codes, beside those of platform.h.
// The link check could not be done: no full path, no final path, or a
// folder that could not be opened.
constexpr error_code cannot_tell_link = 0x20000101;
// The name leads to a file whose own name differs from it in case only.
constexpr error_code name_in_other_case = 0x20000102;
// A delete asked for did not take effect at once: another program still
// has the file open.
constexpr error_code removal_pending = 0x20000103;

// How often a name may come and go under one call before it gives up.
constexpr int most_looks = 100;

file_handle fail_with(error_code error)
{
    SetLastError(static_cast<DWORD>(error));
    return bad_handle;
}

// An HFILE is the system's file handle, narrowed; widening it back is how
// the system itself turns one into the other.
HANDLE system_handle(file_handle file)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file));  // NOLINT(performance-no-int-to-ptr)
}

file_handle narrowed(HANDLE handle)
{
    return static_cast<file_handle>(reinterpret_cast<std::intptr_t>(handle));
}

// Closes a system handle on every way out, keeping the last error.
class system_file {
public:
    explicit system_file(HANDLE opened) : handle_(opened) {}
    ~system_file() { close(); }
    system_file(const system_file&) = delete;
    system_file& operator=(const system_file&) = delete;
    system_file(system_file&&) = delete;
    system_file& operator=(system_file&&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void close()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            CloseHandle(handle_);
            SetLastError(error);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE handle_;
};

constexpr DWORD full_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Opens the thing under the name itself, never what a link points to, and
// a folder as well as a file.
constexpr DWORD as_it_is = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// A look at what stands under a name: attributes only, which no share mode
// of another handle stands in the way of, and which never waits for a pipe.
HANDLE look_at(const char* path)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES, full_sharing, nullptr, OPEN_EXISTING,
                       as_it_is, nullptr);
}

// Waiting for another run to finish with a name: a few seconds in all, far
// more than a run takes to write an output, and then the name is given up.
class patience {
public:
    bool pause() const
    {
        if (GetTickCount64() - start_ >= 3000)
            return false;
        Sleep(2);
        return true;
    }

private:
    ULONGLONG start_ = GetTickCount64();
};

// Which file a handle reached, whatever name led to it.
struct file_id {
    ULONGLONG volume = 0;
    FILE_ID_128 index = {};
};

bool same_file(const file_id& a, const file_id& b)
{
    return a.volume == b.volume
        && std::memcmp(a.index.Identifier, b.index.Identifier, sizeof a.index.Identifier) == 0;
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

// True when the name leads to that very file, itself and not a link.
bool name_leads_to(const char* path, const file_id& id)
{
    system_file named(look_at(path));
    file_id named_id;
    FILE_ATTRIBUTE_TAG_INFO info;
    return named && identify(named.get(), named_id) && same_file(named_id, id)
        && GetFileInformationByHandleEx(named.get(), FileAttributeTagInfo, &info, sizeof info) != 0
        && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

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

// 0 when the name is shown to lead to the file under that very name. Wine
// shows the host's symbolic links as the files they point to, and its
// delete removes the file pointed to; only the final path tells them
// apart. The folder is resolved the same way, so that a link higher up
// changes nothing. Whatever step cannot be done, the answer is no.
error_code own_name_check(HANDLE file, const char* path)
{
    // The tool's names are its own; the folder's, which may hold any
    // character, is never spelt out here, only opened as the current one.
    static wchar_t name[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, name, MAX_PATH) == 0)
        return cannot_tell_link;
    wchar_t* leaf = name;
    for (wchar_t* c = name; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/' || *c == L':')
            leaf = c + 1;
    }
    if (*leaf == L'\0' || std::wcscmp(leaf, L".") == 0 || std::wcscmp(leaf, L"..") == 0)
        return cannot_tell_link;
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
        return cannot_tell_link;
    const std::size_t folder_length = std::wcslen(expected);
    const std::size_t leaf_length = std::wcslen(leaf);
    const bool separated = folder_length > 0 && expected[folder_length - 1] == L'\\';
    if (folder_length + 1 + leaf_length >= longest_path)
        return cannot_tell_link;
    if (!separated)
        lstrcatW(expected, L"\\");
    lstrcatW(expected, leaf);

    if (std::wcscmp(expected, reached) == 0)
        return 0;
    // The system would open either name for the other; which file is meant
    // cannot be told, so neither is taken for the tool's.
    if (CompareStringOrdinal(expected, -1, reached, -1, TRUE) == CSTR_EQUAL)
        return name_in_other_case;
    return symbolic_link;
}

// The files that standard input, output and error are, where they are
// files on a disk, as start_up found them.
struct stream_file {
    bool on_disk = false;
    file_id id;
};
stream_file stream_files[3];
bool any_stream_on_disk = false;

void note_stream_files()
{
    static const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE stream = GetStdHandle(streams[i]);
        if (stream != nullptr && stream != INVALID_HANDLE_VALUE
            && GetFileType(stream) == FILE_TYPE_DISK && identify(stream, stream_files[i].id)) {
            stream_files[i].on_disk = true;
            any_stream_on_disk = true;
        }
    }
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

// Which of the tool's standard streams the handle's file is, if any.
error_code stream_refusal(HANDLE existing)
{
    if (!any_stream_on_disk)
        return 0;
    static const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    static const error_code refusals[] = {standard_input_file, standard_output_file,
                                          standard_error_file};
    file_id id;
    if (!identify(existing, id))
        return GetLastError();
    for (int i = 0; i < 3; ++i) {
        const file_id& stream = stream_files[i].id;
        if (!stream_files[i].on_disk
            || std::memcmp(stream.index.Identifier, id.index.Identifier, sizeof id.index.Identifier) != 0)
            continue;
        // Wine gives a handle its parent passed on the volume 0, since it
        // cannot tell its mount; the same file then has the same times
        // and length as well as the same id.
        if (stream.volume != 0 && id.volume != 0 ? stream.volume == id.volume
                                                 : same_times_and_length(GetStdHandle(streams[i]), existing))
            return refusals[i];
    }
    return 0;
}

// Why what the handle reached under an output's name is not replaced, or
// 0 when it is a regular file that may be.
error_code refusal(HANDLE existing, const char* path)
{
    // First, so that a read-only output that is also the tool's standard
    // output is never counted as written, and then appended to.
    if (const error_code stream = stream_refusal(existing))
        return stream;
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileInformationByHandleEx(existing, FileAttributeTagInfo, &info, sizeof info) == 0)
        return GetLastError();
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return symbolic_link;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_ACCESS_DENIED;
    if (GetFileType(existing) != FILE_TYPE_DISK)
        return not_regular_file;
    if (const error_code not_own = own_name_check(existing, path))
        return not_own;
    // Looked at here, since a system that lets the administrator delete a
    // read-only file (Wine run as root) would replace it otherwise.
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return read_only_file;
    return 0;
}

// Why the image is not read under its name: what the handle reached is a
// link or any other reparse point, or a link of the host's that Wine shows
// as the file it points to, wherever either leads; or a folder. A name
// that differs in case only is the same name to the system. A pipe or a
// device, which only Wine shows in a folder, is read as the system reads it.
error_code image_refusal(HANDLE image, const char* path)
{
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileInformationByHandleEx(image, FileAttributeTagInfo, &info, sizeof info) == 0)
        return GetLastError();
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return symbolic_link;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_ACCESS_DENIED;
    const error_code not_own = own_name_check(image, path);
    return not_own == name_in_other_case ? 0 : not_own;
}

// The read-only file that _lcreat last refused, as it saw it, so that
// open_kept reads that very file without the look being taken again.
const char* refused_read_only_path = nullptr;
file_id refused_read_only_id;

// refusal, with a read-only file noted for open_kept.
error_code refusal_noted(HANDLE existing, const char* path)
{
    const error_code refused = refusal(existing, path);
    refused_read_only_path = nullptr;
    if (refused == read_only_file && identify(existing, refused_read_only_id))
        refused_read_only_path = path;
    return refused;
}

// What the look at the name finds, when the name cannot be opened with no
// sharing: a refusal, or 0 for a writable file that someone has open.
error_code refusal_of_busy(const char* path)
{
    system_file existing(look_at(path));
    if (!existing)
        return GetLastError();
    return refusal_noted(existing.get(), path);
}

// Still what the look found read-only: the same file, still read-only,
// itself and on disk. The name was checked at the look.
bool still_read_only(HANDLE kept, const file_id& seen)
{
    file_id now;
    FILE_ATTRIBUTE_TAG_INFO info;
    return identify(kept, now) && same_file(now, seen)
        && GetFileInformationByHandleEx(kept, FileAttributeTagInfo, &info, sizeof info) != 0
        && (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0
        && (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0
        && GetFileType(kept) == FILE_TYPE_DISK;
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
    FILE_DISPOSITION_INFO at_close = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close) != 0;
}

// The name whose last _lcreat created a file there or asked for a delete,
// so that what stands there now is not taken for a file kept as it was.
const char* touched_path = nullptr;

// The name under which the last _lcreat left a file it created and could
// not remove, and why it could not.
const char* left_behind_path = nullptr;
error_code left_behind_error = 0;

// The file whose delete this run asked for last, and under which name,
// until the name no longer leads to it.
const char* delete_asked_path = nullptr;
file_id delete_asked_id;

bool delete_still_pending(const char* path)
{
    return delete_asked_path != nullptr && std::strcmp(delete_asked_path, path) == 0
        && name_leads_to(path, delete_asked_id);
}

// When the name cannot be opened with no sharing: why it is refused, or 0
// after a pause when it may be looked at again.
error_code wait_while_busy(const char* path, DWORD error, patience& wait, bool& waited)
{
    // A file whose delete is pending cannot be opened on Windows.
    const bool pending = error == ERROR_ACCESS_DENIED && delete_still_pending(path);
    if (!pending) {
        // A read-only file that may not be deleted is still compared, and
        // whatever else is there refused as it is.
        if (const error_code refused = refusal_of_busy(path))
            return refused;
        if (error != ERROR_SHARING_VIOLATION)
            return error;
    }
    waited = true;
    if (wait.pause())
        return 0;
    return pending ? removal_pending : file_in_use;
}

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
    // read, write or delete the file, so that a delete takes effect as
    // soon as this handle is closed; and what is removed is what was
    // looked at.
    system_file existing(CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, as_it_is, nullptr));
    if (!existing) {
        const DWORD error = GetLastError();
        // A dangling link, or a file that has just gone.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            dangling = true;
            return 0;
        }
        return wait_while_busy(path, error, wait, waited);
    }
    if (const error_code refused = refusal_noted(existing.get(), path))
        return refused;
    file_id id;
    if (!identify(existing.get(), id))
        return GetLastError();
    if (!ask_delete(existing.get()))
        return GetLastError();
    existing.close();
    touched_path = path;
    delete_asked_path = path;
    delete_asked_id = id;
    // Only a handle that reads attributes alone can have stood beside this
    // one, such as another run's look; the name is gone once it is closed.
    if (delete_still_pending(path)) {
        waited = true;
        return wait.pause() ? 0 : removal_pending;
    }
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

// A handle that a standard stream can be used through. Wine hands a
// program started with a host descriptor closed one of its own files in
// that place, the folder it starts in, as a directory that cannot be
// written.
bool usable_standard_handle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(ERROR_SUCCESS);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS)
        return false;
    // Consoles and pipes have no attributes to tell.
    FILE_ATTRIBUTE_TAG_INFO info;
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) == 0
        || (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A standard stream that is missing or unusable at start is put on NUL, as
// the Linux build puts a closed one on /dev/null: the run is then silent,
// where the runtime's prints would fail on it and fail the run.
bool open_missing_standard_streams(const char*& what, const char*& note)
{
    struct standard_stream {
        int fd;
        DWORD id;
        const char* note;
    };
    static const standard_stream streams[] = {
        {0, STD_INPUT_HANDLE, "needed in place of the closed standard input"},
        {1, STD_OUTPUT_HANDLE, "needed in place of the closed standard output"},
        {2, STD_ERROR_HANDLE, "needed in place of the closed standard error"},
    };
    for (const standard_stream& stream : streams) {
        if (usable_standard_handle(reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))))  // NOLINT(performance-no-int-to-ptr)
            continue;
        what = "NUL";
        note = stream.note;
        system_file null(CreateFileA("NUL", stream.fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr));
        if (!null)
            return false;
        // The runtime's descriptor takes the handle over; it is then copied
        // to the stream's own number, which stdio writes through.
        const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(null.get()),
                                       stream.fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (fd < 0) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return false;
        }
        null.release();
        if (fd != stream.fd) {
            SetLastError(ERROR_SUCCESS);
            const int copied = _dup2(fd, stream.fd);
            const DWORD error = GetLastError();
            (void)_close(fd);
            if (copied != 0) {
                SetLastError(error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE);
                return false;
            }
        }
        if (SetStdHandle(stream.id, reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))) == 0)  // NOLINT(performance-no-int-to-ptr)
            return false;
    }
    what = nullptr;
    note = nullptr;
    return true;
}

}  // namespace

bool start_up(const char*& what, const char*& note)
{
    // The outputs live on system handles, which never take the place of a
    // standard stream that is missing; and there are no signals to ignore.
    what = nullptr;
    note = nullptr;
    // The streams' files are noted as they are once in place.
    const bool streams_in_place = open_missing_standard_streams(what, note);
    if (streams_in_place)
        note_stream_files();
    return streams_in_place;
}

file_handle _lopen(const char* path, int mode)
{
    DWORD access = 0;
    switch (mode) {
    case 0: access = GENERIC_READ; break;
    case 1: access = GENERIC_WRITE; break;
    case 2: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return fail_with(ERROR_INVALID_PARAMETER);
    }
    // The handle itself is looked at, so what is read is what was checked.
    // Not opened as it is, nor looked at before: Wine reads nothing from a
    // pipe opened so, and opens a pipe for its look, which a writer may take
    // for the reader.
    system_file opened(CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened)
        return bad_handle;
    if (const error_code refused = image_refusal(opened.get(), path))
        return fail_with(refused);
    return narrowed(opened.release());
}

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
        // A name whose delete is pending is refused on Windows as if it
        // could not be written.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS
            && !(error == ERROR_ACCESS_DENIED && delete_still_pending(path)))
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

namespace {

// The look before a kept file is read: read_only_file, with the file's id,
// when it may be read; 0 when it must be looked at again; otherwise why not.
error_code look_at_kept(const char* path, file_id& seen, const patience& wait)
{
    system_file existing(look_at(path));
    if (!existing)
        return GetLastError();
    const error_code refused = refusal(existing.get(), path);
    if (refused == read_only_file)
        return identify(existing.get(), seen) ? read_only_file : GetLastError();
    if (refused != 0)
        return refused;
    // A writable file: another run's output while that run has it open,
    // and then read-only; anything else is not the file that was looked at.
    system_file opened(CreateFileA(path, GENERIC_READ, full_sharing, nullptr, OPEN_EXISTING,
                                   as_it_is, nullptr));
    if (!opened && GetLastError() == ERROR_SHARING_VIOLATION && wait.pause())
        return 0;
    return name_taken;
}

}  // namespace

file_handle open_kept(const char* path)
{
    const patience wait;
    int looks = 0;
    // The file _lcreat refused is read without another look; if the name
    // has changed since, the look is taken afresh.
    file_id seen = refused_read_only_id;
    bool seen_known = refused_read_only_path != nullptr
                   && std::strcmp(refused_read_only_path, path) == 0;
    refused_read_only_path = nullptr;
    while (looks < most_looks) {
        if (!seen_known) {
            const error_code found = look_at_kept(path, seen, wait);
            if (found == 0)
                continue;
            if (found != read_only_file)
                return fail_with(found);
        }
        seen_known = false;
        // Full sharing, so that no other run's handle stands in the way,
        // and opened as it is, so that a link swapped in is never read
        // through.
        system_file kept(CreateFileA(path, GENERIC_READ, full_sharing, nullptr, OPEN_EXISTING,
                                     as_it_is, nullptr));
        if (!kept) {
            const DWORD error = GetLastError();
            // Another run has it open with no sharing, until its close.
            if (error == ERROR_SHARING_VIOLATION) {
                if (wait.pause())
                    continue;
                return fail_with(file_in_use);
            }
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return bad_handle;
            ++looks;
            continue;
        }
        if (still_read_only(kept.get(), seen))
            return narrowed(kept.release());
        ++looks;
    }
    return fail_with(name_taken);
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
    // Another run's look may hold the file a moment longer.
    if (error == 0) {
        patience wait;
        while (name_leads_to(out->path, out->id)) {
            if (!wait.pause()) {
                error = removal_pending;
                break;
            }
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
    // Each output was flushed and marked as it was closed. The file systems Windows writes to keep their folders in a journal of
    // their own, and a folder's buffers are flushed only through the whole
    // volume's, which takes an administrator.
    return true;
}

error_code last_error()
{
    return GetLastError();
}

const char* error_text(error_code code)
{
    if (const char* own = own_error_text(code))
        return own;
    switch (code) {
    case read_only_file: code = ERROR_ACCESS_DENIED; break;
    case cannot_tell_link: return "Cannot tell whether it is a link";
    case name_in_other_case: return "Leads to a file named in other case";
    case removal_pending: return "Removal pending until another process closes it";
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

error_code left_behind(const char* path)
{
    return left_behind_path != nullptr && std::strcmp(left_behind_path, path) == 0
        ? left_behind_error : 0;
}

bool kept_as_it_was(const char* path)
{
    // A file whose delete was asked for is on its way out, not kept; one
    // this run created or removed under the name is not what was there.
    if (delete_still_pending(path)
        || (touched_path != nullptr && std::strcmp(touched_path, path) == 0))
        return false;
    system_file file(look_at(path));
    FILE_ATTRIBUTE_TAG_INFO info;
    return file
        && GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info) != 0
        && (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
        && GetFileType(file.get()) == FILE_TYPE_DISK
        && own_name_check(file.get(), path) == 0;
}

bool output_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(1)), &mode) != 0;  // NOLINT(performance-no-int-to-ptr)
}

namespace {

// A console that the system opened for this process alone, in a window on
// the screen, which closes as the process ends: what a double-click gives.
// A prompt, a script or a pipe shares the console of what started the
// tool. A console whose window is not on the screen is not where anyone
// reads: Wine gives a program started from a Linux terminal one of its
// own, shown on that terminal instead, and a program that starts the tool
// may hide the one it gives it.
bool console_of_its_own()
{
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1)
        return false;
    // The failure lines went to the window, and the answer comes from it.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == 0
        || GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == 0)
        return false;
    HWND window = GetConsoleWindow();
    if (window == nullptr)
        return false;
    // Asked of the window system only here, so that no other run loads it.
    HMODULE user = LoadLibraryExA("user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user == nullptr)
        return false;
    using visibility_call = BOOL(WINAPI*)(HWND);
    const auto is_window_visible = reinterpret_cast<visibility_call>(
        reinterpret_cast<void (*)()>(GetProcAddress(user, "IsWindowVisible")));
    const bool shown = is_window_visible != nullptr && is_window_visible(window) != 0;
    (void)FreeLibrary(user);
    return shown;
}

}  // namespace

void end_run(bool succeeded)
{
    if (succeeded || !console_of_its_own())
        return;
    // The console itself, whatever became of the standard handles.
    system_file screen(CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
    system_file keyboard(CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr));
    static const char prompt[] = "Press Enter to close this window.";
    DWORD written = 0;
    if (!screen || !keyboard
        || WriteConsoleA(screen.get(), prompt, sizeof prompt - 1, &written, nullptr) == 0)
        return;
    // Keys pressed while the tool ran do not answer a question not yet asked.
    (void)FlushConsoleInputBuffer(keyboard.get());
    char answer[64];
    DWORD got = 0;
    while (ReadConsoleA(keyboard.get(), answer, sizeof answer, &got, nullptr) != 0 && got > 0) {
        if (std::memchr(answer, '\r', got) != nullptr || std::memchr(answer, '\n', got) != nullptr)
            break;
    }
}

}  // namespace platform
