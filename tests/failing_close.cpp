// Preloaded into the tool to make closing one output fail, as a close that
// reports a late write error would: the file named by FAIL_CLOSE_OF is
// really closed, but the call returns EIO.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

int doomed_fd = -1;

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int open_and_mark(int (*real)(const char*, int, ...), const char* path, int flags,
                  int mode)
{
    int fd = real(path, flags, mode);
    const char* doomed = std::getenv("FAIL_CLOSE_OF");
    if (fd >= 0 && doomed && (flags & O_ACCMODE) != O_RDONLY && std::strcmp(path, doomed) == 0)
        doomed_fd = fd;
    return fd;
}

int mode_argument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, int) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    int mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_and_mark(real, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    int mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_and_mark(real, path, flags, mode);
}

extern "C" int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd == doomed_fd) {
        doomed_fd = -1;
        real(fd);
        errno = EIO;
        return -1;
    }
    return real(fd);
}
