// The outputs: created exclusively, locked while written, marked once
// complete, and removed, by the run that holds them, when they fail.
#include <cerrno>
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
    if (unlink(path) != 0 && errno != ENOENT)
        return errno;
    return 0;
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

    struct stat now;
    descriptor existing(open_seen(path, seen, now));
    if (existing.get() < 0) {
        if (errno == 0)
            return 0;
        if (errno != EACCES)
            return errno;
        // Another user's file that this one may not read, so cannot lock
        // either: that user's run writing it, until it is marked, or a
        // file that user left. Which, cannot be told, so it is only
        // waited for.
        return wait.pause() ? 0 : EACCES;
    }
    if (flock(existing.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return errno;
        return wait.pause() ? 0 : file_in_use;
    }
    return remove_locked(existing.get(), path);
}

// Takes the new output's lock, and makes sure the name still leads to it:
// another run may have removed it as a leftover before the lock was taken.
// 0 when it is the output's; -1 when the create must be tried again.
int claim(int fd, const char* path, output& out, patience& wait)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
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

}  // namespace

file_handle _lcreat(const char* path, int attribute)
{
    output* out = nullptr;
    if ((attribute & 1) != 0 && (out = free_output()) == nullptr)
        return fail_with(EMFILE);

    patience wait;
    do {
        // The exclusive create never follows a link and never opens what
        // is there.
        descriptor created(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                out != nullptr ? mode_while_written : 0666 & ~creation_mask));
        if (created.get() >= 0) {
            if (out == nullptr)
                return created.release();
            if (fchmod(created.get(), mode_while_written) != 0)
                return bad_handle;
            const int claimed = claim(created.get(), path, *out, wait);
            if (claimed == 0)
                return created.release();
            if (claimed > 0)
                return fail_with(static_cast<error_code>(claimed));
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
    // Kept open on failure, lock and all, for remove_output.
    if (fchmod(file, finished_mode_of(file)) != 0)
        return bad_handle;
    if (!leads_to(*out))
        return fail_with(name_taken);
    if (close(file) != 0) {
        out->fd = -1;
        return bad_handle;
    }
    *out = output{};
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

}  // namespace platform
