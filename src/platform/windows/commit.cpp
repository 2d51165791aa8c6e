// The commit, output by output: each output's data flushed, then its
// read-only mark set, as it is closed; and the kept files let go.
#include "platform/windows/layer.h"
#include "platform/windows/outputs.h"

namespace platform {

using namespace windows;

bool windows::set_read_only(HANDLE file, bool read_only)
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

// Windows flushes a file's buffers only through a handle that may write it.
failure run::keep_output(file_handle kept, const char* /*path*/)
{
    (void)_lclose(kept);
    return {};
}

// A call of the run's, as the seam has it, though nothing is left to do.
bool run::commit_outputs(commit_failure /*failed*/)  // NOLINT(readability-convert-member-functions-to-static)
{
    // Each output was flushed and marked as it was closed. The file systems
    // Windows writes to keep their folders in a journal of their own, and a
    // folder's buffers are flushed only through the whole volume's, which
    // takes an administrator.
    return true;
}

}  // namespace platform
