// The look at what stands under a name, shared by the outputs and the
// kept files.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/linux/layer.h"

namespace platform::linux_layer {

failure stream_refusal(unsigned streams)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if ((streams & (1U << fd)) != 0)
            return own_failure(stream_refusals[fd]);
    }
    return {};
}

failure refusal(const standard_streams& streams, const struct stat& st)
{
    // Before anything else, so that a read-only output that is also the
    // tool's standard output (split_image >> bank0.C, as root) is never
    // counted as written and then appended to.
    if (const failure stream = stream_refusal(streams_that_are(streams, st)))
        return stream;
    if (S_ISLNK(st.st_mode))
        return own_failure(reason::symbolic_link);
    if (S_ISDIR(st.st_mode))
        return system_failure(EISDIR);
    if (!S_ISREG(st.st_mode))
        return own_failure(reason::not_regular_file);
    // Root may write any file, so the mark alone decides.
    if ((st.st_mode & write_bits) == 0)
        return own_failure(reason::read_only_file);
    return {};
}

opened open_seen(const char* path, const struct stat& seen, struct stat& now, int access)
{
    const descriptor where(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (where.get() < 0)
        return errno == ENOENT ? leads_elsewhere() : failed_opening();
    if (!status_of_path(where.get(), now))
        return failed_opening();
    if (!same_file(now, seen) || !S_ISREG(now.st_mode))
        return leads_elsewhere();
    const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool no_proc = false;
    const opened through_proc = open_through_proc(where.get(), flags, no_proc);
    if (!no_proc)
        return through_proc;
    // Without /proc (an empty root), the name is opened again, and what it
    // opens checked once more.
    descriptor file(open(path, flags | O_NOFOLLOW));
    const opened checked = as_seen(file, seen, now);
    if (checked.fd < 0)
        return checked;
    return opening(file.release());
}

opened open_through_proc(int where, int flags, bool& no_proc)
{
    char by_descriptor[32];
    (void)std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", where);
    const int fd = open(by_descriptor, flags);
    no_proc = fd < 0 && errno == ENOENT;
    return fd >= 0 ? opening(fd) : failed_opening();
}

opened as_seen(const descriptor& file, const struct stat& seen, struct stat& now)
{
    if (file.get() < 0)
        return errno == ENOENT || errno == ELOOP ? leads_elsewhere() : failed_opening();
    if (fstat(file.get(), &now) != 0)
        return failed_opening();
    if (!same_file(now, seen))
        return leads_elsewhere();
    return opening(file.get());
}

}  // namespace platform::linux_layer

namespace platform {

bool regular_file_stands(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
