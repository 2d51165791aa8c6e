// The read-only file under an output's name that a run compares with its
// slice, opened as the very file that was looked at.
#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/linux/layer.h"

namespace platform {

using namespace linux_layer;

namespace {

// A writable file under an output's name has no business there but as
// another run's output while that run writes it. True when the name is to
// be looked at again: it changed, or after a pause while another run still
// writes the file (another user's run, if the file may not even be read).
bool wait_for_other_run(const char* path, const struct stat& seen, patience& wait)
{
    struct stat now;
    const opened found = open_seen(path, seen, now);
    const descriptor file(found.fd);
    if (file.get() < 0)
        return found.elsewhere || (answered(found.why, EACCES) && wait.pause());
    // Where there are no locks, there is no run to wait for either.
    return flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && wait.pause();
}

}  // namespace

// The look that _lcreat took is not told of: the name is looked at again.
handle_result run::open_kept(const char* path, const seen_file& /*seen*/) const
{
    patience wait;
    do {
        struct stat seen;
        if (lstat(path, &seen) != 0)
            return {bad_handle, errno_failure()};
        const failure refused = refusal(layer_.streams, seen);
        if (!refused) {
            if (wait_for_other_run(path, seen, wait))
                continue;
            return {bad_handle, own_failure(reason::name_taken)};
        }
        if (refused != reason::read_only_file)
            return {bad_handle, refused};

        struct stat now;
        const opened found = open_seen(path, seen, now);
        descriptor file(found.fd);
        if (file.get() < 0) {
            if (!found.elsewhere)
                return {bad_handle, found.why};
            continue;
        }
        if (refusal(layer_.streams, now) == reason::read_only_file)
            return {file.release(), {}};
    } while (wait.another_look());
    return {bad_handle, own_failure(reason::name_taken)};
}

}  // namespace platform
