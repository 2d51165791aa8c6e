// The read-only file under an output's name that a run compares with its
// slice, opened as the very file that was looked at.
#include "platform/windows/layer.h"

namespace platform {

using namespace windows;

namespace {

// Still what the look found read-only: the same file, still read-only,
// itself and on disk. The name was checked at the look.
bool still_read_only(HANDLE kept, const file_id& seen)
{
    file_id now;
    DWORD attributes = 0;
    return identify(kept, now) && same_file(now, seen) && attributes_of(kept, attributes)
        && (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0
        && (attributes & FILE_ATTRIBUTE_READONLY) != 0
        && GetFileType(kept) == FILE_TYPE_DISK;
}

// The look before a kept file is read: read_only_file, with the file's id,
// when it may be read; none when it must be looked at again; otherwise why
// not.
failure look_at_kept(const standard_streams& streams, const char* path, file_id& seen,
                     patience& wait)
{
    system_file existing(look_at(path));
    if (!existing)
        return last_failure();
    const failure refused = refusal(streams, existing.get(), path);
    if (refused == reason::read_only_file)
        return identify(existing.get(), seen) ? refused : last_failure();
    if (refused)
        return refused;
    // A writable file: another run's output while that run has it open,
    // and then read-only; anything else is not the file that was looked at.
    system_file opened(CreateFileA(path, GENERIC_READ, full_sharing, nullptr, OPEN_EXISTING,
                                   as_it_is, nullptr));
    if (!opened && GetLastError() == ERROR_SHARING_VIOLATION && wait.pause())
        return {};
    return own_failure(reason::name_taken);
}

}  // namespace

handle_result run::open_kept(const char* path, const seen_file& seen) const
{
    patience wait;
    int looks = 0;
    // The file _lcreat refused is read without another look; if the name
    // has changed since, the look is taken afresh.
    file_id seen_id = id_of(seen);
    bool seen_known = seen.known;
    while (looks < most_looks) {
        if (!seen_known) {
            const failure found = look_at_kept(layer_.streams, path, seen_id, wait);
            if (!found)
                continue;
            if (found != reason::read_only_file)
                return {bad_handle, found};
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
                return {bad_handle, own_failure(reason::file_in_use)};
            }
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return {bad_handle, system_failure(error)};
            ++looks;
            continue;
        }
        if (still_read_only(kept.get(), seen_id))
            return {narrowed(kept.release()), {}};
        ++looks;
    }
    return {bad_handle, own_failure(reason::name_taken)};
}

}  // namespace platform
