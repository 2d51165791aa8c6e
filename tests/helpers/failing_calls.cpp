// Preloaded into the tool to make one output's calls go wrong, the output
// told by its file name:
//   FAIL_CLOSE_OF=NAME     its close returns EIO, as a close that reports a
//                          late write error would; the file is really closed
//   KILL_AT_WRITE_OF=NAME  the process is killed at its first write to it,
//                          as a power cut or a kill -9 would
//   SKIP_DATA_SYNC=1       every fdatasync does nothing and succeeds, as in
//                          a build that marks an output before its bytes
//                          are on the disk
// The name is read back from the descriptor, so the file is found however
// it was opened, by the tool or by a server on its behalf (Wine).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool is_output(int fd, const char* variable)
{
    const char* wanted = std::getenv(variable);
    if (!wanted || fd < 0)
        return false;
    // Only where the tool writes: it reads a kept output to compare it.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, target, sizeof target - 1);
    if (size <= 0)
        return false;
    target[size] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strcmp(slash ? slash + 1 : target, wanted) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (is_output(fd, "KILL_AT_WRITE_OF"))
        std::raise(SIGKILL);
    return real(fd, data, count);
}

extern "C" int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    if (is_output(fd, "FAIL_CLOSE_OF")) {
        real(fd);
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    if (std::getenv("SKIP_DATA_SYNC"))
        return 0;
    return real(fd);
}
