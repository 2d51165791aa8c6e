// The image: opened as what its name leads to, through links and to a
// FIFO or a device only of the user running the tool or of root, and read
// whole. Its mode and group then bound the outputs' read bits.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform_posix.h"

namespace platform {

using namespace posix;

namespace {

// The read bits of the image opened, and its group; until it is open, no
// class of users but the owner is known to read it.
mode_t image_read_bits = S_IRUSR;
gid_t image_group = 0;

// As many links as the system itself follows for one name.
constexpr int most_links = 40;

// Whose links may be followed, and whose FIFOs and devices read. The
// owner of the folder is not among them: that may be the other user.
bool trusted(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// The links of /proc (a process's open files, its folders) lead to what
// they stand for, which their text may not name: a pipe, a deleted file.
// Only the process's own user can change them.
bool on_proc(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where the way to the image stands: the folder a name is looked up in,
// at first the current one (AT_FDCWD, which no close touches), and the
// name.
struct step {
    descriptor folder{AT_FDCWD};
    char name[PATH_MAX] = {};
};

bool set_name(step& at, const char* name)
{
    const std::size_t length = std::strlen(name);
    if (length >= sizeof at.name) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(at.name, name, length + 1);
    return true;
}

// Takes the step to the text of a link, read through the link's own
// descriptor: its folder part is looked up from the link's folder as the
// system looks up any path, its last name is left for the caller to look at.
bool follow_text(int link, step& at)
{
    char text[PATH_MAX];
    const ssize_t size = readlinkat(link, "", text, sizeof text);
    if (size < 0)
        return false;
    if (static_cast<std::size_t>(size) >= sizeof text) {
        errno = ENAMETOOLONG;
        return false;
    }
    text[size] = '\0';
    char* const slash = std::strrchr(text, '/');
    if (slash == nullptr)
        return set_name(at, text);
    // "dir/" names the folder itself.
    char last[PATH_MAX];
    (void)std::snprintf(last, sizeof last, "%s", slash[1] != '\0' ? slash + 1 : ".");
    if (slash == text)
        slash[1] = '\0';
    else
        *slash = '\0';
    descriptor folder(openat(at.folder.get(), text, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    at.folder.reset(folder.release());
    return set_name(at, last);
}

// Opens as a mere path, which opens no device and waits for no FIFO, what
// the name leads to: the thing under it or, through links of trusted
// owners only, what they lead to. Each link is read through its own
// descriptor, never by its name again, so that what is followed is what
// was looked at; `at` is left at the last name, for an open without /proc.
int reach(const char* path, step& at, struct stat& st)
{
    if (!set_name(at, path))
        return -1;
    for (int links = 0;; ++links) {
        descriptor where(openat(at.folder.get(), at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (where.get() < 0 || !status_of_path(where.get(), st))
            return -1;
        if (!S_ISLNK(st.st_mode))
            return where.release();
        if (!trusted(st.st_uid))
            return fail_with(link_of_another_user);
        if (links == most_links) {
            errno = ELOOP;
            return -1;
        }
        if (on_proc(where.get())) {
            descriptor reached(openat(at.folder.get(), at.name, O_PATH | O_CLOEXEC));
            if (reached.get() < 0 || !status_of_path(reached.get(), st))
                return -1;
            return reached.release();
        }
        if (!follow_text(where.get(), at))
            return -1;
    }
}

// Opened without waiting, a FIFO reads as ended until its first writer
// comes: the wait that the open would have made is made here.
bool wait_for_writer(int fifo)
{
    pollfd ready = {fifo, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Opens what was reached, through its descriptor. Without /proc (an empty
// root) the last name is opened again, without following a link or
// waiting for a FIFO, and what it opens checked against what was reached;
// -1 with errno 0 when that is another file now.
int open_reached(int where, const step& at, const struct stat& seen, int flags)
{
    char by_descriptor[32];
    (void)std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", where);
    const int fd = open(by_descriptor, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    descriptor file(openat(at.folder.get(), at.name, flags | O_NOFOLLOW | O_NONBLOCK));
    struct stat now;
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ELOOP)
            errno = 0;
        return -1;
    }
    if (fstat(file.get(), &now) != 0)
        return -1;
    if (!same_file(now, seen)) {
        errno = 0;
        return -1;
    }
    const int status = fcntl(file.get(), F_GETFL);
    if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return -1;
    if (S_ISFIFO(now.st_mode) && (flags & O_ACCMODE) == O_RDONLY && !wait_for_writer(file.get()))
        return -1;
    return file.release();
}

}  // namespace

mode_t posix::finished_mode_of(gid_t output_group)
{
    mode_t allowed = S_IRUSR | (image_read_bits & S_IROTH);
    // The output's group may read it when the image's group is the same
    // and may read the image; a group of another name, when the image lets
    // both its group and everyone else read it, whichever its members are.
    const mode_t both = S_IRGRP | S_IROTH;
    if ((image_read_bits & S_IRGRP) != 0
        && (output_group == image_group || (image_read_bits & both) == both))
        allowed |= S_IRGRP;
    return finished_mode & allowed;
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
    for (int look = 0; look < most_looks; ++look) {
        step at;
        struct stat seen;
        const descriptor where(reach(path, at, seen));
        if (where.get() < 0)
            return bad_handle;
        // A directory is no file to read, as on Windows.
        if (S_ISDIR(seen.st_mode))
            return fail_with(EISDIR);
        if (!S_ISREG(seen.st_mode) && !trusted(seen.st_uid))
            return fail_with(non_file_of_another_user);
        descriptor file(open_reached(where.get(), at, seen, flags | O_NOCTTY | O_CLOEXEC));
        if (file.get() < 0) {
            if (errno == 0)
                continue;
            return bad_handle;
        }
        struct stat st;
        if (fstat(file.get(), &st) != 0)
            return bad_handle;
        image_read_bits = st.st_mode & read_bits;
        image_group = st.st_gid;
        return file.release();
    }
    return fail_with(EAGAIN);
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

}  // namespace platform
