// The outputs' create: created exclusively and with no sharing, after the
// way is made; their close, each flushed and marked read-only as it is
// closed; and their removal, by the run that holds them, when they fail.
#include "platform/windows/layer.h"
#include "platform/windows/outputs.h"

namespace platform {

using namespace windows;

namespace {

// Sets or takes off the file's read-only attribute, leaving its times.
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

// What the look at the name finds, when the name cannot be opened with no
// sharing: a refusal, or none for a writable file that someone has open,
// or for a name that has gone meanwhile (`gone`), which is free to create.
failure refusal_of_busy(const standard_streams& streams, const char* path, bool& gone,
                        seen_file& read_only)
{
    system_file existing(look_at(path));
    if (!existing) {
        const DWORD error = GetLastError();
        gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return gone ? failure{} : system_failure(error);
    }
    return refusal_noted(streams, existing.get(), path, read_only);
}

// Makes way for a new file under the name. A writable regular file that
// nobody has open is removed at once; one that another run writes or
// another program has open is waited for. None when the create may be
// tried again, otherwise why the name is refused, with the read-only file
// refused noted in `result`. `waited` tells a pause, and `dangling` a name
// that is taken but leads nowhere.
failure make_way(const standard_streams& streams, const char* path, patience& wait, bool& waited,
                 bool& dangling, output_result& result)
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
            if (const failure refused = refusal_of_busy(streams, path, gone, result.read_only))
                return refused;
        }
        // A dangling link, or a file that another run has just removed.
        if (gone) {
            dangling = true;
            return {};
        }
        if (error != ERROR_SHARING_VIOLATION)
            return system_failure(error);
        waited = true;
        return wait.pause() ? failure{} : own_failure(reason::file_in_use);
    }
    if (const failure refused = refusal_noted(streams, existing.get(), path, result.read_only))
        return refused;
    bool held = false;
    if (!ask_delete(existing.get(), &held)) {
        // Mapped by a virus scanner or the indexer, which lets go in a
        // moment.
        if (!held)
            return last_failure();
        waited = true;
        return wait.pause() ? failure{} : own_failure(reason::file_in_use);
    }
    result.name_touched = true;
    return {};
}

// Why a create failed. Windows' protection of chosen folders (Controlled
// folder access) answers a create it blocks with "not found", which for a
// name in a folder that exists and is listed is no reason at all.
failure create_failure(DWORD error)
{
    WIN32_FIND_DATAA entry;
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && listed("*", entry))
        return own_failure(reason::create_blocked);
    return system_failure(error);
}

// Removes an output's file through a handle with delete access, the
// read-only mark taken off first, since Windows deletes no read-only file.
bool delete_output(HANDLE file)
{
    // Where the mark could not be set, it need not be taken off either.
    (void)set_read_only(file, false);
    return ask_delete(file);
}

// Takes a file just created as the run's output, or removes it again
// where it cannot be told apart from others later.
void hold_created(system_file& created, const char* path, output& out, output_result& result)
{
    result.name_touched = true;
    if (!identify(created.get(), out.id)) {
        result.why = last_failure();
        if (!ask_delete(created.get()))
            result.left_behind = last_failure();
        return;
    }
    out.file = narrowed(created.get());
    out.closed = false;
    out.path = path;
    result.handle = narrowed(created.release());
}

}  // namespace

output_result run::_lcreat(const char* path, int attribute)
{
    // The system's _lcreat empties whatever is there, through a link too;
    // CREATE_NEW is the exclusive create, and its handle is an HFILE like
    // any other. No sharing: the file is this run's alone until its close.
    // Made as it is: through a dangling link, NTFS would create the file
    // the link points to.
    patience wait;
    output_result result;
    output* const out = slot_for_output(attribute, layer_.outputs, result.why);
    if (out == nullptr)
        return result;
    int looks = 0;
    bool dangling = false;
    while (looks < most_looks) {
        system_file created(CreateFileA(path,
                                        GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES
                                            | FILE_WRITE_ATTRIBUTES,
                                        0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
        if (created) {
            hold_created(created, path, *out, result);
            return result;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            // Refused for a file still listed under the name: one whose
            // delete waits for another program to let go of it.
            if (error == ERROR_ACCESS_DENIED && listed_writable(path)) {
                if (wait.pause())
                    continue;
                result.why = own_failure(reason::file_in_use);
                return result;
            }
            result.why = create_failure(error);
            return result;
        }
        bool waited = false;
        if (const failure refused = make_way(layer_.streams, path, wait, waited, dangling, result)) {
            result.why = refused;
            return result;
        }
        if (!waited)
            ++looks;
    }
    // A name that keeps being taken and leading nowhere is a dangling link.
    result.why = dangling ? own_failure(reason::symbolic_link) : system_failure(ERROR_FILE_EXISTS);
    return result;
}

// A call of the run's, as the seam has it, though it needs nothing of it.
count_result run::_lwrite(file_handle file, const char* data, unsigned int count)  // NOLINT(readability-convert-member-functions-to-static)
{
    // A short count from the system is a failure to the caller.
    const UINT written = ::_lwrite(file, data, count);
    if (written == count)
        return {written, {}};
    if (written != bad_count && GetLastError() == ERROR_SUCCESS)
        return {bad_count, system_failure(ERROR_DISK_FULL)};
    return {bad_count, last_failure()};
}

handle_result run::_lclose(file_handle file)
{
    output* out = output_of(layer_.outputs, file, false);
    if (out == nullptr) {
        if (::_lclose(file) == HFILE_ERROR)
            return {bad_handle, last_failure()};
        return {0, {}};
    }
    // Left open on failure, for remove_output. The data goes to the disk
    // before the mark: after a power cut the file is then either complete
    // or writable, and a writable one is replaced.
    if (FlushFileBuffers(system_handle(file)) == 0 && GetLastError() != ERROR_INVALID_FUNCTION)
        return {bad_handle, last_failure()};
    // A file system that refuses the attribute (FAT through FUSE, under
    // Wine) is told by the look below, as one that ignores it is.
    (void)set_read_only(system_handle(file), true);
    // Nobody can delete or rename the file while this handle is open, but
    // a program of the host under Wine can.
    if (!name_leads_to(out->path, out->id))
        return {bad_handle, own_failure(reason::name_taken)};
    // Under Wine a folder that reads alike may be made while the run goes,
    // and every relative name then leads into it: the file is shown to be
    // in the folder the run started in, as a file found under the name is.
    if (const failure not_own = own_name_check(system_handle(file), out->path))
        return {bad_handle, not_own};
    // A file system may take the attribute and keep none of it.
    DWORD marked = 0;
    if (!attributes_of(system_handle(file), marked))
        return {bad_handle, last_failure()};
    const bool mark_held = (marked & FILE_ATTRIBUTE_READONLY) != 0;
    if (::_lclose(file) == HFILE_ERROR) {
        out->closed = true;
        return {bad_handle, last_failure()};
    }
    *out = output{};
    if (!mark_held)
        return {bad_handle, own_failure(reason::mark_dropped)};
    return {0, {}};
}


failure run::remove_output(file_handle file)
{
    output* out = output_of(layer_.outputs, file, false);
    if (out == nullptr)
        out = output_of(layer_.outputs, file, true);
    if (out == nullptr)
        return system_failure(ERROR_INVALID_HANDLE);
    DWORD error = 0;
    if (!out->closed) {
        // A name that no longer leads to the output's file is left as it
        // is. With no sharing, nobody can move the file while this handle
        // is open; a host's program under Wine can, and Wine still gives
        // the name it was opened by, so where it went cannot be told.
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
    return system_failure(error);
}

}  // namespace platform
