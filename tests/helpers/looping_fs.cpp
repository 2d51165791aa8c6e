// A FUSE file system over a folder of the host, read-only, whose answer to
// a statfs asks its own mount first: single-threaded, it then waits on
// itself, as a server does whose links lead back into itself, until it
// dies of its alarm ten seconds later.
//
//   looping_fs FOLDER MOUNTPOINT
//
// It stays in the foreground; a kill ends it, and the mount with it.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

std::string folder;
std::string mountpoint;

std::string host(const char* path)
{
    return folder + path;
}

int result(int value)
{
    return value < 0 ? -errno : value;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    return result(lstat(host(path).c_str(), st));
}

int do_readlink(const char* path, char* buffer, size_t size)
{
    const ssize_t length = readlink(host(path).c_str(), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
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
    const int fd = open(host(path).c_str(), O_RDONLY);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    return result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int do_release(const char*, fuse_file_info* file)
{
    close(static_cast<int>(file->fh));
    return 0;
}

int do_statfs(const char*, struct statvfs* st)
{
    // Not for good after all: the caller's wait for this answer ignores
    // every signal, so the server's death, well before the suite's
    // timeout, is what ends it (with "Software caused connection abort").
    alarm(10);
    return result(statvfs(mountpoint.c_str(), st));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: looping_fs FOLDER MOUNTPOINT\n");
        return 2;
    }
    char* real = realpath(argv[1], nullptr);
    char* mount = realpath(argv[2], nullptr);
    if (real == nullptr || mount == nullptr) {
        std::perror(real == nullptr ? argv[1] : argv[2]);
        return 1;
    }
    folder = real;
    mountpoint = mount;
    std::free(real);
    std::free(mount);

    fuse_operations operations = {};
    operations.getattr = do_getattr;
    operations.readlink = do_readlink;
    operations.readdir = do_readdir;
    operations.open = do_open;
    operations.read = do_read;
    operations.release = do_release;
    operations.statfs = do_statfs;

    std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                               const_cast<char*>("-o"),
                               const_cast<char*>("ro,default_permissions,allow_other")};
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
