// A FUSE file system with the locks of a network mount, over a folder of
// the host:
//
//   network_fs --no-locks FOLDER MOUNTPOINT     every flock answers ENOLCK,
//                                               as NFS with no lock manager
//   network_fs --nfs-locks FOLDER MOUNTPOINT    flock is a byte-range lock, so
//                                               an exclusive one takes a
//                                               descriptor open for writing
//
// After either, as a server that reports a lost write at a sync would:
//
//   --failing-sync=KIND:NAME    each sync of that kind (data, full) of the
//                               file of that name answers EIO; of NAME "."
//                               (kind full), the folder's
//   --sync-log=FILE             each sync is logged there, a line such as
//                               "fdatasync bank0.C" or "fsync ."
//
// Otherwise it passes everything through. It stays in the foreground;
// fusermount3 -u (or umount) ends it, and so does a TERM, which unmounts it.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/file.h>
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

// How each open file was opened; a lock request does not say.
std::map<uint64_t, int> open_flags;

int opened(int fd, fuse_file_info* file)
{
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    open_flags[file->fh] = file->flags;
    return 0;
}

int do_open(const char* path, fuse_file_info* file)
{
    return opened(open(host(path).c_str(), file->flags & ~O_NOFOLLOW), file);
}

int do_create(const char* path, mode_t mode, fuse_file_info* file)
{
    return opened(open(host(path).c_str(), file->flags, mode), file);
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
    open_flags.erase(file->fh);
    close(static_cast<int>(file->fh));
    return 0;
}

std::vector<std::string> failing_syncs;  // "data:NAME" or "full:NAME"
std::string sync_log;

// Logs the sync; whether it is to fail.
bool sync_fails(const char* path, int data_only)
{
    const std::string name = std::strcmp(path, "/") == 0 ? "." : std::string(path + 1);
    if (!sync_log.empty()) {
        if (std::FILE* log = std::fopen(sync_log.c_str(), "a")) {
            std::fprintf(log, "%s %s\n", data_only != 0 ? "fdatasync" : "fsync", name.c_str());
            std::fclose(log);
        }
    }
    const std::string wanted = std::string(data_only != 0 ? "data:" : "full:") + name;
    for (const std::string& failing : failing_syncs) {
        if (failing == wanted)
            return true;
    }
    return false;
}

int do_fsync(const char* path, int data_only, fuse_file_info* file)
{
    if (sync_fails(path, data_only))
        return -EIO;
    const int fd = static_cast<int>(file->fh);
    return result(data_only != 0 ? fdatasync(fd) : fsync(fd));
}

int do_fsyncdir(const char* path, int data_only, fuse_file_info*)
{
    if (sync_fails(path, data_only))
        return -EIO;
    const int fd = open(host(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int synced = result(fsync(fd));
    close(fd);
    return synced;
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

bool no_locks = false;

int do_flock(const char*, fuse_file_info* file, int operation)
{
    if (no_locks)
        return -ENOLCK;
    if ((operation & LOCK_EX) != 0 && (open_flags[file->fh] & O_ACCMODE) == O_RDONLY)
        return -EBADF;
    return result(flock(static_cast<int>(file->fh), operation));
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 2;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option.rfind("--failing-sync=", 0) == 0)
            failing_syncs.push_back(option.substr(15));
        else if (option.rfind("--sync-log=", 0) == 0)
            sync_log = option.substr(11);
        else
            break;
    }
    if (argc - first != 2 || (std::strcmp(argv[1], "--no-locks") != 0
                              && std::strcmp(argv[1], "--nfs-locks") != 0)) {
        std::fprintf(stderr, "usage: network_fs --no-locks|--nfs-locks [--failing-sync=KIND:NAME]... "
                             "[--sync-log=FILE] FOLDER MOUNTPOINT\n");
        return 2;
    }
    no_locks = std::strcmp(argv[1], "--no-locks") == 0;
    char* real = realpath(argv[first], nullptr);
    if (real == nullptr) {
        std::perror(argv[first]);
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
    operations.fsyncdir = do_fsyncdir;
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
    std::vector<char*> args = {argv[0], argv[first + 1], const_cast<char*>("-f"), const_cast<char*>("-s"),
                               const_cast<char*>("-o"),
                               const_cast<char*>("default_permissions,allow_other")};
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
