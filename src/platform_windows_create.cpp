// The outputs' create: created exclusively and with no sharing, after the
// way is made, and removed, by the run that holds them, when they fail.
#include "platform_windows.h"
#include "platform_windows_outputs.h"

namespace platform {

namespace windows {

output outputs[4];

}  // namespace windows

using namespace windows;

namespace {

// What the look at the name finds, when the name cannot be opened with no
// sharing: a refusal, or none for a writable file that someone has open.
failure refusal_of_busy(const char* path, seen_file& read_only)
{
    system_file existing(look_at(path));
    if (!existing)
        return last_failure();
    return refusal_noted(existing.get(), path, read_only);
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

// The file whose delete this run asked for last, and under which name,
// until the name no longer leads to it.
const char* delete_asked_path = nullptr;
file_id delete_asked_id;

bool delete_still_pending(const char* path)
{
    return delete_asked_path != nullptr && std::strcmp(delete_asked_path, path) == 0
        && name_leads_to(path, delete_asked_id);
}

// When the name cannot be opened with no sharing: why it is refused, or
// none after a pause when it may be looked at again.
failure wait_while_busy(const char* path, DWORD error, patience& wait, bool& waited,
                        seen_file& read_only)
{
    // A file whose delete is pending cannot be opened on Windows.
    const bool pending = error == ERROR_ACCESS_DENIED && delete_still_pending(path);
    if (!pending) {
        // A read-only file that may not be deleted is still compared, and
        // whatever else is there refused as it is.
        if (const failure refused = refusal_of_busy(path, read_only))
            return refused;
        if (error != ERROR_SHARING_VIOLATION)
            return system_failure(error);
    }
    waited = true;
    if (wait.pause())
        return {};
    return own_failure(pending ? reason::removal_pending : reason::file_in_use);
}

// Makes way for a new file under the name. A writable regular file that
// nobody has open is removed at once; one that another run writes or
// another program has open is waited for. None when the create may be
// tried again, otherwise why the name is refused, with the read-only file
// refused noted in `result`. `waited` tells a pause, and `dangling` a name
// that is taken but leads nowhere.
failure make_way(const char* path, patience& wait, bool& waited, bool& dangling,
                 output_result& result)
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
            return {};
        }
        return wait_while_busy(path, error, wait, waited, result.read_only);
    }
    if (const failure refused = refusal_noted(existing.get(), path, result.read_only))
        return refused;
    file_id id;
    if (!identify(existing.get(), id))
        return last_failure();
    if (!ask_delete(existing.get()))
        return last_failure();
    existing.close();
    result.name_touched = true;
    delete_asked_path = path;
    delete_asked_id = id;
    // Only a handle that reads attributes alone can have stood beside this
    // one, such as another run's look; the name is gone once it is closed.
    if (delete_still_pending(path)) {
        waited = true;
        return wait.pause() ? failure{} : own_failure(reason::removal_pending);
    }
    return {};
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

output_result _lcreat(const char* path, int attribute)
{
    // The system's _lcreat empties whatever is there, through a link too;
    // CREATE_NEW is the exclusive create, and its handle is an HFILE like
    // any other. No sharing: the file is this run's alone until its close.
    patience wait;
    output_result result;
    output* const out = slot_for_output(attribute, outputs, result.why);
    if (out == nullptr)
        return result;
    int looks = 0;
    bool dangling = false;
    while (looks < most_looks) {
        system_file created(CreateFileA(path,
                                        GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES
                                            | FILE_WRITE_ATTRIBUTES,
                                        0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (created) {
            result.name_touched = true;
            if (!identify(created.get(), out->id)) {
                result.why = last_failure();
                if (!ask_delete(created.get()))
                    result.left_behind = last_failure();
                return result;
            }
            out->file = narrowed(created.get());
            out->closed = false;
            out->path = path;
            result.handle = narrowed(created.release());
            return result;
        }
        const DWORD error = GetLastError();
        // A name whose delete is pending is refused on Windows as if it
        // could not be written.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS
            && !(error == ERROR_ACCESS_DENIED && delete_still_pending(path))) {
            result.why = system_failure(error);
            return result;
        }
        bool waited = false;
        if (const failure refused = make_way(path, wait, waited, dangling, result)) {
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

count_result _lwrite(file_handle file, const char* data, unsigned int count)
{
    // A short count from the system is a failure to the caller.
    const UINT written = ::_lwrite(file, data, count);
    if (written == count)
        return {written, {}};
    if (written != bad_count && GetLastError() == ERROR_SUCCESS)
        return {bad_count, system_failure(ERROR_DISK_FULL)};
    return {bad_count, last_failure()};
}

failure remove_output(file_handle file)
{
    output* out = output_of(file, false);
    if (out == nullptr)
        out = output_of(file, true);
    if (out == nullptr)
        return system_failure(ERROR_INVALID_HANDLE);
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
    failure why = system_failure(error);
    if (error == 0) {
        patience wait;
        while (name_leads_to(out->path, out->id)) {
            if (!wait.pause()) {
                why = own_failure(reason::removal_pending);
                break;
            }
        }
    }
    *out = output{};
    return why;
}

}  // namespace platform
