// The handle-based file calls on a POSIX system. A file descriptor serves as
// the handle; the read-only mark is a mode with no write bit for anyone.
//
// Runs beside each other in one folder tell their outputs apart by a lock:
// a run holds an exclusive flock on each output from its create to its
// close, and only a run holding that lock removes a writable file that
// stands under an output's name. A killed run's locks go with it, so its
// leftovers are replaced; a finished output is read-only and never removed.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t read_bits = S_IRUSR | S_IRGRP | S_IROTH;
// While it is written, an output is its owner's alone, whatever the umask:
// nobody else can open it and keep a descriptor to write through later.
constexpr mode_t mode_while_written = S_IRUSR | S_IWUSR;
// The read bits the umask allows, and the umask itself; set by start_up.
mode_t finished_mode = read_bits & ~(S_IRGRP | S_IROTH);
mode_t creation_mask = S_IWGRP | S_IWOTH;

// The tool's own codes travel in errno like the system's; no errno value
// comes near them.
file_handle fail_with(error_code error)
{
    errno = static_cast<int>(error);
    return bad_handle;
}

file_handle fail_closing(int fd, int error)
{
    close(fd);
    errno = error;
    return bad_handle;
}

// Closes a descriptor on every way out, keeping errno.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor()
    {
        if (fd_ >= 0) {
            const int error = errno;
            close(fd_);
            errno = error;
        }
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&&) = delete;
    descriptor& operator=(descriptor&&) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// How often a name may come and go under one call before it gives up.
constexpr int most_looks = 100;

// Waiting for another run to finish with a name: a few seconds in all, far
// more than a run takes to write an output, and then the name is given up.
class patience {
public:
    patience() { (void)clock_gettime(CLOCK_MONOTONIC, &start_); }

    bool pause()
    {
        timespec now = {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start_.tv_sec >= 3)
            return false;
        const timespec step = {0, 2000000};
        (void)nanosleep(&step, nullptr);
        ++pauses_;
        return true;
    }

    // A name that comes and goes without anybody to wait for is given a
    // number of looks, besides those after each pause.
    bool another_look() { return ++looks_ < most_looks + pauses_; }

private:
    timespec start_ = {};
    int pauses_ = 0;
    int looks_ = 0;
};

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// Why a thing that stands under an output's name is not replaced, or 0
// when it is a regular file that may be.
error_code refusal(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return symbolic_link;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return not_regular_file;
    // Root may write any file, so the mark alone decides.
    if ((st.st_mode & write_bits) == 0)
        return read_only_file;
    return 0;
}

// Opens for reading what the look saw, a regular file: never through a
// link, never waiting for a pipe's writer. The name is first opened as a
// mere path, which opens no device, pipe or socket that may have been put
// there since; only once that is seen to be the file looked at is it
// opened for reading, through the descriptor. -1 when the name now leads
// elsewhere, with errno 0.
int open_seen(const char* path, const struct stat& seen, struct stat& now)
{
    descriptor where(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (where.get() < 0) {
        if (errno == ENOENT)
            errno = 0;
        return -1;
    }
    if (fstat(where.get(), &now) != 0)
        return -1;
    if (!same_file(now, seen) || !S_ISREG(now.st_mode)) {
        errno = 0;
        return -1;
    }
    char by_descriptor[32];
    (void)std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", where.get());
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(by_descriptor, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // Without /proc (an empty root), the name is opened again, and what it
    // opens checked once more.
    fd = open(path, flags | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP)
            errno = 0;
        return -1;
    }
    if (fstat(fd, &now) != 0)
        return fail_closing(fd, errno);
    if (!same_file(now, seen))
        return fail_closing(fd, 0);
    return fd;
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

// A writable file under an output's name has no business there but as
// another run's output while that run writes it. True when the name is to
// be looked at again: it changed, or after a pause while another run still
// writes the file (another user's run, if the file may not even be read).
bool wait_for_writer(const char* path, const struct stat& seen, patience& wait)
{
    struct stat now;
    descriptor file(open_seen(path, seen, now));
    if (file.get() < 0)
        return errno == 0 || (errno == EACCES && wait.pause());
    return flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && wait.pause();
}

}  // namespace

bool start_up(const char*& what, const char*& note)
{
    // A descriptor below 3 that is closed would go to the image or an
    // output, and the tool's messages with it. open takes the lowest free
    // number, so filling them in order gives each its own.
    static const char* const needed_for[] = {
        "needed in place of the closed standard input",
        "needed in place of the closed standard output",
        "needed in place of the closed standard error",
    };
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            what = "/dev/null";
            note = needed_for[fd];
            return false;
        }
    }
    // The umask is left at 0 for the rest of the run, so that a new output
    // is created 0600 and never, even for a moment, without its owner's
    // write bit; what the umask asks for is applied at the close.
    const mode_t mask = umask(0);
    creation_mask = mask;
    finished_mode = read_bits & ~mask;
    // A size limit or a reader gone away then fails the write at hand, which
    // is reported and cleaned up after, instead of killing the tool.
    what = "signal handling";
    note = nullptr;
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR
        && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

file_handle _lopen(const char* path, int mode)
{
    int flags;
    switch (mode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: errno = EINVAL; return bad_handle;
    }
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return bad_handle;
    // A directory opens for reading here but is no file on Windows.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail_closing(fd, errno);
    if (S_ISDIR(st.st_mode))
        return fail_closing(fd, EISDIR);
    return fd;
}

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

file_handle open_kept(const char* path)
{
    patience wait;
    do {
        struct stat seen;
        if (lstat(path, &seen) != 0)
            return bad_handle;
        const error_code refused = refusal(seen);
        if (refused == 0) {
            if (wait_for_writer(path, seen, wait))
                continue;
            return fail_with(name_taken);
        }
        if (refused != read_only_file)
            return fail_with(refused);

        struct stat now;
        descriptor file(open_seen(path, seen, now));
        if (file.get() < 0) {
            if (errno != 0)
                return bad_handle;
            continue;
        }
        if (refusal(now) == read_only_file)
            return file.release();
    } while (wait.another_look());
    return fail_with(name_taken);
}

unsigned int _lread(file_handle file, void* data, unsigned int count)
{
    char* next = static_cast<char*>(data);
    unsigned int done = 0;
    while (done < count) {
        ssize_t got = read(file, next + done, count - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return bad_count;
        }
        if (got == 0)
            break;
        done += static_cast<unsigned int>(got);
    }
    return done;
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
    if (fchmod(file, finished_mode) != 0)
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

error_code last_error()
{
    return static_cast<error_code>(errno);
}

const char* error_text(error_code code)
{
    switch (code) {
    case read_only_file: return std::strerror(EACCES);
    case symbolic_link: return "Is a symbolic link";
    case not_regular_file: return "Not a regular file";
    case name_taken: return "Taken by another file while being written";
    case file_in_use: return "In use by another process";
    default: return std::strerror(static_cast<int>(code));
    }
}

bool is_file(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool output_is_terminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

// A terminal outlives the run started in it.
void end_run(bool /*succeeded*/)
{
}

}  // namespace platform
