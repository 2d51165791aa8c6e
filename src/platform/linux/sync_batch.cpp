// Where no ring can be had, a group is left for its caller to sync one
// file at a time, as it would without: the kernel may have no io_uring (an
// old one, or one built without), refuse it (kernel.io_uring_disabled, a
// container's seccomp filter: ENOSYS or EPERM), or the build may have no
// liburing. Nor is one set up where syncs cost nothing, on tmpfs and
// ramfs, since there the ring costs more than the syncs it would send.
//
// Nor is one set up under a seccomp filter, which may answer io_uring's
// calls with a signal (SIGSYS: systemd's SystemCallFilter= without
// SystemCallErrorNumber=) or a kill, which no process lives through.
//
// The kernel runs each sync of a group on a worker of its own (io-wq),
// which shows as a thread of the process while it lasts; the tool itself
// starts none, and the ring is never polled by a thread of its own.
#include "platform/linux/sync_batch.h"

#include <cerrno>
#include <cstdint>
#include <sys/statfs.h>

#ifdef SPLIT_IMAGE_SYNC_BATCH
#include <linux/magic.h>
#include <liburing.h>

#include "platform/linux/layer.h"
#endif

namespace platform::linux_layer {

#ifdef SPLIT_IMAGE_SYNC_BATCH

namespace {

// Room for the largest group; a ring is cheap to have at this size.
constexpr unsigned ring_entries = 64;

bool syncs_cost_nothing(int fd)
{
    struct statfs where;
    if (fstatfs(fd, &where) != 0)
        return true;  // unknown: the plain order, which is always sound
    // A 32-bit field on 32-bit ARM, and the magic numbers 32-bit ones.
    const auto type = static_cast<std::uint32_t>(where.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

}  // namespace

sync_batch::~sync_batch()
{
    give_up_ring();
}

bool sync_batch::ring_ready(int fd)
{
    static_assert(ring_entries >= most);  // a group goes to the ring whole
    if (state_ == ring_state::untried) {
        state_ = ring_state::none;
        if (!syncs_cost_nothing(fd) && !under_seccomp_filter()
            && io_uring_queue_init(ring_entries, &ring_space_, 0) == 0) {
            ring_ = &ring_space_;
            state_ = ring_state::ready;
        }
    }
    return state_ == ring_state::ready;
}

// A ring whose submission or wait went wrong may hold requests of its own
// still; it is closed, so that none of them is taken for a later one's.
void sync_batch::give_up_ring()
{
    if (ring_ != nullptr)
        io_uring_queue_exit(ring_);
    ring_ = nullptr;
    state_ = ring_state::none;
}

void sync_batch::send(bool data_only)
{
    const std::size_t count = size_;
    size_ = 0;
    for (std::size_t i = 0; i < count; ++i)
        *group_[i].outcome = {};
    if (count == 0 || !ring_ready(group_[0].fd))
        return;

    unsigned queued = 0;
    for (std::size_t i = 0; i < count; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(ring_);
        if (sqe == nullptr)
            break;
        io_uring_prep_fsync(sqe, group_[i].fd, data_only ? IORING_FSYNC_DATASYNC : 0);
        io_uring_sqe_set_data64(sqe, i);
        ++queued;
    }
    const int sent = io_uring_submit_and_wait(ring_, queued);
    if (sent < 0) {
        give_up_ring();
        return;
    }
    bool cancelled = false;
    if (!take_results(sent, count, cancelled))
        return;
    if (static_cast<unsigned>(sent) < queued || cancelled)
        give_up_ring();
}

// Waits for the `sent` requests of a group of `count` and sets each one's
// result; false, the ring given up, when the wait itself failed. The wait
// may end early, on a signal; what was sent is waited for all the same,
// and what was not is the caller's. So is a sync that the kernel
// cancelled, never made: where it may start no worker for the ring (the
// user at its limit of processes), it cancels them all.
bool sync_batch::take_results(int sent, std::size_t count, bool& cancelled)
{
    for (int done = 0; done < sent;) {
        io_uring_cqe* cqe = nullptr;
        const int waited = io_uring_wait_cqe_nr(ring_, &cqe, static_cast<unsigned>(sent - done));
        if (waited == -EINTR)
            continue;
        if (waited < 0) {
            give_up_ring();
            return false;
        }
        while (done < sent && io_uring_peek_cqe(ring_, &cqe) == 0) {
            const std::size_t i = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
            if (cqe->res == -ECANCELED)
                cancelled = true;
            else if (i < count)
                *group_[i].outcome
                    = {true, cqe->res < 0 ? system_failure(static_cast<system_code>(-cqe->res)) : failure{}};
            io_uring_cqe_seen(ring_, cqe);
            ++done;
        }
    }
    return true;
}

#else

sync_batch::~sync_batch() = default;

bool sync_batch::ring_ready(int)
{
    return false;
}

void sync_batch::give_up_ring() {}

void sync_batch::send(bool)
{
    for (std::size_t i = 0; i < size_; ++i)
        *group_[i].outcome = {};
    size_ = 0;
}

#endif

void sync_batch::add(int fd, sync_outcome* outcome)
{
    *outcome = {};
    if (size_ < most)
        group_[size_++] = {fd, outcome};
}

}  // namespace platform::linux_layer
