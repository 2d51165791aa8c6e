// The handle-based file calls on a POSIX system. A file descriptor serves as
// the handle; the read-only mark is a mode with no write bit for anyone.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;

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

// Handles from _lcreat(path, 1) that get the read-only mark at their close.
// The tool has one output open at a time; a few slots leave room.
int marked_at_close[4] = {-1, -1, -1, -1};

int* find_slot(int fd)
{
    for (int& slot : marked_at_close) {
        if (slot == fd)
            return &slot;
    }
    return nullptr;
}

int* free_slot() { return find_slot(bad_handle); }
int* slot_of(int fd) { return fd == bad_handle ? nullptr : find_slot(fd); }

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

}  // namespace

bool start_up()
{
    // A descriptor below 3 that is closed would go to the image or an
    // output, and the tool's messages with it. open takes the lowest free
    // number, so filling them in order gives each its own.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd)
            return false;
    }
    // A size limit or a reader gone away then fails the write at hand, which
    // is reported and cleaned up after, instead of killing the tool.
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
    int* slot = nullptr;
    if ((attribute & 1) != 0 && (slot = free_slot()) == nullptr)
        return fail_with(EMFILE);

    // The exclusive create never follows a link and never opens what is
    // there. Another try or two covers a name that comes and goes under us.
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (slot != nullptr)
                *slot = fd;
            return fd;
        }
        if (errno != EEXIST)
            return bad_handle;

        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT)
                continue;
            return bad_handle;
        }
        if (const error_code refused = refusal(st))
            return fail_with(refused);
        // Removed, not emptied: another name of the same file keeps its
        // bytes, and the new file gets a new file's mode.
        if (unlink(path) != 0 && errno != ENOENT)
            return bad_handle;
    }
    return fail_with(EEXIST);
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
    if (int* slot = slot_of(file)) {
        *slot = bad_handle;
        struct stat st;
        if (fstat(file, &st) != 0 || fchmod(file, st.st_mode & 0777 & ~write_bits) != 0)
            return fail_closing(file, errno);
    }
    return close(file) == 0 ? 0 : bad_handle;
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
    default: return std::strerror(static_cast<int>(code));
    }
}

bool is_file(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool remove_file(const char* path)
{
    return unlink(path) == 0;
}

}  // namespace platform
