// What the Linux files of the platform layer share: the modes an output
// goes through, a guard for descriptors, the wait for another run, and the
// look at what stands under a name. A file descriptor serves as the handle;
// the read-only mark is a mode with no write bit for anyone.
//
// Runs beside each other in one folder tell their outputs apart by a lock:
// a run holds an exclusive flock on each output from its create until its
// mark is on the disk, and only a run holding that lock removes a writable file that
// stands under an output's name. A killed run's locks go with it, so its
// leftovers are replaced; a finished output is read-only and never removed.
#ifndef SPLIT_IMAGE_PLATFORM_LINUX_H
#define SPLIT_IMAGE_PLATFORM_LINUX_H

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/common.h"

namespace platform::linux_layer {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t read_bits = S_IRUSR | S_IRGRP | S_IROTH;
// While it is written, an output is its owner's alone, whatever the umask:
// nobody else can open it and keep a descriptor to write through later.
constexpr mode_t mode_while_written = S_IRUSR | S_IWUSR;

// The node that makes a new pseudo-terminal at each open, whatever names
// it (/dev/ptmx, /dev/pts/ptmx, a link in /proc to another's master): what
// is open on it is the master of a terminal of its own, so its number
// tells no two apart, and one opened by a name has its other side locked
// to this run alone. A legacy master of its own number is out of Debian's
// kernels.
inline bool opens_new_terminal(const struct stat& st)
{
    constexpr unsigned terminal_aux_major = 5;  // /dev/tty, /dev/console, /dev/ptmx
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == terminal_aux_major && minor(st.st_rdev) == 2;
}

// Whether the terminal open on fd (`st`) is the process's controlling
// terminal: only that one tells its foreground group, and a master, which
// tells that of the terminal it serves, is never one. Emulators that lack
// the call for the session pass this one.
inline bool is_controlling_terminal(int fd, const struct stat& st)
{
    return S_ISCHR(st.st_mode) && !opens_new_terminal(st) && isatty(fd) != 0 && tcgetpgrp(fd) != -1;
}

// Which of the tool's standard streams are the file: bit 0 for standard
// input, 1 for output, 2 for error.
inline unsigned streams_that_are(const standard_streams& noted, const struct stat& st)
{
    unsigned streams = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        const stream_file& file = noted.files[fd];
        if (file.noted && file.device == st.st_dev && file.inode == st.st_ino)
            streams |= 1U << fd;
    }
    return streams;
}

// The refusal of the first stream of those; none when there is none.
failure stream_refusal(unsigned streams);

// Whether the process may run under a seccomp filter: one in place, or
// no /proc to tell.
bool under_seccomp_filter();

// What a file system answers for a call it does not have: FAT has no
// owner or modes to set, a mount without a lock manager no locks.
inline bool not_supported(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP;  // ENOTSUP too, on Linux
}

// The mode an output gets once complete: `finished_mode`, the umask's,
// less the read bits of every class of users who may not read the image,
// as its open found them, so that no output publishes what the image
// withholds from them. The group's bit stays when the output's group is
// the image's, or when anyone may read the image.
mode_t finished_mode_of(const image_readers& image, mode_t finished_mode, gid_t output_group);

// Why the last system call failed.
inline failure errno_failure()
{
    return system_failure(static_cast<system_code>(errno));
}

// Whether a failure is the system's answer `error`.
inline bool answered(const failure& why, int error)
{
    return why.own == reason::system && why.code == static_cast<system_code>(error);
}

// A descriptor; or -1 and why; or -1 where the name now leads to another
// file than the one looked at (`elsewhere`), which is to be looked at again.
struct opened {
    int fd = -1;
    failure why;
    bool elsewhere = false;
};

inline opened opening(int fd)
{
    return {fd, {}, false};
}

inline opened failed_opening()
{
    return {-1, errno_failure(), false};
}

inline opened failed_opening(const failure& why)
{
    return {-1, why, false};
}

inline opened refused_opening(reason why)
{
    return {-1, own_failure(why), false};
}

inline opened leads_elsewhere()
{
    return {-1, {}, true};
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
    // Closes the descriptor held, if any, and holds another.
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The wait for another run. A run holds its first output writable until
// the data of all is synced, one by one where there is no ring, so
// other_run_seconds gives each output a slow sync (a card's flush can take
// most of a second), not only its write.
struct run_clock {
    static constexpr time_t span = other_run_seconds;
    static time_t now()
    {
        timespec now = {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec;
    }
    static void sleep(unsigned milliseconds)
    {
        const timespec step = {0, static_cast<long>(milliseconds) * 1000000};
        (void)nanosleep(&step, nullptr);
    }
};
using patience = patience_of<run_clock>;

// The status of what a mere path (O_PATH) reached; fstat takes one only
// from Linux 3.6 on.
inline bool status_of_path(int fd, struct stat& st)
{
    return fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why a thing that stands under an output's name is not replaced; none
// when it is a regular file that may be.
failure refusal(const standard_streams& streams, const struct stat& st);

// Opens what the look saw, a regular file, for reading (or as `access`
// says): never through a link, never waiting for a pipe's writer. The
// name is first opened as a mere path, which opens no device, pipe or
// socket that may have been put there since; only once that is seen to be
// the file looked at is it opened, through the descriptor.
opened open_seen(const char* path, const struct stat& seen, struct stat& now,
              int access = O_RDONLY);

// Opens, with `flags`, what a mere path descriptor holds, through /proc;
// `no_proc` where /proc is not there to do it (an empty root), and the
// name is then opened again, and checked by as_seen.
opened open_through_proc(int where, int flags, bool& no_proc);

// Whether what the name opened again (`file`, -1 and errno where the open
// failed) is the file that was seen: its descriptor, still the file's own,
// and its status in `now`; otherwise why not, or that it leads elsewhere.
opened as_seen(const descriptor& file, const struct stat& seen, struct stat& now);

}  // namespace platform::linux_layer

#endif
