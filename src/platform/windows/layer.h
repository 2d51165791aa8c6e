// What the Windows files of the platform layer share: the layer's own
// codes, a guard for system handles, the wait for another run, and the
// look at what stands under a name. On Windows the handle-based file calls
// are the system's own; these files add what the tool needs around them.
//
// Runs beside each other in one folder tell their outputs apart by the
// share mode: a run opens each output with no sharing at all from its
// create to its close, so that nobody else can read, write, delete or
// rename it meanwhile. A writable file under an output's name that can be
// opened with no sharing has no other handle on it: a leftover of a run
// that was killed, which is removed at once. One that cannot is another
// run's output being written, or a file another program has open; the
// tool waits a moment and looks again, and in the end leaves it alone.
#ifndef SPLIT_IMAGE_PLATFORM_WINDOWS_H
#define SPLIT_IMAGE_PLATFORM_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/common.h"

namespace platform::windows {

// Why the last system call failed.
inline failure last_failure()
{
    return system_failure(GetLastError());
}

// An HFILE is the system's file handle, narrowed; widening it back is how
// the system itself turns one into the other.
inline HANDLE system_handle(file_handle file)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file));  // NOLINT(performance-no-int-to-ptr)
}

inline file_handle narrowed(HANDLE handle)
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
inline HANDLE look_at(const char* path)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES, full_sharing, nullptr, OPEN_EXISTING,
                       as_it_is, nullptr);
}

// The entry under a name in its folder's listing, which opens nothing
// under the name, and which shows a file that can no longer be opened (its
// delete asked while another program holds it). False where none is listed.
inline bool listed(const char* path, WIN32_FIND_DATAA& entry)
{
    HANDLE found
        = FindFirstFileExA(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (found == INVALID_HANDLE_VALUE)
        return false;
    FindClose(found);
    return true;
}

// Whether the listing shows a plain file under the name that may be
// written: one that a refused access stands in the way of only while
// another program holds it.
inline bool listed_writable(const char* path)
{
    WIN32_FIND_DATAA entry;
    return listed(path, entry)
        && (entry.dwFileAttributes
            & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
               | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The wait for another run, or another program: a few seconds in all,
// far more than a run takes to write an output or a virus scanner to look
// at one.
struct run_clock {
    static constexpr ULONGLONG span = 3000;
    static ULONGLONG now() { return GetTickCount64(); }
    static void sleep(unsigned milliseconds) { Sleep(milliseconds); }
};
using patience = patience_of<run_clock>;

// An id of all zeros, which some network redirectors give every file, is
// no id at all.
inline bool id_known(const file_id& id)
{
    static const unsigned char none[sizeof id.index] = {};
    return std::memcmp(id.index, none, sizeof none) != 0;
}

inline bool same_file(const file_id& a, const file_id& b)
{
    return id_known(a) && a.volume == b.volume
        && std::memcmp(a.index, b.index, sizeof a.index) == 0;
}

bool identify(HANDLE handle, file_id& id);

// A file's id as the seam carries it, and back.
inline seen_file seen_as(const file_id& id)
{
    seen_file seen;
    seen.known = true;
    seen.volume = id.volume;
    std::memcpy(seen.index, id.index, sizeof seen.index);
    return seen;
}

inline file_id id_of(const seen_file& seen)
{
    file_id id;
    id.volume = seen.volume;
    std::memcpy(id.index, seen.index, sizeof id.index);
    return id;
}

// The attributes of what a handle reached (FILE_ATTRIBUTE_...): the one
// way they are looked at. False when the system tells none.
bool attributes_of(HANDLE handle, DWORD& attributes);

// Why what a handle reached is not taken as a file under its name: a link
// or any other reparse point, or a folder; none for anything else, with
// its attributes.
failure link_or_folder(HANDLE handle, DWORD& attributes);

// True when the name leads to that very file, itself and not a link.
bool name_leads_to(const char* path, const file_id& id);

// None when the name is shown to lead to the file under that very name. Wine
// shows the host's symbolic links as the files they point to, and its
// delete removes the file pointed to; only where the system says the file
// is tells them apart: its name there, and the folder there, which is
// compared with the folder of the name by what it is, not by how Wine
// spells it. The folder is resolved the same way, so that a link higher
// up changes nothing. Whatever step cannot be done, the answer is no.
failure own_name_check(HANDLE file, const char* path);

// None when every relative name leads to the folder the run started in, as
// far as can be shown before anything there is opened: the system spells
// that folder whole, or, where Wine cannot, it is the one folder beside
// it that reads so.
failure started_folder_refusal();

// Which of the tool's standard streams the handle's file is, if any; all
// of them in `matched` too (bit 0 for input, 1 for output, 2 for error),
// when that is given.
failure stream_refusal(const standard_streams& streams, HANDLE existing,
                       unsigned* matched = nullptr);

// Why what the handle reached under an output's name is not replaced; none
// when it is a regular file that may be.
failure refusal(const standard_streams& streams, HANDLE existing, const char* path);

// refusal, with a read-only file's id noted in `read_only` for open_kept,
// which then reads that very file without the look being taken again.
failure refusal_noted(const standard_streams& streams, HANDLE existing, const char* path,
                      seen_file& read_only);

}  // namespace platform::windows

#endif
