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
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "platform_posix.h"

namespace platform {

using namespace posix;

namespace {

// The read bits of the image opened, and its group; until it is open, no
// class of users but the owner is known to read it.
mode_t image_read_bits = S_IRUSR;
gid_t image_group = 0;
// Which of the tool's streams the file that the last open refused is.
unsigned image_streams = 0;

// As many links as the system itself follows for one name.
constexpr int most_links = 40;

// Whose links may be followed, and whose FIFOs and devices read. The
// owner of the folder is not among them: that may be the other user.
bool trusted(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// What is left of the path to the image. Each link met puts its text in
// place of its name, as the system's own walk does: a path and each text
// fit in PATH_MAX, but not always all that is left once a text is in.
char path_left[(most_links + 1) * PATH_MAX];

// Where the walk to the image stands: the folder that the next name is
// looked up in, at first the current one (AT_FDCWD, which no close
// touches), that name, and what is left of the path after it.
struct walk {
    descriptor folder{AT_FDCWD};
    char name[NAME_MAX + 2] = {};
    char* const left = path_left;
    // Whether the folders at the front of what is left may hold no link:
    // not once they were found to, until a link's text is what is left.
    bool maybe_plain = true;
};

// What is left becomes the text, then what was left after the name that
// led to it.
bool set_left(walk& w, const char* text, const char* rest)
{
    const std::size_t text_length = std::strlen(text);
    const std::size_t rest_length = std::strlen(rest);
    if (text_length + 1 + rest_length >= sizeof path_left) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (rest_length != 0) {
        std::memmove(w.left + text_length + 1, rest, rest_length + 1);
        w.left[text_length] = '/';
    } else {
        w.left[text_length] = '\0';
    }
    std::memcpy(w.left, text, text_length);
    w.maybe_plain = true;
    return true;
}

void drop_front(walk& w, std::size_t count)
{
    std::memmove(w.left, w.left + count, std::strlen(w.left + count) + 1);
}

// Takes the next name off what is left, "." once nothing is (the folder
// itself); returns what is left after it, or nullptr. The first name of
// an absolute path keeps the root's slash before it, and is looked up
// from the current folder: the root is never opened alone, since an
// emulator that shows the program a root of its own (qemu -L) shows it
// for a path that the root's holds, and its own holds "/". A name that
// only slashes follow leaves "." after it, so that, as for the system,
// what it leads to must be a folder.
char* take_name(walk& w)
{
    const bool from_root = w.left[0] == '/';
    const char* const start = w.left + std::strspn(w.left, "/");
    const std::size_t length = std::strcspn(start, "/");
    if (length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (length == 0)
        (void)std::snprintf(w.name, sizeof w.name, "%s", from_root ? "/" : ".");
    else
        (void)std::snprintf(w.name, sizeof w.name, "%s%.*s", from_root ? "/" : "",
                            static_cast<int>(length), start);
    char* const after = w.left + (start - w.left) + length;
    const std::size_t slashes = std::strspn(after, "/");
    if (length != 0 && slashes != 0 && after[slashes] == '\0') {
        after[slashes - 1] = '.';
        return after + slashes - 1;
    }
    return after + slashes;
}

// Looks up in one call the folders at the front of what is left, where no
// link stands among them: the system then follows none. Where one does, or
// where the system has no openat2 (before Linux 5.6), nothing is taken,
// and the walk goes on a name at a time.
void take_folders_without_links(walk& w)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    static bool no_openat2 = false;
    char* const slash = std::strrchr(w.left, '/');
    if (no_openat2 || !w.maybe_plain || slash == nullptr || slash == w.left)
        return;
    *slash = '\0';
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long folder = syscall(SYS_openat2, w.folder.get(), w.left, &how, sizeof how);
    *slash = '/';
    if (folder < 0) {
        if (errno == ENOSYS)
            no_openat2 = true;
        w.maybe_plain = false;
        return;
    }
    w.folder.reset(static_cast<int>(folder));
    drop_front(w, static_cast<std::size_t>(slash + 1 - w.left));
#else
    (void)w;
#endif
}

// Whether a link is on /proc, told by its file system's device alone: a
// question to the file system of each link met could wait for good on a
// FUSE server that is itself waiting for the walk.
bool on_proc(const struct stat& link)
{
    static bool looked = false;
    static bool proc_found = false;
    static dev_t proc_device = 0;
    if (!looked) {
        looked = true;
        struct statfs fs;
        struct stat st;
        proc_found = statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC
            && stat("/proc", &st) == 0;
        if (proc_found)
            proc_device = st.st_dev;
    }
    return proc_found && link.st_dev == proc_device;
}

// The links of /proc that stand for what a process holds (its open files,
// its folders) lead there, which their text may not name: a pipe, a
// deleted file. Only the process's own user can change them, and none of
// them leads through a link of anyone's. The others (/proc/self,
// /proc/mounts) are links like any, whose texts the system walks; so does
// the walk, counting each link on the way as the system does. Before Linux
// 5.6 the two are not told apart, and the system follows all.
bool stands_for_what_is_held(const walk& w)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const descriptor plain(static_cast<int>(syscall(SYS_openat2, w.folder.get(), w.name, &how, sizeof how)));
    return plain.get() < 0;
#else
    (void)w;
    return true;
#endif
}

// Opens as a mere path what stands under the walk's name: a link only if
// its owner is trusted, and for a link of /proc, what the system says it
// leads to. A folder on the way is opened as a folder first: a mere path
// is no use of one, which would leave an automount point (an SD card's,
// an NFS export's) unmounted, and the way in it empty.
int next_on_way(const walk& w, bool on_the_way, struct stat& st, int& links)
{
    const int as_path = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    descriptor where(openat(w.folder.get(), w.name, as_path | (on_the_way ? O_DIRECTORY : 0)));
    if (where.get() < 0 && on_the_way && errno == ENOTDIR)
        where.reset(openat(w.folder.get(), w.name, as_path));
    if (where.get() < 0 || !status_of_path(where.get(), st))
        return -1;
    if (!S_ISLNK(st.st_mode))
        return where.release();
    if (!trusted(st.st_uid))
        return fail_with(link_of_another_user);
    if (links++ == most_links) {
        errno = ELOOP;
        return -1;
    }
    if (!on_proc(st) || !stands_for_what_is_held(w))
        return where.release();
    where.reset(openat(w.folder.get(), w.name, O_PATH | O_CLOEXEC));
    if (where.get() < 0 || !status_of_path(where.get(), st))
        return -1;
    return where.release();
}

// What is left becomes the link's text, read through its own descriptor,
// never by its name again, so that what is followed is what was looked
// at; then what was left after the link.
bool follow_text(int link, walk& w, const char* rest)
{
    char text[PATH_MAX];
    const ssize_t size = readlinkat(link, "", text, sizeof text);
    if (size < 0)
        return false;
    if (static_cast<std::size_t>(size) >= sizeof text) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (size == 0) {
        errno = ENOENT;
        return false;
    }
    text[size] = '\0';
    return set_left(w, text, rest);
}

// Opens as a mere path, which opens no device and waits for no FIFO, what
// the path leads to, walking it a name at a time from the current folder:
// every link met on the way, in a folder part as at the end, must be of a
// trusted owner, and its text is looked up from the folder that holds it,
// or from the root. The links of /proc are the system's to follow: they
// lead to what they stand for, which their text may not name. `w` is left
// at the last name, for an open without /proc.
int reach(const char* path, walk& w, struct stat& st)
{
    if (*path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (!set_left(w, path, ""))
        return -1;
    for (int links = 0;;) {
        // An absolute text starts again at the root.
        if (w.left[0] == '/')
            w.folder.reset(AT_FDCWD);
        take_folders_without_links(w);
        const char* const rest = take_name(w);
        if (rest == nullptr)
            return -1;
        descriptor where(next_on_way(w, *rest != '\0', st, links));
        if (where.get() < 0)
            return -1;
        if (S_ISLNK(st.st_mode)) {
            if (!follow_text(where.get(), w, rest))
                return -1;
            continue;
        }
        if (*rest == '\0')
            return where.release();
        w.folder.reset(where.release());
        drop_front(w, static_cast<std::size_t>(rest - w.left));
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

// Has a descriptor opened without waiting wait from now on, as any other
// read does.
bool wait_from_now_on(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

// What an open without waiting reached, if it is no regular file: refused
// as a folder or for its owner, or made to wait as its reads would have.
// A FIFO is waited on for its first writer through this very descriptor:
// one opened again would wait for another writer, after one that this
// descriptor let through had written all and gone.
bool ready_to_read(int fd, const struct stat& st, int flags)
{
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!trusted(st.st_uid)) {
        (void)fail_with(non_file_of_another_user);
        return false;
    }
    return wait_from_now_on(fd)
        && (!S_ISFIFO(st.st_mode) || (flags & O_ACCMODE) != O_RDONLY || wait_for_writer(fd));
}

// Opens what was reached, through its descriptor. Without /proc (an empty
// root) the last name is opened again, without following a link or
// waiting for a FIFO, and what it opens checked against what was reached;
// -1 with errno 0 when that is another file now.
int open_reached(int where, const walk& w, const struct stat& seen, int flags)
{
    char by_descriptor[32];
    (void)std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", where);
    const int fd = open(by_descriptor, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    descriptor file(openat(w.folder.get(), w.name, flags | O_NOFOLLOW | O_NONBLOCK));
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
    if (!wait_from_now_on(file.get()))
        return -1;
    if (S_ISFIFO(now.st_mode) && (flags & O_ACCMODE) == O_RDONLY && !wait_for_writer(file.get()))
        return -1;
    return file.release();
}

// Which of the tool's streams are the device: the same one under any node,
// and, once it is open (`fd`), the terminal that /dev/tty stands for.
unsigned devices_that_are(const struct stat& st, int fd)
{
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
        return 0;
    const bool controlling_terminal = fd >= 0 && S_ISCHR(st.st_mode) && is_controlling_terminal(fd);
    unsigned streams = 0;
    for (int stream = 0; stream <= 2; ++stream) {
        const stream_device& device = stream_devices[stream];
        if ((device.kind == (st.st_mode & S_IFMT) && device.number == st.st_rdev)
            || (controlling_terminal && device.controlling_terminal))
            streams |= 1U << stream;
    }
    return streams;
}

// Whether the file is one of the tool's own streams, which the run would
// read what it writes from, or write into: then refused, before any wait
// for a writer, which would be the tool itself, and before any read of a
// terminal, which would be what is typed.
bool is_own_stream(const struct stat& st, int fd = -1)
{
    const unsigned streams = streams_that_are(st) | devices_that_are(st, fd);
    // What a character device is given is not read back from it as the
    // image, so what the run has to say still goes there: a terminal
    // shows it.
    image_streams = S_ISCHR(st.st_mode) ? 0 : streams;
    const error_code stream = stream_refusal(streams);
    if (stream != 0)
        (void)fail_with(stream);
    return stream != 0;
}

// The image's file, open: refused if it is one of the tool's streams;
// otherwise its read bits and group are kept for the outputs.
file_handle taken(descriptor& file, const struct stat& st)
{
    if (is_own_stream(st, file.get()))
        return bad_handle;
    image_read_bits = st.st_mode & read_bits;
    image_group = st.st_gid;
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

namespace {

// A name with no folder part, as the tool's is, is opened at once if no
// link stands under it. The open does not wait: a FIFO's never waits for
// a writer, and no other user can make a device node, so that what it
// reached can still be refused for its owner. `to_walk` when the name is to
// be walked instead: a link; or a FIFO to write that has no reader yet,
// or a socket, which the walk opens as the system would; or a file that
// another holds a lease on (a file server's), which an open that may
// wait has let go; or anything the runner may not open, which the walk
// looks at for what it is and whose before it is told, whatever its mode.
file_handle open_under_name(const char* path, int flags, bool& to_walk)
{
    descriptor file(openat(AT_FDCWD, path, flags | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        to_walk = errno == ELOOP || errno == ENXIO || errno == EWOULDBLOCK || errno == EACCES;
        return bad_handle;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0 || is_own_stream(st, file.get())
        || (!S_ISREG(st.st_mode) && !ready_to_read(file.get(), st, flags)))
        return bad_handle;
    return taken(file, st);
}

file_handle open_walked(const char* path, int flags)
{
    for (int look = 0; look < most_looks; ++look) {
        walk w;
        struct stat seen;
        const descriptor where(reach(path, w, seen));
        if (where.get() < 0)
            return bad_handle;
        // A directory is no file to read, as on Windows.
        if (S_ISDIR(seen.st_mode))
            return fail_with(EISDIR);
        if (!S_ISREG(seen.st_mode) && !trusted(seen.st_uid))
            return fail_with(non_file_of_another_user);
        if (is_own_stream(seen))
            return bad_handle;
        descriptor file(open_reached(where.get(), w, seen, flags));
        if (file.get() < 0) {
            if (errno == 0)
                continue;
            return bad_handle;
        }
        struct stat st;
        if (fstat(file.get(), &st) != 0)
            return bad_handle;
        return taken(file, st);
    }
    return fail_with(EAGAIN);
}

}  // namespace

file_handle _lopen(const char* path, int mode)
{
    int flags;
    switch (mode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: errno = EINVAL; return bad_handle;
    }
    flags |= O_NOCTTY | O_CLOEXEC;
    image_streams = 0;
    if (std::strchr(path, '/') == nullptr) {
        bool to_walk = false;
        const file_handle file = open_under_name(path, flags, to_walk);
        if (file != bad_handle || !to_walk)
            return file;
    }
    return open_walked(path, flags);
}

bool image_is_stream(int stream)
{
    return stream >= 0 && stream <= 2 && (image_streams & (1U << stream)) != 0;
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
            // A regular file opened without waiting reads as any other, but
            // where a mandatory lock holds a part of it (before Linux 5.15):
            // the read then waits for the lock, as it would have.
            if (errno == EAGAIN) {
                const int status = fcntl(file, F_GETFL);
                if (status >= 0 && (status & O_NONBLOCK) != 0
                    && fcntl(file, F_SETFL, status & ~O_NONBLOCK) == 0)
                    continue;
                errno = EAGAIN;
            }
            return bad_count;
        }
        if (got == 0)
            break;
        done += static_cast<unsigned int>(got);
    }
    return done;
}

}  // namespace platform
