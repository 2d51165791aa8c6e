// A file system with no locks, as a network mount without a lock manager
// is: every flock answers ENOLCK. Otherwise it passes everything through
// to a folder of the host.
//
//   lockless_fs FOLDER MOUNTPOINT [FUSE OPTIONS...]
//
// It goes to the background once the mount is ready; fusermount3 -u (or
// umount) ends it.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string folder;

std::string host(const char* path)
{
    return folder + path;
}

int result(int value)
{
    return value < 0 ? -errno : value;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info* file)
{
    if (file != nullptr)
        return result(fstat(static_cast<int>(file->fh), st));
    return result(lstat(host(path).c_str(), st));
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags)
{
    DIR* dir = opendir(host(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (dirent* entry = readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int do_open(const char* path, fuse_file_info* file)
{
    const int fd = open(host(path).c_str(), file->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* file)
{
    const int fd = open(host(path).c_str(), file->flags, mode);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    return result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    return result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int do_release(const char*, fuse_file_info* file)
{
    close(static_cast<int>(file->fh));
    return 0;
}

int do_fsync(const char*, int data_only, fuse_file_info* file)
{
    const int fd = static_cast<int>(file->fh);
    return result(data_only != 0 ? fdatasync(fd) : fsync(fd));
}

int do_unlink(const char* path)
{
    return result(unlink(host(path).c_str()));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info* file)
{
    if (file != nullptr)
        return result(fchmod(static_cast<int>(file->fh), mode));
    return result(chmod(host(path).c_str(), mode));
}

int do_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*)
{
    return result(lchown(host(path).c_str(), uid, gid));
}

int do_truncate(const char* path, off_t size, fuse_file_info* file)
{
    if (file != nullptr)
        return result(ftruncate(static_cast<int>(file->fh), size));
    return result(truncate(host(path).c_str(), size));
}

int do_utimens(const char* path, const timespec times[2], fuse_file_info*)
{
    return result(utimensat(AT_FDCWD, host(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int do_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    return result(rename(host(from).c_str(), host(to).c_str()));
}

int do_mkdir(const char* path, mode_t mode)
{
    return result(mkdir(host(path).c_str(), mode));
}

int do_rmdir(const char* path)
{
    return result(rmdir(host(path).c_str()));
}

int do_flock(const char*, fuse_file_info*, int)
{
    return -ENOLCK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: lockless_fs FOLDER MOUNTPOINT [FUSE OPTIONS...]\n");
        return 2;
    }
    char* real = realpath(argv[1], nullptr);
    if (real == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    folder = real;
    std::free(real);

    fuse_operations operations = {};
    operations.getattr = do_getattr;
    operations.readdir = do_readdir;
    operations.open = do_open;
    operations.create = do_create;
    operations.read = do_read;
    operations.write = do_write;
    operations.release = do_release;
    operations.fsync = do_fsync;
    operations.unlink = do_unlink;
    operations.chmod = do_chmod;
    operations.chown = do_chown;
    operations.truncate = do_truncate;
    operations.utimens = do_utimens;
    operations.rename = do_rename;
    operations.mkdir = do_mkdir;
    operations.rmdir = do_rmdir;
    operations.flock = do_flock;

    // The host's permissions decide, as on a real mount; single-threaded,
    // since nothing here is shared with care.
    std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-s"),
                               const_cast<char*>("-o"),
                               const_cast<char*>("default_permissions,allow_other")};
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
