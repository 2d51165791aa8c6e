// The handle-based file calls on a POSIX system. A file descriptor serves as
// the handle; the read-only attribute is a mode with no write bit for anyone.
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;

file_handle fail_closing(int fd, int error)
{
    close(fd);
    errno = error;
    return bad_handle;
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
    const bool read_only = (attribute & 1) != 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  read_only ? 0444 : 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd < 0 ? bad_handle : fd;

    // The name is taken. Nothing may change until we know the file may be
    // written: root can open a read-only file for writing, so the open
    // alone does not tell.
    fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return bad_handle;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail_closing(fd, errno);
    if ((st.st_mode & write_bits) == 0)
        return fail_closing(fd, EACCES);
    // Marked before it is emptied, so that a file we cannot mark is left whole.
    const mode_t old_mode = st.st_mode & 07777;
    if (read_only && fchmod(fd, old_mode & ~write_bits) != 0)
        return fail_closing(fd, errno);
    if (ftruncate(fd, 0) != 0) {
        int error = errno;
        fchmod(fd, old_mode);
        return fail_closing(fd, error);
    }
    return fd;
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
    return close(file) == 0 ? 0 : bad_handle;
}

error_code last_error()
{
    return static_cast<error_code>(errno);
}

const char* error_text(error_code code)
{
    return std::strerror(static_cast<int>(code));
}

bool is_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool remove_file(const char* path)
{
    return unlink(path) == 0;
}

}  // namespace platform
