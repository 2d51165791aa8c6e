// The read-only file under an output's name that a run compares with its
// slice, opened as the very file that was looked at.
#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform_posix.h"

namespace platform {

using namespace posix;

namespace {

// A writable file under an output's name has no business there but as
// another run's output while that run writes it. True when the name is to
// be looked at again: it changed, or after a pause while another run still
// writes the file (another user's run, if the file may not even be read).
bool wait_for_writer(const char* path, const struct stat& seen, patience& wait)
{
    struct stat now;
    descriptor file(open_seen(path, seen, now));
    if (file.get() < 0)
        return errno == 0 || (errno == EACCES && wait.pause());
    // Where there are no locks, there is no run to wait for either.
    return flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && wait.pause();
}

}  // namespace

file_handle open_kept(const char* path)
{
    patience wait;
    do {
        struct stat seen;
        if (lstat(path, &seen) != 0)
            return bad_handle;
        const error_code refused = refusal(seen);
        if (refused == 0) {
            if (wait_for_writer(path, seen, wait))
                continue;
            return fail_with(name_taken);
        }
        if (refused != read_only_file)
            return fail_with(refused);

        struct stat now;
        descriptor file(open_seen(path, seen, now));
        if (file.get() < 0) {
            if (errno != 0)
                return bad_handle;
            continue;
        }
        if (refusal(now) == read_only_file)
            return file.release();
    } while (wait.another_look());
    return fail_with(name_taken);
}

}  // namespace platform
