// The image: opened as what its name leads to, through links and to a
// FIFO or a device only of the user running the tool or of root. Its mode
// and group then bound the outputs' read bits.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/layer.h"
#include "platform/linux/walk.h"

namespace platform {

using namespace linux_layer;

namespace {

// Opened without waiting, a FIFO reads as ended until its first writer
// comes: the wait that the open would have made is made here. None, or
// why the wait failed.
failure wait_for_fifo_writer(int fifo)
{
    pollfd ready = {fifo, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR)
            return errno_failure();
    }
    return {};
}

// Has a descriptor opened without waiting wait from now on, as any other
// read does, a FIFO for its first writer; none, or why it does not.
failure made_to_wait(int fd, const struct stat& st)
{
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return errno_failure();
    return S_ISFIFO(st.st_mode) ? wait_for_fifo_writer(fd) : failure{};
}

// What an open without waiting reached, if it is no regular file: refused
// as a folder or for its owner, or made to wait as its reads would have.
// A FIFO is waited on for its first writer through this very descriptor:
// one opened again would wait for another writer, after one that this
// descriptor let through had written all and gone. Tells why it is not.
failure not_ready_to_read(int fd, const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return system_failure(EISDIR);
    if (!trusted(st.st_uid))
        return own_failure(reason::non_file_of_another_user);
    return made_to_wait(fd, st);
}

// Opens what was reached, through its descriptor. Without /proc (an empty
// root) the last name is opened again, without following a link or
// waiting for a FIFO, and what it opens checked against what was reached,
// which it may no longer be.
opened open_reached(int where, const walk& w, const struct stat& seen, int flags)
{
    bool no_proc = false;
    const opened through_proc = open_through_proc(where, flags, no_proc);
    if (!no_proc)
        return through_proc;
    descriptor file(openat(w.folder.get(), w.name, flags | O_NOFOLLOW | O_NONBLOCK));
    struct stat now;
    const opened checked = as_seen(file, seen, now);
    if (checked.fd < 0)
        return checked;
    if (const failure not_waiting = made_to_wait(file.get(), now))
        return failed_opening(not_waiting);
    return opening(file.release());
}

// Which of the tool's streams are the device: the same one under any node,
// and, once it is open (`fd`), the terminal that /dev/tty stands for. A
// terminal's master made by its open is none of them.
unsigned devices_that_are(const standard_streams& noted, const struct stat& st, int fd)
{
    if ((!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) || opens_new_terminal(st))
        return 0;
    const bool controlling_terminal = fd >= 0 && is_controlling_terminal(fd, st);
    unsigned streams = 0;
    for (int stream = 0; stream <= 2; ++stream) {
        const stream_device& device = noted.devices[stream];
        if ((device.kind == (st.st_mode & S_IFMT) && device.number == st.st_rdev)
            || (controlling_terminal && device.controlling_terminal))
            streams |= 1U << stream;
    }
    return streams;
}

// The refusal of a file that is one of the tool's own streams, which the
// run would read what it writes from, or write into: told before any wait
// for a writer, which would be the tool itself, and before any read of a
// terminal, which would be what is typed.
image_result own_stream_refusal(const standard_streams& noted, const struct stat& st, int fd = -1)
{
    const unsigned streams = streams_that_are(noted, st) | devices_that_are(noted, st, fd);
    // What a character device is given is not read back from it as the
    // image, so what the run has to say still goes there: a terminal
    // shows it.
    return {bad_handle, stream_refusal(streams), S_ISCHR(st.st_mode) ? 0 : streams};
}

image_result failed_image()
{
    return {bad_handle, errno_failure(), 0};
}

// The image's file, open: refused if it is one of the tool's streams, or
// a terminal's master that its open made, which nothing but this run can
// ever write to, so that a read would wait for ever; otherwise its read
// bits and group are noted for the outputs.
image_result taken(run_state& run, descriptor& file, const struct stat& st)
{
    const image_result stream = own_stream_refusal(run.streams, st, file.get());
    if (stream.why)
        return stream;
    if (opens_new_terminal(st))
        return {bad_handle, own_failure(reason::not_regular_file), 0};
    run.image = {st.st_mode & read_bits, st.st_gid};
    return {file.release(), {}, 0};
}

}  // namespace

mode_t linux_layer::finished_mode_of(const image_readers& image, mode_t finished_mode,
                                     gid_t output_group)
{
    mode_t allowed = S_IRUSR | (image.read_bits & S_IROTH);
    // The output's group may read it when the image's group is the same
    // and may read the image; a group of another name, when the image lets
    // both its group and everyone else read it, whichever its members are.
    const mode_t both = S_IRGRP | S_IROTH;
    if ((image.read_bits & S_IRGRP) != 0
        && (output_group == image.group || (image.read_bits & both) == both))
        allowed |= S_IRGRP;
    return finished_mode & allowed;
}

namespace {

// A name with no folder part, as the tool's is, is opened at once if no
// link stands under it. The open does not wait: a FIFO's never waits for
// a writer, and no other user can make a device node, so that what it
// reached can still be refused for its owner. `to_walk` when the name is to
// be walked instead: a link; or a socket, which the walk opens as the
// system would; or a file that
// another holds a lease on (a file server's), which an open that may
// wait has let go; or anything the runner may not open, which the walk
// looks at for what it is and whose before it is told, whatever its mode.
image_result open_under_name(run_state& run, const char* path, int flags, bool& to_walk)
{
    descriptor file(openat(AT_FDCWD, path, flags | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        to_walk = errno == ELOOP || errno == ENXIO || errno == EWOULDBLOCK || errno == EACCES;
        return failed_image();
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0)
        return failed_image();
    if (const image_result stream = own_stream_refusal(run.streams, st, file.get()); stream.why)
        return stream;
    if (!S_ISREG(st.st_mode)) {
        if (const failure not_ready = not_ready_to_read(file.get(), st))
            return {bad_handle, not_ready, 0};
    }
    return taken(run, file, st);
}

image_result open_walked(run_state& run, const char* path, int flags)
{
    for (int look = 0; look < most_looks; ++look) {
        walk w(run.walk);
        struct stat seen;
        const opened reached = reach(path, w, seen);
        if (reached.fd < 0)
            return {bad_handle, reached.why, 0};
        const descriptor where(reached.fd);
        // A directory is no file to read, as on Windows.
        if (S_ISDIR(seen.st_mode))
            return {bad_handle, system_failure(EISDIR), 0};
        if (!S_ISREG(seen.st_mode) && !trusted(seen.st_uid))
            return {bad_handle, own_failure(reason::non_file_of_another_user), 0};
        if (const image_result stream = own_stream_refusal(run.streams, seen); stream.why)
            return stream;
        const opened reached_file = open_reached(where.get(), w, seen, flags);
        descriptor file(reached_file.fd);
        if (file.get() < 0) {
            if (reached_file.elsewhere)
                continue;
            return {bad_handle, reached_file.why, 0};
        }
        struct stat st;
        if (fstat(file.get(), &st) != 0)
            return failed_image();
        return taken(run, file, st);
    }
    return {bad_handle, system_failure(EAGAIN), 0};
}

}  // namespace

image_result run::_lopen(const char* path, int mode)
{
    if (mode != 0)
        return {bad_handle, system_failure(codes.invalid_argument), 0};
    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    if (std::strchr(path, '/') == nullptr) {
        bool to_walk = false;
        const image_result file = open_under_name(layer_, path, flags, to_walk);
        if (file.handle != bad_handle || !to_walk)
            return file;
    }
    return open_walked(layer_, path, flags);
}

count_result read_some(file_handle file, void* data, unsigned int count)
{
    for (;;) {
        const ssize_t got = read(file, data, count);
        if (got >= 0)
            return {static_cast<unsigned int>(got), {}};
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
            return {bad_count, system_failure(EAGAIN)};
        }
        return {bad_count, errno_failure()};
    }
}

}  // namespace platform
