// The outputs: created exclusively, locked while written, marked once
// complete, and removed, by the run that holds them, when they fail.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_posix.h"

namespace platform {

using namespace posix;

namespace {

// An output from _lcreat(path, 1), from its create until its close, or
// until remove_output when the write or the close failed.
struct output {
    int fd = -1;              // -1 once a failed close has taken it
    const char* path = nullptr;  // nullptr: the slot is free
    dev_t device = 0;
    ino_t inode = 0;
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

// Whether this run created a file, so that the folder is to be synced.
bool folder_changed = false;

// The outputs marked by this run, each on a descriptor of its own, until
// commit_outputs has their marks reach the disk: the sync before the mark
// carries the data alone, and some file systems (XFS, Btrfs) keep a mode
// only once its own file is synced. One sync for all, once they are
// written, costs less than one more for each.
struct marked_output {
    int fd = -1;
    const char* path = nullptr;
};
marked_output marked_outputs[8];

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

// Keeps a descriptor of a marked output for commit_outputs; where there is
// no room, or no descriptor to be had, the mark is synced at once.
bool keep_for_commit(int fd, const char* path)
{
    for (marked_output& slot : marked_outputs) {
        if (slot.path != nullptr)
            continue;
        slot.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (slot.fd < 0)
            break;
        slot.path = path;
        return true;
    }
    return fsync(fd) == 0 || errno == EINVAL || not_supported(errno);
}

// Sets the mode of a file this run has created, where the file system has
// modes of its own to set: FAT has none, and a mount's fixed owner and
// mode are all that show there.
bool set_mode(int fd, mode_t mode)
{
    return fchmod(fd, mode) == 0 || not_supported(errno) || errno == EPERM;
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
            folder_changed = true;
            if (out == nullptr)
                return created.release();
            if (!set_mode(created.get(), mode_while_written))
                return abandon(created.get(), path);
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
    // Kept open on failure, lock and all, for remove_output. The data goes
    // to the disk before the mark: after a power cut the file is then
    // either complete or writable, and a writable one is replaced.
    if (fdatasync(file) != 0 && errno != EINVAL && !not_supported(errno))
        return bad_handle;
    if (fchmod(file, finished_mode_of(file)) != 0) {
        if (!not_supported(errno) && errno != EPERM)
            return bad_handle;
        // FAT and exFAT hold a read-only attribute and nothing else, so
        // their drivers refuse any other change: only the write bits go.
        struct stat st;
        if (fstat(file, &st) != 0)
            return bad_handle;
        (void)fchmod(file, st.st_mode & ~write_bits & 07777);
    }
    if (!leads_to(*out))
        return fail_with(name_taken);
    // Some file systems take the mode and keep none of it.
    struct stat marked;
    if (fstat(file, &marked) != 0)
        return bad_handle;
    const bool mark_kept = (marked.st_mode & write_bits) == 0;
    if (mark_kept && !keep_for_commit(file, out->path))
        return bad_handle;
    if (close(file) != 0) {
        out->fd = -1;
        return bad_handle;
    }
    *out = output{};
    return mark_kept ? 0 : fail_with(mark_not_kept);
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

bool commit_outputs(const char*& what)
{
    // Every mark is synced, and every descriptor closed, whatever fails.
    what = nullptr;
    int error = 0;
    for (marked_output& slot : marked_outputs) {
        if (slot.path == nullptr)
            continue;
        if (fsync(slot.fd) != 0 && errno != EINVAL && !not_supported(errno) && what == nullptr) {
            what = slot.path;
            error = errno;
        }
        close(slot.fd);
        slot = marked_output{};
    }
    if (what != nullptr) {
        errno = error;
        return false;
    }
    if (!folder_changed)
        return true;
    what = ".";
    descriptor folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    // Some file systems have no sync of a folder to offer.
    return fsync(folder.get()) == 0 || errno == EINVAL || not_supported(errno);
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
