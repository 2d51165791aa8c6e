// A FUSE file system that serves one disk image of the host as its file
// "disk", for a loop device to sit on:
//
//   served_disk [--flush-delay=MS] IMAGE MOUNTPOINT
//
// Writing a path of the host to its file "cut" copies the image there as
// the disk holds it at that moment: every write the loop device handed
// over before, none that it hands over after. The server answers one
// request at a time, so no write is half done while the copy is taken;
// a copy of the image made from outside could read earlier blocks before
// a write and later ones after it, a disk no power cut leaves.
//
// With --flush-delay, every flush of the disk takes that long, as on a
// cheap SD card or USB stick. It stays in the foreground; umount ends it,
// and so does a TERM, which unmounts it.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

int image_fd = -1;
long flush_delay_ms = 0;

const char* const disk_path = "/disk";
const char* const cut_path = "/cut";

int do_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    if (std::strcmp(path, "/") == 0) {
        *st = {};
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, cut_path) == 0) {
        *st = {};
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        return 0;
    }
    if (std::strcmp(path, disk_path) == 0)
        return fstat(image_fd, st) < 0 ? -errno : 0;
    return -ENOENT;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    for (const char* name : {".", "..", disk_path + 1, cut_path + 1})
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int do_open(const char* path, fuse_file_info*)
{
    if (std::strcmp(path, disk_path) == 0 || std::strcmp(path, cut_path) == 0)
        return 0;
    return -ENOENT;
}

int do_truncate(const char* path, off_t, fuse_file_info*)
{
    // A shell's > empties "cut" before it writes the path.
    return std::strcmp(path, cut_path) == 0 ? 0 : -EPERM;
}

int do_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (std::strcmp(path, disk_path) != 0)
        return -EBADF;
    const ssize_t got = pread(image_fd, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

// The image's bytes, holes kept as holes, so that a copy of a sparse disk
// stays small.
int copy_image(const std::string& to)
{
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return -errno;
    int error = 0;
    struct stat st;
    if (fstat(image_fd, &st) < 0 || ftruncate(out, st.st_size) < 0)
        error = errno;
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0; error == 0 && at < st.st_size;) {
        const off_t data = lseek(image_fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                error = errno;
            break;
        }
        const off_t hole = lseek(image_fd, data, SEEK_HOLE);
        if (hole < 0) {
            error = errno;
            break;
        }
        for (at = data; error == 0 && at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, buffer.size()));
            const ssize_t got = pread(image_fd, buffer.data(), want, at);
            if (got <= 0) {
                error = got < 0 ? errno : EIO;
                break;
            }
            if (pwrite(out, buffer.data(), static_cast<size_t>(got), at) != got) {
                error = errno != 0 ? errno : EIO;
                break;
            }
            at += got;
        }
    }
    if (close(out) < 0 && error == 0)
        error = errno;
    return -error;
}

int do_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (std::strcmp(path, cut_path) == 0) {
        std::string to(buffer, size);
        while (!to.empty() && to.back() == '\n')
            to.pop_back();
        const int error = copy_image(to);
        return error < 0 ? error : static_cast<int>(size);
    }
    if (std::strcmp(path, disk_path) != 0)
        return -EBADF;
    const ssize_t put = pwrite(image_fd, buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

// The host does not lose its power: what the server was handed is on the
// disk, and a flush only has to take its time.
int do_fsync(const char*, int, fuse_file_info*)
{
    if (flush_delay_ms > 0) {
        timespec delay = {flush_delay_ms / 1000, (flush_delay_ms % 1000) * 1000000};
        while (nanosleep(&delay, &delay) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

// A discard from the file system on the loop device.
int do_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info*)
{
    if (std::strcmp(path, disk_path) != 0)
        return -EBADF;
    return fallocate(image_fd, mode, offset, length) < 0 ? -errno : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && std::strncmp(argv[1], "--flush-delay=", 14) == 0) {
        char* end = nullptr;
        flush_delay_ms = std::strtol(argv[1] + 14, &end, 10);
        if (*end != '\0' || flush_delay_ms < 0)
            flush_delay_ms = -1;
        ++first;
    }
    if (argc - first != 2 || flush_delay_ms < 0) {
        std::fprintf(stderr, "usage: served_disk [--flush-delay=MS] IMAGE MOUNTPOINT\n");
        return 2;
    }
    image_fd = open(argv[first], O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        std::perror(argv[first]);
        return 1;
    }

    fuse_operations operations = {};
    operations.getattr = do_getattr;
    operations.readdir = do_readdir;
    operations.open = do_open;
    operations.truncate = do_truncate;
    operations.read = do_read;
    operations.write = do_write;
    operations.fsync = do_fsync;
    operations.fallocate = do_fallocate;

    // Single-threaded: that is what holds the writes while a copy is taken.
    std::vector<char*> args = {argv[0], argv[first + 1], const_cast<char*>("-f"), const_cast<char*>("-s")};
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
