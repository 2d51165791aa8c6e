// The outputs' create and claim: created exclusively, locked while
// written, and removed, by the run that holds them, when they fail.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/layer.h"
#include "platform/linux/outputs.h"

namespace platform {

using namespace linux_layer;

namespace {

output* open_output(run_state& run, int fd)
{
    for (output& slot : run.outputs) {
        if (slot.path != nullptr && slot.fd == fd && fd >= 0)
            return &slot;
    }
    return nullptr;
}

// The output that a failed close left behind under that handle.
output* failed_output(run_state& run, int fd)
{
    if (output* slot = open_output(run, fd))
        return slot;
    for (output& slot : run.outputs) {
        if (slot.path != nullptr && slot.fd == -1 && fd >= 0)
            return &slot;
    }
    return nullptr;
}

// Removes the writable file whose lock the caller holds. With the lock
// held, no run can finish the file or remove it, so what is removed is
// what was looked at, unless it changed before the lock was taken.
failure remove_locked(const standard_streams& streams, int fd, const char* path,
                      bool& name_touched)
{
    struct stat now;
    struct stat named;
    if (fstat(fd, &now) != 0)
        return errno_failure();
    if (refusal(streams, now) || now.st_nlink == 0)
        return {};
    if (lstat(path, &named) != 0)
        return errno == ENOENT ? failure{} : errno_failure();
    if (!same_file(named, now))
        return {};
    // Removed, not emptied: another name of the same file keeps its
    // bytes, and the new file gets a new file's mode.
    if (unlink(path) != 0)
        return errno == ENOENT ? failure{} : errno_failure();
    name_touched = true;
    return {};
}

// Opens the writable file the look saw and takes its lock, as far as the
// file system has locks; fails with EWOULDBLOCK when the lock is another's.
opened open_locked(const char* path, const struct stat& seen)
{
    struct stat now;
    opened first = open_seen(path, seen, now);
    // A file its owner may write but not read (mode 0200) is locked
    // through a descriptor for writing; nothing is written through it.
    if (first.fd < 0 && answered(first.why, EACCES))
        first = open_seen(path, seen, now, O_WRONLY);
    if (first.fd < 0)
        return first;
    descriptor existing(first.fd);
    int lock_error = flock(existing.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    // NFS makes a flock a lock on a byte range, whose exclusive kind takes
    // a descriptor open for writing.
    if (lock_error == EBADF) {
        const opened for_writing = open_seen(path, seen, now, O_WRONLY);
        existing.reset(for_writing.fd);
        if (for_writing.fd < 0)
            return for_writing;
        lock_error = flock(existing.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }
    // A mount without locks: no run can tell another's output from a
    // leftover there, and a writable file is taken for a leftover.
    if (lock_error != 0 && !not_supported(lock_error) && lock_error != ENOLCK)
        return failed_opening(system_failure(static_cast<system_code>(lock_error)));
    return opening(existing.release());
}

// Makes way for a new file under the name. A writable regular file that no
// run is writing is removed; while a run is writing one, this waits. None
// when the create may be tried again, otherwise why the name is refused.
failure make_way(const standard_streams& streams, const char* path, patience& wait,
                 bool& name_touched)
{
    struct stat seen;
    if (lstat(path, &seen) != 0)
        return errno == ENOENT ? failure{} : errno_failure();
    if (const failure refused = refusal(streams, seen))
        return refused;

    const opened locked = open_locked(path, seen);
    const descriptor existing(locked.fd);
    if (existing.get() >= 0)
        return remove_locked(streams, existing.get(), path, name_touched);
    if (locked.elsewhere)
        return {};
    if (answered(locked.why, EWOULDBLOCK))
        return wait.pause() ? failure{} : own_failure(reason::file_in_use);
    // Another user's file that this one may not read, so cannot lock
    // either: that user's run writing it, until it is marked, or a file
    // that user left. Which, cannot be told, so it is only waited for.
    if (answered(locked.why, EACCES))
        return wait.pause() ? failure{} : system_failure(EACCES);
    return locked.why;
}

// What claim found: the new file is the run's output, or the create must
// be tried again, or why it failed.
enum class claim_outcome { claimed, try_again, failed };
struct claim_result {
    claim_outcome outcome = claim_outcome::failed;
    failure why;
};

// Takes the new output's lock, and makes sure the name still leads to it:
// another run may have removed it as a leftover before the lock was taken.
claim_result claim(int fd, const char* path, output& out, patience& wait)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A mount without locks (NFS with no lock manager, some FUSE file
        // systems): the output is written all the same, unprotected from
        // a run beside this one.
        if (not_supported(errno) || errno == ENOLCK)
            break;
        if (errno != EWOULDBLOCK)
            return {claim_outcome::failed, errno_failure()};
        if (!wait.pause())
            return {claim_outcome::failed, own_failure(reason::file_in_use)};
    }
    struct stat own;
    struct stat named;
    if (fstat(fd, &own) != 0)
        return {claim_outcome::failed, errno_failure()};
    if (lstat(path, &named) != 0 || !same_file(own, named))
        return {claim_outcome::try_again, {}};
    out.fd = fd;
    out.path = path;
    out.device = own.st_dev;
    out.inode = own.st_ino;
    out.group = own.st_gid;
    return {claim_outcome::claimed, {}};
}

// Removes the file this call has just created, and failed to make an
// output of, while the name still leads to it; tells why it could not.
failure abandon(int fd, const char* path)
{
    struct stat own;
    struct stat named;
    if (fstat(fd, &own) == 0 && lstat(path, &named) == 0 && same_file(own, named)
        && unlink(path) != 0)
        return errno_failure();
    return {};
}

}  // namespace

output_result run::_lcreat(const char* path, int attribute)
{
    output_result result;
    output* const out = slot_for_output(attribute, layer_.outputs, result.why);
    if (out == nullptr)
        return result;

    patience wait;
    do {
        // The exclusive create never follows a link and never opens what
        // is there.
        descriptor created(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_while_written));
        if (created.get() >= 0) {
            result.name_touched = true;
            layer_.folder_to_sync = true;
            // Created 0600 as asked, the umask being 0 (see the run's start); a
            // file system without modes shows its mount's, whatever is set.
            const claim_result claimed = claim(created.get(), path, *out, wait);
            if (claimed.outcome == claim_outcome::claimed) {
                result.handle = created.release();
                return result;
            }
            if (claimed.outcome == claim_outcome::failed) {
                result.why = claimed.why;
                result.left_behind = abandon(created.get(), path);
                return result;
            }
            continue;
        }
        if (errno != EEXIST) {
            result.why = errno_failure();
            return result;
        }
        if (const failure refused = make_way(layer_.streams, path, wait, result.name_touched)) {
            result.why = refused;
            return result;
        }
    } while (wait.another_look());
    result.why = system_failure(EEXIST);
    return result;
}

// One of the run's calls, though it needs nothing of the run.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
count_result run::_lwrite(file_handle file, const char* data, unsigned int count)
{
    unsigned int done = 0;
    while (done < count) {
        ssize_t put = write(file, data + done, count - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return {bad_count, errno_failure()};
        }
        if (put == 0)
            return {bad_count, system_failure(ENOSPC)};
        done += static_cast<unsigned int>(put);
    }
    return {done, {}};
}

handle_result run::_lclose(file_handle file)
{
    output* out = open_output(layer_, file);
    if (out == nullptr) {
        if (close(file) != 0)
            return {bad_handle, errno_failure()};
        return {0, {}};
    }
    // Left open, lock and all, until its mark is on the disk: a run beside
    // this one waits for it, and then finds it complete.
    out->written = true;
    return {0, {}};
}

failure run::remove_output(file_handle file)
{
    output* out = failed_output(layer_, file);
    if (out == nullptr)
        return system_failure(EBADF);
    // Holding the lock, or the mark after a failed close, keeps other runs
    // away from the file; only the name's own file is removed.
    failure why;
    if (leads_to(*out) && unlink(out->path) != 0 && errno != ENOENT)
        why = errno_failure();
    if (out->fd >= 0)
        close(out->fd);
    *out = output{};
    return why;
}

}  // namespace platform
