// The image: opened, read whole.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_posix.h"

namespace platform {

using namespace posix;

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
