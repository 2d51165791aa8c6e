// The outputs' create: created exclusively and with no sharing, after the
// way is made, and removed, by the run that holds them, when they fail.
// The C runtime's generator of the system's random bits, rand_s, is
// declared only when asked for, before its header.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's own switch
#include <cstdlib>

#include "platform/windows/layer.h"
#include "platform/windows/outputs.h"

namespace platform {

using namespace windows;

namespace {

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

// Renames the file that the handle, with delete access, has open to a
// name of its own in the same folder, which no other run uses and no
// existing file is replaced by. The name holds 128 bits from the system's
// generator: Wine takes a dangling link for a free name and replaces it,
// so a name that could be guessed (a process id goes up in steps) would
// let another user choose what is replaced. A name that is taken all the
// same is tried again with other bits.
bool move_aside(HANDLE file)
{
    static const wchar_t prefix[] = L"split_image-removed-";
    constexpr std::size_t prefix_length = sizeof prefix / sizeof prefix[0] - 1;
    constexpr std::size_t length = prefix_length + 32;
    // 128 random bits are never taken by chance: a system that answers
    // every name as taken is not waited on for ever.
    for (int tries = 0; tries < 64; ++tries) {
        // A name alone, with no folder, renames the file within its own.
        wchar_t name[length];
        std::memcpy(name, prefix, prefix_length * sizeof(wchar_t));
        for (std::size_t word = 0; word < 4; ++word) {
            unsigned int bits = 0;
            if (rand_s(&bits) != 0) {
                SetLastError(ERROR_GEN_FAILURE);
                return false;
            }
            for (std::size_t digit = 0; digit < 8; ++digit, bits >>= 4)
                name[prefix_length + word * 8 + digit] = L"0123456789abcdef"[bits & 15];
        }
        alignas(FILE_RENAME_INFO) unsigned char space[sizeof(FILE_RENAME_INFO) + sizeof name];
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(space);
        std::memset(space, 0, sizeof space);
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(sizeof name);
        std::memcpy(rename->FileName, name, sizeof name);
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
// `held`, where given, tells a delete refused with an access denied,
// which through such a handle to a writable file means that another
// program has it mapped; a refused move aside is the folder's permission.
bool ask_delete(HANDLE file, bool* held = nullptr)
{
    const auto refused = [held]() {
        if (held != nullptr)
            *held = GetLastError() == ERROR_ACCESS_DENIED;
        return false;
    };
    // FileDispositionInfoEx, newer than the headers at hand.
    const auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX now = {FILE_DISPOSITION_FLAG_DELETE
                                    | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(file, disposition_ex, &now, sizeof now) != 0)
        return true;
    if (GetLastError() != ERROR_INVALID_PARAMETER && GetLastError() != ERROR_NOT_SUPPORTED
        && GetLastError() != ERROR_INVALID_FUNCTION)
        return refused();
    // Another handle that reads attributes alone (another run's look at
    // the name) would keep the name taken until it is closed, and runs
    // that look again and again would keep it taken for good: the file
    // first leaves the name for one of its own in the same folder. The
    // delete is asked, and taken back, before: a file that may not be
    // deleted now (one that another program has mapped) stays where it is.
    FILE_DISPOSITION_INFO at_close = {TRUE};
    FILE_DISPOSITION_INFO kept = {FALSE};
    if (SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close) == 0)
        return refused();
    if (SetFileInformationByHandle(file, FileDispositionInfo, &kept, sizeof kept) == 0)
        return false;
    if (!move_aside(file))
        return false;
    return SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close) != 0;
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
