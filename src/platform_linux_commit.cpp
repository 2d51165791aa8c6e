// The commit: once all are written, the outputs reach the disk in the
// order that costs least: writeback is started for all, then each one's
// data is synced, each is marked, each mark synced, and the folder last. A
// file system with delayed allocation then commits its journal for the
// first data sync and finds the rest written. Each mark needs a sync of
// its own file, for XFS and Btrfs keep a mode only then; and a range's
// writeback alone leaves a file's size behind, so it is no sync of the
// data. The kept files that the run counts as written are synced too.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_linux.h"
#include "platform_linux_outputs.h"

namespace platform {

using namespace linux_layer;

namespace {

// The read-only files, found under their names, that the run counts as
// written, until commit_outputs has them reach the disk.
struct kept_file {
    int fd = -1;
    const char* path = nullptr;
};
kept_file kept_files[16];

// Whether a sync did what it could: some file systems have none to offer.
bool synced(int result)
{
    return result == 0 || errno == EINVAL || not_supported(errno);
}

// Gives a written output its read-only mark: none, or why it has none.
failure mark(const output& out)
{
    if (fchmod(out.fd, finished_mode_of(out.group)) != 0) {
        if (!not_supported(errno) && errno != EPERM)
            return errno_failure();
        // FAT and exFAT hold a read-only attribute and nothing else, so
        // their drivers refuse any other change: only the write bits go.
        struct stat st;
        if (fstat(out.fd, &st) != 0)
            return errno_failure();
        (void)fchmod(out.fd, st.st_mode & ~write_bits & 07777);
    }
    if (!leads_to(out))
        return own_failure(reason::name_taken);
    // Some file systems take the mode and keep none of it.
    struct stat marked;
    if (fstat(out.fd, &marked) != 0)
        return errno_failure();
    return (marked.st_mode & write_bits) == 0 ? failure{} : own_failure(reason::mark_dropped);
}

// Takes a written output out of the commit and tells `failed`, with the
// handle that remove_output knows it by; false, for the commit's result.
bool out_of_commit(output& out, int handle, const failure& why, commit_failure failed)
{
    out.written = false;
    failed(out.path, handle, why);
    return false;
}

// Marks an output whose data is on the disk; false when it was told.
bool mark_written(output& out, commit_failure failed)
{
    const failure why = mark(out);
    if (!why)
        return true;
    if (why != reason::mark_dropped)
        return out_of_commit(out, out.fd, why, failed);
    // Complete, only not protected from being written: it stays.
    const int fd = out.fd;
    if (close(fd) != 0) {
        out.fd = -1;
        return out_of_commit(out, fd, errno_failure(), failed);
    }
    const char* const path = out.path;
    out = output{};
    failed(path, bad_handle, why);
    return false;
}

// Has a marked output's mark reach the disk, and lets the output go;
// false when it was told.
bool sync_mark(output& out, commit_failure failed)
{
    const int fd = out.fd;
    if (!synced(fsync(fd))) {
        const failure why = errno_failure();
        (void)close(fd);  // the failed sync is what is told
        const char* const path = out.path;
        out = output{};
        failed(path, bad_handle, why);
        return false;
    }
    // A close that tells of a late write error (NFS) tells of a file that
    // is not the slice.
    if (close(fd) != 0) {
        out.fd = -1;
        return out_of_commit(out, fd, errno_failure(), failed);
    }
    out = output{};
    return true;
}

}  // namespace

failure keep_output(file_handle kept, const char* path)
{
    folder_to_sync = true;
    kept_file* const slot = free_slot(kept_files);
    if (slot == nullptr) {
        (void)close(kept);
        return system_failure(codes.too_many_open_files);
    }
    *slot = {kept, path};
    return {};
}

bool commit_outputs(commit_failure failed)
{
    for (output& out : outputs) {
        // Only a hint, so that the syncs below find the data under way.
        if (out.written)
            (void)sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    bool all_committed = true;
    for (output& out : outputs) {
        if (out.written && !synced(fdatasync(out.fd))
            && !out_of_commit(out, out.fd, errno_failure(), failed))
            all_committed = false;
    }
    for (output& out : outputs) {
        if (out.written && !mark_written(out, failed))
            all_committed = false;
    }
    // Each marked output is complete on the disk by now; a mark whose sync
    // fails leaves it at worst writable, and the next run replaces it.
    for (output& out : outputs) {
        if (out.written && !sync_mark(out, failed))
            all_committed = false;
    }
    for (kept_file& kept : kept_files) {
        if (kept.path == nullptr)
            continue;
        const descriptor file(kept.fd);
        const char* const path = kept.path;
        kept = kept_file{};
        if (!synced(fsync(file.get()))) {
            all_committed = false;
            failed(path, bad_handle, errno_failure());
        }
    }
    if (!folder_to_sync)
        return all_committed;
    // The folder's record of what was created and removed, whatever failed.
    const descriptor folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || !synced(fsync(folder.get()))) {
        failed(".", bad_handle, errno_failure());
        return false;
    }
    return all_committed;
}

}  // namespace platform
