// The commit: once all are written, the outputs reach the disk in the
// order that costs least: writeback is started for all, then each one's
// data is synced, each is marked, each mark synced, and the folder last. A
// file system with delayed allocation then commits its journal for the
// first data sync and finds the rest written. Each mark needs a sync of
// its own file, for XFS and Btrfs keep a mode only then; and a range's
// writeback alone leaves a file's size behind, so it is no sync of the
// data. The kept files that the run counts as written are synced too.
//
// Where the kernel has a ring for them, each group of syncs goes at once
// (all the data syncs; then, once every output is marked, all the marks'
// syncs with the kept files' and the folder's), so that one journal
// commit serves a group; the two waits keep the order above.
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/layer.h"
#include "platform/linux/outputs.h"
#include "platform/linux/sync_batch.h"

namespace platform {

using namespace linux_layer;

namespace {

// Whether a sync that failed so did what it could: some file systems have
// none to offer.
bool nothing_to_sync(int error)
{
    return error == EINVAL || not_supported(error);
}

// A sync made on its own: none, or why it failed.
failure sync_alone(int (*sync)(int), int fd)
{
    if (sync(fd) == 0 || nothing_to_sync(errno))
        return {};
    return errno_failure();
}

// The same of a sync that was sent with others, given its result; one
// that was not sent is made here, on its own. So is one that the ring
// answered as a file system with no sync would: from a ring, that answer
// may be the ring's own, of a request it has not (a partial io_uring), and
// says nothing of the file. The sync made alone answers for it.
failure sync_failure(const sync_outcome& sent, int (*sync)(int), int fd)
{
    if (!sent.sent)
        return sync_alone(sync, fd);
    if (!sent.why)
        return {};
    if (sent.why.own == reason::system && nothing_to_sync(static_cast<int>(sent.why.code)))
        return sync_alone(sync, fd);
    return sent.why;
}

// Gives a written output its read-only mark: none, or why it has none.
failure mark(const run_state& run, const output& out)
{
    if (fchmod(out.fd, finished_mode_of(run.image, run.finished_mode, out.group)) != 0) {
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
bool mark_written(const run_state& run, output& out, commit_failure failed)
{
    const failure why = mark(run, out);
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
bool sync_mark(output& out, commit_failure failed, const sync_outcome& sent)
{
    const int fd = out.fd;
    if (const failure why = sync_failure(sent, fsync, fd)) {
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

// Has the data of every written output reach the disk, sent together
// where they can be; false when a failure was told.
bool sync_data(sync_batch& batch, run_state& run, commit_failure failed)
{
    output (&outputs)[most_outputs] = run.outputs;
    sync_outcome data_synced[most_outputs];
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        if (outputs[i].written)
            batch.add(outputs[i].fd, &data_synced[i]);
    }
    batch.send(true);
    bool all_synced = true;
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        output& out = outputs[i];
        if (!out.written)
            continue;
        if (const failure why = sync_failure(data_synced[i], fdatasync, out.fd)) {
            (void)out_of_commit(out, out.fd, why, failed);
            all_synced = false;
        }
    }
    return all_synced;
}

// Has every mark and every kept file reach the disk, and the folder's
// record (unless `folder` is -1, its result then in `folder_synced`), all
// sent together where they can be, and lets the files go; false when a
// failure of a file was told.
bool sync_marks(sync_batch& batch, run_state& run, int folder, sync_outcome& folder_synced,
                commit_failure failed)
{
    output (&outputs)[most_outputs] = run.outputs;
    kept_file (&kept_files)[most_outputs] = run.kept_files;
    sync_outcome mark_synced[most_outputs];
    sync_outcome kept_synced[most_outputs];
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        if (outputs[i].written)
            batch.add(outputs[i].fd, &mark_synced[i]);
    }
    for (std::size_t i = 0; i < std::size(kept_files); ++i) {
        if (kept_files[i].path != nullptr)
            batch.add(kept_files[i].fd, &kept_synced[i]);
    }
    if (folder >= 0)
        batch.add(folder, &folder_synced);
    batch.send(false);
    bool all_synced = true;
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        if (outputs[i].written && !sync_mark(outputs[i], failed, mark_synced[i]))
            all_synced = false;
    }
    for (std::size_t i = 0; i < std::size(kept_files); ++i) {
        kept_file& kept = kept_files[i];
        if (kept.path == nullptr)
            continue;
        const descriptor file(kept.fd);
        const char* const path = kept.path;
        kept = kept_file{};
        if (const failure why = sync_failure(kept_synced[i], fsync, file.get())) {
            all_synced = false;
            failed(path, bad_handle, why);
        }
    }
    return all_synced;
}

}  // namespace

failure run::keep_output(file_handle kept, const char* path)
{
    layer_.folder_to_sync = true;
    kept_file* const slot = free_slot(layer_.kept_files);
    if (slot == nullptr) {
        (void)close(kept);
        return system_failure(codes.too_many_open_files);
    }
    *slot = {kept, path};
    return {};
}

bool run::commit_outputs(commit_failure failed)
{
    for (output& out : layer_.outputs) {
        // Only a hint, so that the syncs below find the data under way.
        if (out.written)
            (void)sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Opened before the ring is set up: where descriptors run short, the
    // ring goes without one, as the syncs can, and the folder does not.
    const descriptor folder(layer_.folder_to_sync ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    const failure folder_error = errno_failure();
    sync_batch batch;
    bool all_committed = sync_data(batch, layer_, failed);
    for (output& out : layer_.outputs) {
        if (out.written && !mark_written(layer_, out, failed))
            all_committed = false;
    }
    // Each marked output is complete on the disk by now; a mark whose sync
    // fails leaves it at worst writable, and the next run replaces it.
    // The folder's record of what was created and removed is synced
    // whatever failed.
    sync_outcome folder_synced;
    if (!sync_marks(batch, layer_, folder.get(), folder_synced, failed))
        all_committed = false;
    if (!layer_.folder_to_sync)
        return all_committed;
    if (folder.get() < 0) {
        failed(".", bad_handle, folder_error);
        return false;
    }
    if (const failure why = sync_failure(folder_synced, fsync, folder.get())) {
        failed(".", bad_handle, why);
        return false;
    }
    return all_committed;
}

}  // namespace platform
