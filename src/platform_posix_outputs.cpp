// The outputs: created exclusively, locked while written, marked once
// complete, and removed, by the run that holds them, when they fail.
//
// Once all are written, the commit has them reach the disk in the order
// that costs least: writeback is started for all, then each one's data is
// synced, each is marked, each mark synced, and the folder last. A file
// system with delayed allocation then commits its journal for the first
// data sync and finds the rest written. Each mark needs a sync of its own
// file, for XFS and Btrfs keep a mode only then; and a range's writeback
// alone leaves a file's size behind, so it is no sync of the data.
//
// Where the kernel has a ring for them, each group of syncs goes at once
// (all the data syncs; then, once every output is marked, all the marks'
// syncs with the kept files' and the folder's), so that one journal
// commit serves a group; the two waits keep the order above.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_linux_sync_batch.h"
#include "platform_posix.h"

namespace platform {

using namespace posix;

namespace {

// An output from _lcreat(path, 1), from its create until commit_outputs
// has its mark on the disk, or until remove_output when its write or its
// commit failed.
struct output {
    int fd = -1;              // -1 once a failed close has taken it
    const char* path = nullptr;  // nullptr: the slot is free
    dev_t device = 0;
    ino_t inode = 0;
    gid_t group = 0;
    // Closed by the tool: written in full, and waiting for commit_outputs.
    bool written = false;
};

// The tool keeps its seven outputs open until the commit; a few slots
// leave room.
output outputs[16];

output* free_output()
{
    for (output& slot : outputs) {
        if (slot.path == nullptr)
            return &slot;
    }
    return nullptr;
}

output* open_output(int fd)
{
    for (output& slot : outputs) {
        if (slot.path != nullptr && slot.fd == fd && fd >= 0)
            return &slot;
    }
    return nullptr;
}

// The output that a failed close left behind under that handle.
output* failed_output(int fd)
{
    if (output* slot = open_output(fd))
        return slot;
    for (output& slot : outputs) {
        if (slot.path != nullptr && slot.fd == -1 && fd >= 0)
            return &slot;
    }
    return nullptr;
}

bool leads_to(const output& out)
{
    struct stat named;
    return lstat(out.path, &named) == 0 && named.st_dev == out.device
        && named.st_ino == out.inode;
}

// The name whose last _lcreat created or removed a file there, so that
// what stands there now is not taken for a file kept as it was.
const char* touched_path = nullptr;

// The name under which the last _lcreat left a file it created and could
// not remove, and why it could not.
const char* left_behind_path = nullptr;
error_code left_behind_error = 0;

// Whether this run created a file, or counts one as written, so that the
// folder is to be synced.
bool folder_to_sync = false;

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

// The same of a sync that was sent with others, given its result; one
// that was not sent is made here, on its own.
bool synced(int sent, int (*sync)(int), int fd)
{
    if (sent == sync_batch::not_sent)
        return synced(sync(fd));
    errno = sent;
    return synced(sent == 0 ? 0 : -1);
}

// Removes the writable file whose lock the caller holds. With the lock
// held, no run can finish the file or remove it, so what is removed is
// what was looked at, unless it changed before the lock was taken.
error_code remove_locked(int fd, const char* path)
{
    struct stat now;
    struct stat named;
    if (fstat(fd, &now) != 0)
        return errno;
    if (refusal(now) != 0 || now.st_nlink == 0)
        return 0;
    if (lstat(path, &named) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!same_file(named, now))
        return 0;
    // Removed, not emptied: another name of the same file keeps its
    // bytes, and the new file gets a new file's mode.
    if (unlink(path) != 0)
        return errno == ENOENT ? 0 : errno;
    touched_path = path;
    return 0;
}

// Opens the writable file the look saw and takes its lock, as far as the
// file system has locks: -1 when the lock is another's (EWOULDBLOCK) or
// the file cannot be opened (errno 0 when the name has changed since).
int open_locked(const char* path, const struct stat& seen)
{
    struct stat now;
    descriptor existing(open_seen(path, seen, now));
    // A file its owner may write but not read (mode 0200) is locked
    // through a descriptor for writing; nothing is written through it.
    if (existing.get() < 0 && errno == EACCES)
        existing.reset(open_seen(path, seen, now, O_WRONLY));
    if (existing.get() < 0)
        return -1;
    int locked = flock(existing.get(), LOCK_EX | LOCK_NB);
    // NFS makes a flock a lock on a byte range, whose exclusive kind takes
    // a descriptor open for writing.
    if (locked != 0 && errno == EBADF) {
        existing.reset(open_seen(path, seen, now, O_WRONLY));
        if (existing.get() < 0)
            return -1;
        locked = flock(existing.get(), LOCK_EX | LOCK_NB);
    }
    // A mount without locks: no run can tell another's output from a
    // leftover there, and a writable file is taken for a leftover.
    if (locked != 0 && !not_supported(errno) && errno != ENOLCK)
        return -1;
    return existing.release();
}

// Makes way for a new file under the name. A writable regular file that no
// run is writing is removed; while a run is writing one, this waits. 0 when
// the create may be tried again, otherwise why the name is refused.
error_code make_way(const char* path, patience& wait)
{
    struct stat seen;
    if (lstat(path, &seen) != 0)
        return errno == ENOENT ? 0 : errno;
    if (const error_code refused = refusal(seen))
        return refused;

    const descriptor existing(open_locked(path, seen));
    if (existing.get() >= 0)
        return remove_locked(existing.get(), path);
    if (errno == 0)
        return 0;
    if (errno == EWOULDBLOCK)
        return wait.pause() ? 0 : file_in_use;
    // Another user's file that this one may not read, so cannot lock
    // either: that user's run writing it, until it is marked, or a file
    // that user left. Which, cannot be told, so it is only waited for.
    if (errno == EACCES)
        return wait.pause() ? 0 : EACCES;
    return errno;
}

// Takes the new output's lock, and makes sure the name still leads to it:
// another run may have removed it as a leftover before the lock was taken.
// 0 when it is the output's; -1 when the create must be tried again.
int claim(int fd, const char* path, output& out, patience& wait)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A mount without locks (NFS with no lock manager, some FUSE file
        // systems): the output is written all the same, unprotected from
        // a run beside this one.
        if (not_supported(errno) || errno == ENOLCK)
            break;
        if (errno != EWOULDBLOCK)
            return static_cast<int>(errno);
        if (!wait.pause())
            return static_cast<int>(file_in_use);
    }
    struct stat own;
    struct stat named;
    if (fstat(fd, &own) != 0)
        return errno;
    if (lstat(path, &named) != 0 || !same_file(own, named))
        return -1;
    out.fd = fd;
    out.path = path;
    out.device = own.st_dev;
    out.inode = own.st_ino;
    out.group = own.st_gid;
    return 0;
}

// Removes the file this call has just created, and failed to make an
// output of, while the name still leads to it; keeps errno.
file_handle abandon(int fd, const char* path)
{
    const int error = errno;
    struct stat own;
    struct stat named;
    if (fstat(fd, &own) == 0 && lstat(path, &named) == 0 && same_file(own, named)
        && unlink(path) != 0) {
        left_behind_path = path;
        left_behind_error = static_cast<error_code>(errno);
    }
    errno = error;
    return bad_handle;
}

// Gives a written output its read-only mark: 0, or why it has none.
error_code mark(const output& out)
{
    if (fchmod(out.fd, finished_mode_of(out.group)) != 0) {
        if (!not_supported(errno) && errno != EPERM)
            return errno;
        // FAT and exFAT hold a read-only attribute and nothing else, so
        // their drivers refuse any other change: only the write bits go.
        struct stat st;
        if (fstat(out.fd, &st) != 0)
            return errno;
        (void)fchmod(out.fd, st.st_mode & ~write_bits & 07777);
    }
    if (!leads_to(out))
        return name_taken;
    // Some file systems take the mode and keep none of it.
    struct stat marked;
    if (fstat(out.fd, &marked) != 0)
        return errno;
    return (marked.st_mode & write_bits) == 0 ? 0 : mark_not_kept;
}

// Takes a written output out of the commit and tells `failed`, with the
// handle that remove_output knows it by; false, for the commit's result.
bool out_of_commit(output& out, int handle, int error, commit_failure failed)
{
    out.written = false;
    failed(out.path, handle, static_cast<error_code>(error));
    return false;
}

// Marks an output whose data is on the disk; false when it was told.
bool mark_written(output& out, commit_failure failed)
{
    const error_code error = mark(out);
    if (error == 0)
        return true;
    if (error != mark_not_kept)
        return out_of_commit(out, out.fd, static_cast<int>(error), failed);
    // Complete, only not protected from being written: it stays.
    const int fd = out.fd;
    if (close(fd) != 0) {
        out.fd = -1;
        return out_of_commit(out, fd, errno, failed);
    }
    const char* const path = out.path;
    out = output{};
    failed(path, bad_handle, mark_not_kept);
    return false;
}

// Has a marked output's mark reach the disk, and lets the output go;
// false when it was told.
bool sync_mark(output& out, commit_failure failed, int sent)
{
    const int fd = out.fd;
    if (!synced(sent, fsync, fd)) {
        const int error = errno;
        (void)close(fd);  // the failed sync is what is told
        const char* const path = out.path;
        out = output{};
        failed(path, bad_handle, static_cast<error_code>(error));
        return false;
    }
    // A close that tells of a late write error (NFS) tells of a file that
    // is not the slice.
    if (close(fd) != 0) {
        out.fd = -1;
        return out_of_commit(out, fd, errno, failed);
    }
    out = output{};
    return true;
}

// Has the data of every written output reach the disk, sent together
// where they can be; false when a failure was told.
bool sync_data(sync_batch& batch, commit_failure failed)
{
    int data_synced[std::size(outputs)];
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        if (outputs[i].written)
            batch.add(outputs[i].fd, &data_synced[i]);
    }
    batch.send(true);
    bool all_synced = true;
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        output& out = outputs[i];
        if (out.written && !synced(data_synced[i], fdatasync, out.fd)
            && !out_of_commit(out, out.fd, errno, failed))
            all_synced = false;
    }
    return all_synced;
}

// Has every mark and every kept file reach the disk, and the folder's
// record (unless `folder` is -1, its result then in `folder_synced`), all
// sent together where they can be, and lets the files go; false when a
// failure of a file was told.
bool sync_marks(sync_batch& batch, int folder, int& folder_synced, commit_failure failed)
{
    int mark_synced[std::size(outputs)];
    int kept_synced[std::size(kept_files)];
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
        if (!synced(kept_synced[i], fsync, file.get())) {
            all_synced = false;
            failed(path, bad_handle, static_cast<error_code>(errno));
        }
    }
    return all_synced;
}

}  // namespace

file_handle _lcreat(const char* path, int attribute)
{
    output* out = nullptr;
    if ((attribute & 1) != 0 && (out = free_output()) == nullptr)
        return fail_with(EMFILE);

    patience wait;
    touched_path = nullptr;
    left_behind_path = nullptr;
    do {
        // The exclusive create never follows a link and never opens what
        // is there.
        descriptor created(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                out != nullptr ? mode_while_written : 0666 & ~creation_mask));
        if (created.get() >= 0) {
            touched_path = path;
            folder_to_sync = true;
            if (out == nullptr)
                return created.release();
            // Created 0600 as asked, the umask being 0 (see start_up); a
            // file system without modes shows its mount's, whatever is set.
            const int claimed = claim(created.get(), path, *out, wait);
            if (claimed == 0)
                return created.release();
            if (claimed > 0) {
                errno = claimed;
                return abandon(created.get(), path);
            }
            continue;
        }
        if (errno != EEXIST)
            return bad_handle;
        if (const error_code refused = make_way(path, wait))
            return fail_with(refused);
    } while (wait.another_look());
    return fail_with(EEXIST);
}

unsigned int _lwrite(file_handle file, const char* data, unsigned int count)
{
    unsigned int done = 0;
    while (done < count) {
        ssize_t put = write(file, data + done, count - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return bad_count;
        }
        if (put == 0) {
            errno = ENOSPC;
            return bad_count;
        }
        done += static_cast<unsigned int>(put);
    }
    return done;
}

file_handle _lclose(file_handle file)
{
    output* out = open_output(file);
    if (out == nullptr)
        return close(file) == 0 ? 0 : bad_handle;
    // Kept open, lock and all, until its mark is on the disk: a run beside
    // this one waits for it, and then finds it complete.
    out->written = true;
    return 0;
}

bool remove_output(file_handle file)
{
    output* out = failed_output(file);
    if (out == nullptr) {
        errno = EBADF;
        return false;
    }
    // Holding the lock, or the mark after a failed close, keeps other runs
    // away from the file; only the name's own file is removed.
    int error = 0;
    if (leads_to(*out) && unlink(out->path) != 0 && errno != ENOENT)
        error = errno;
    if (out->fd >= 0)
        close(out->fd);
    *out = output{};
    errno = error;
    return error == 0;
}

bool keep_output(file_handle kept, const char* path)
{
    folder_to_sync = true;
    for (kept_file& slot : kept_files) {
        if (slot.path == nullptr) {
            slot.fd = kept;
            slot.path = path;
            return true;
        }
    }
    const descriptor file(kept);
    return synced(fsync(file.get()));
}

bool commit_outputs(commit_failure failed)
{
    for (output& out : outputs) {
        // Only a hint, so that the syncs below find the data under way.
        if (out.written)
            (void)sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Opened before the ring is set up: where descriptors run short, the
    // ring goes without one, as the syncs can, and the folder does not.
    const descriptor folder(folder_to_sync ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    const int folder_error = errno;
    sync_batch batch;
    bool all_committed = sync_data(batch, failed);
    for (output& out : outputs) {
        if (out.written && !mark_written(out, failed))
            all_committed = false;
    }
    // Each marked output is complete on the disk by now; a mark whose sync
    // fails leaves it at worst writable, and the next run replaces it.
    // The folder's record of what was created and removed is synced
    // whatever failed.
    int folder_synced = 0;
    if (!sync_marks(batch, folder.get(), folder_synced, failed))
        all_committed = false;
    if (!folder_to_sync)
        return all_committed;
    if (folder.get() < 0) {
        failed(".", bad_handle, static_cast<error_code>(folder_error));
        return false;
    }
    if (!synced(folder_synced, fsync, folder.get())) {
        failed(".", bad_handle, static_cast<error_code>(errno));
        return false;
    }
    return all_committed;
}

error_code left_behind(const char* path)
{
    return left_behind_path != nullptr && std::strcmp(left_behind_path, path) == 0
        ? left_behind_error : 0;
}

bool kept_as_it_was(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode)
        && (touched_path == nullptr || std::strcmp(touched_path, path) != 0);
}

}  // namespace platform
